#!/usr/bin/env python3
"""Finishes the test kernel: appends the filler and fills in the header.

    make_test_kernel.py [--elf ELF --objdump OBJDUMP] LINKED.bin SIZE OUTPUT

LINKED.bin is the linked kernel (code, read-only data, zeroed scratch area); SIZE the total
size wanted, in bytes. The filler continues to SIZE; the header gets the size, the filler's
seed and the CRC-32 of everything before the scratch area (the CRC word taken as zero).
With --elf and --objdump the code is also checked to hold no BX (it must run on ARMv4 cores)
and no absolute relocation (it must run at any address).

The module can be imported: filler() and header_fields() serve the host tests too.
"""
import argparse
import re
import struct
import subprocess
import sys
import zlib

MAGIC = b"DTKN"
MULTIPLIER = 1664525
INCREMENT = 1013904223
ALPHABET = bytes([0x00, 0x00, 0x00, 0x00, 0xE5, 0x9F, 0xE3, 0xEB])
HEADER = struct.Struct("<4s4s6I")  # branch, magic, size, scratch start/end, seed, crc, record
CRC_OFFSET = 0x18


def seed_for(size):
    return (0x2545F491 ^ size) & 0xFFFFFFFF


def filler(seed, length):
    """The filler bytes the kernel regenerates: one LCG step per byte, top 3 bits pick."""
    out = bytearray(length)
    state = seed
    table = ALPHABET
    for i in range(length):
        state = (state * MULTIPLIER + INCREMENT) & 0xFFFFFFFF
        out[i] = table[state >> 29]
    return bytes(out)


def header_fields(kernel):
    """The header as a dict (also usable on a finished kernel)."""
    _, magic, size, scratch_start, scratch_end, seed, crc, record = HEADER.unpack_from(kernel)
    if magic != MAGIC:
        raise ValueError("not a test kernel")
    return dict(size=size, scratch_start=scratch_start, scratch_end=scratch_end, seed=seed,
                crc=crc, record_offset=record)


def code_crc(kernel, scratch_start):
    head = bytearray(kernel[:scratch_start])
    head[CRC_OFFSET:CRC_OFFSET + 4] = bytes(4)
    return zlib.crc32(head) & 0xFFFFFFFF


def check_code(objdump, elf):
    """ARMv4 code (no BX or BLX) that runs at any address (no absolute relocation)."""
    run = lambda *args: subprocess.run([objdump, *args, elf], check=True, capture_output=True,
                                       text=True).stdout
    bad = [line for line in run("-d").splitlines() if re.search(r"\tbx\b|\tblx\b", line)]
    if bad:
        sys.exit("make_test_kernel: the test kernel must run on ARMv4, but holds:\n"
                 + "\n".join(bad))
    bad = [line for line in run("-r", "-j", ".text").splitlines() if "R_ARM_ABS32" in line]
    if bad:
        sys.exit("make_test_kernel: the test kernel must be position independent, but holds:\n"
                 + "\n".join(bad) + "\n(link with --emit-relocs for this check)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf")
    parser.add_argument("--objdump")
    parser.add_argument("linked")
    parser.add_argument("size", type=lambda s: int(s, 0))
    parser.add_argument("output")
    args = parser.parse_args()

    if args.elf and args.objdump:
        check_code(args.objdump, args.elf)
    with open(args.linked, "rb") as f:
        kernel = bytearray(f.read())
    fields = header_fields(kernel)
    if len(kernel) != fields["scratch_end"]:
        sys.exit("make_test_kernel: the linked kernel must end with its scratch area")
    if any(kernel[fields["scratch_start"]:fields["scratch_end"]]):
        sys.exit("make_test_kernel: the scratch area must be zero in the file")
    if args.size < len(kernel):
        sys.exit(f"make_test_kernel: {args.size} bytes is smaller than the kernel's "
                 f"{len(kernel)} bytes of code and scratch")

    seed = seed_for(args.size)
    kernel += filler(seed, args.size - len(kernel))
    struct.pack_into("<I", kernel, 0x08, args.size)
    struct.pack_into("<I", kernel, 0x14, seed)
    struct.pack_into("<I", kernel, CRC_OFFSET, code_crc(kernel, fields["scratch_start"]))
    with open(args.output, "wb") as f:
        f.write(kernel)


if __name__ == "__main__":
    main()
