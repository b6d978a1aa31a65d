#!/usr/bin/env python3
"""Checks the UEFI stub's objects in the cross-built image library.

The stub runs wherever the firmware loaded the image, before the image's address table
has been adjusted and with the decompressor's bss still uncleared. So its objects may
reach code and data only PC-relative (no absolute addresses in code or data, no GOT), and
may keep no variable in bss. The formatter must also do without division.

usage: check_stub_objects.py READELF NM ARCHIVE MEMBER... [--no-division MEMBER...]
"""
import re
import subprocess
import sys

ALLOWED_RELOCATIONS = {
    "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32", "R_ARM_PREL31", "R_ARM_V4BX", "R_ARM_NONE",
    "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL",
}


def members_of(output):
    """Splits readelf/nm output of an archive into {member: text}."""
    parts = {}
    current = None
    for line in output.splitlines():
        m = re.match(r"^(?:File: )?.*\(([^)]+)\):?$", line.strip())
        if m:
            current = m.group(1)
            parts.setdefault(current, [])
        elif current is not None:
            parts[current].append(line)
    return parts


def main(argv):
    readelf, nm, archive = argv[1:4]
    rest = argv[4:]
    no_division = []
    if "--no-division" in rest:
        i = rest.index("--no-division")
        rest, no_division = rest[:i], rest[i + 1:]
    members = rest

    relocs = members_of(subprocess.run([readelf, "-rW", archive], check=True,
                                       capture_output=True, text=True).stdout)
    sections = members_of(subprocess.run([readelf, "-SW", archive], check=True,
                                         capture_output=True, text=True).stdout)
    symbols = members_of(subprocess.run([nm, archive], check=True, capture_output=True,
                                        text=True).stdout)
    failures = []
    for member in members:
        if member not in sections:
            failures.append(f"{member}: not in {archive}")
            continue
        section = None
        for line in relocs.get(member, []):
            m = re.match(r"^Relocation section '([^']+)'", line)
            if m:
                section = m.group(1)
                continue
            fields = line.split()
            if section is None or len(fields) < 3 or not fields[2].startswith("R_ARM_"):
                continue
            if ".debug" in section:
                continue
            if fields[2] not in ALLOWED_RELOCATIONS:
                target = fields[4] if len(fields) > 4 else "?"
                failures.append(f"{member}: {fields[2]} against {target} in {section}")
        for line in sections[member]:
            m = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+\S+\s+(\S+)", line)
            if not m:
                continue
            name, kind, size = m.group(1), m.group(2), int(m.group(3), 16)
            if (name.startswith(".bss") or kind == "NOBITS") and size:
                failures.append(f"{member}: bss section {name} ({size} bytes)")
            if name.startswith(".got"):
                failures.append(f"{member}: GOT section {name}")
    for member in no_division:
        for line in symbols.get(member, []):
            fields = line.split()
            if len(fields) == 2 and fields[0] == "U" and re.search(r"div", fields[1]):
                failures.append(f"{member}: calls {fields[1]}")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(members)} stub objects checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
