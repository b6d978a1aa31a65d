#!/usr/bin/env python3
"""Writes a deterministic stand-in kernel: code-like words with pseudo-random operands."""
import struct
import sys

path, size = sys.argv[1], int(sys.argv[2], 0)
x = 2463534242
out = bytearray()
while len(out) < size:
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    word = 0xEB000000 | (x >> 12 & 0xFFFF) if len(out) % 64 < 32 else x & 0x0F0F0F0F
    out += struct.pack("<I", word)
with open(path, "wb") as f:
    f.write(out[:size])
