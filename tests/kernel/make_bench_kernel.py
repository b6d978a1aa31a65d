#!/usr/bin/env python3
"""Builds the benchmark kernel: the test kernel followed by real ARM binary content.

    make_bench_kernel.py [--elf ELF --objdump OBJDUMP] LINKED.bin SIZE OUTPUT DIR...

The decoder's speed depends on what it decodes, and the test kernel's filler (a few byte
values picked at random) decodes quite unlike a kernel. Here the bytes behind the test
kernel's scratch area come instead from the ARM ELF objects found under the DIRs (the
cross toolchain's libraries, archives included): first every distinct allocated section
(code, read-only data, data: what a kernel image is made of), then, while SIZE is not
reached, every distinct section of DWARF location and range lists, which compress about as
well as code does (other debug sections compress far better than a kernel would); each in a
fixed order (sorted paths, archive and section order), so the same machine builds the same
bytes.

The header's size covers the test kernel's own bytes only (code and scratch, no filler), so
the kernel checks those itself; the content behind it is checked by whoever boots it, by
comparing a dump with OUTPUT (see tests/qemu/bench_boot.py).
"""
import argparse
import hashlib
import os
import struct
import sys

import make_test_kernel

SHT_PROGBITS, SHF_ALLOC, EM_ARM = 1, 0x2, 40
FILL_SECTIONS = (".debug_loclists", ".debug_rnglists")


def archive_members(data):
    """The members of a System V / GNU archive, symbol and name tables left out."""
    offset = 8
    while offset + 60 <= len(data):
        header = data[offset:offset + 60]
        name, size = header[:16].rstrip(), int(header[48:58])
        body = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size & 1)
        if name not in (b"/", b"//", b"/SYM64/"):
            yield body


def arm_sections(elf):
    """(name, allocated, bytes) of the PROGBITS sections of a 32-bit little-endian ARM ELF."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1 or \
            struct.unpack_from("<H", elf, 18)[0] != EM_ARM:
        return
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2E)
    headers = [struct.unpack_from("<6I", elf, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    for name, kind, flags, _, offset, size in headers:
        if kind == SHT_PROGBITS and size:
            end = elf.index(b"\0", names + name)
            yield elf[names + name:end].decode(errors="replace"), bool(flags & SHF_ALLOC), \
                elf[offset:offset + size]


def objects(dirs):
    seen = set()
    for top in dirs:
        for root, subdirs, files in os.walk(top):
            subdirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.islink(path) or not name.endswith((".a", ".o")):
                    continue
                identity = os.stat(path)
                if (identity.st_dev, identity.st_ino) in seen:  # hard links: one file
                    continue
                seen.add((identity.st_dev, identity.st_ino))
                with open(path, "rb") as f:
                    data = f.read()
                if data.startswith(b"!<arch>\n"):
                    yield from archive_members(data)
                else:
                    yield data


def content(dirs, length):
    allocated, fill, seen = [], [], set()
    for elf in objects(dirs):
        for name, is_allocated, data in arm_sections(elf):
            if not is_allocated and name not in FILL_SECTIONS:
                continue
            digest = hashlib.sha256(data).digest()
            if digest in seen:
                continue
            seen.add(digest)
            (allocated if is_allocated else fill).append(data)
    out = b"".join(allocated + fill)
    if len(out) < length:
        sys.exit(f"make_bench_kernel: the ARM objects under {' '.join(dirs)} hold only "
                 f"{len(out)} distinct bytes, {length} needed (scripts/setup.sh installs "
                 "the libraries)")
    return out[:length]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf")
    parser.add_argument("--objdump")
    parser.add_argument("linked")
    parser.add_argument("size", type=lambda s: int(s, 0))
    parser.add_argument("output")
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()

    if args.elf and args.objdump:
        make_test_kernel.check_code(args.objdump, args.elf)
    with open(args.linked, "rb") as f:
        kernel = bytearray(f.read())
    fields = make_test_kernel.header_fields(kernel)
    if len(kernel) != fields["scratch_end"] or any(
            kernel[fields["scratch_start"]:fields["scratch_end"]]):
        sys.exit("make_bench_kernel: the linked kernel must end with its zeroed scratch area")
    own = len(kernel)
    if args.size < own:
        sys.exit(f"make_bench_kernel: {args.size} bytes is smaller than the kernel's {own}")
    struct.pack_into("<I", kernel, 0x08, own)
    struct.pack_into("<I", kernel, 0x14, make_test_kernel.seed_for(own))
    struct.pack_into("<I", kernel, make_test_kernel.CRC_OFFSET,
                     make_test_kernel.code_crc(kernel, fields["scratch_start"]))
    kernel += content(args.dirs, args.size - own)
    with open(args.output, "wb") as f:
        f.write(kernel)


if __name__ == "__main__":
    main()
