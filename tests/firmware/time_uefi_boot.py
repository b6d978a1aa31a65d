#!/usr/bin/env python3
"""How long the 16 MiB test kernel takes to be entered on each road, on QEMU virt
(cortex-a15, 1 GiB): a measurement for the log, never a test.

    DORVA_ARM_BUILD_DIR=build/arm time_uefi_boot.py [--runs N] [--kernel large]

UEFI road (AAVMF32, started from the shell): from the stub's first console line (its
processor line, printed as the image starts) to the kernel's first words; the image's own
phases are split at "Exiting boot services..." and, with the semihosting console, at the
decompressor's "Uncompressing". QEMU's loader (-kernel): from QEMU's start to the kernel's
first words, and from "Uncompressing" on. Times are host seconds at which the lines arrived,
the median of N runs.
"""
import argparse
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_qemu as uq  # noqa: E402
from uefi_qemu import dq  # noqa: E402


UNPACK = "Uncompressing Dorva..."
ENTRY = "kernel.entered"


def uefi_phases(report):
    start = report.seen_at(uq.STUB_PREFIX + "Entering in")
    leave = report.seen_at(uq.STUB_PREFIX + "Exiting boot services")
    unpack = report.seen_at(UNPACK)
    entry = report.seen_at(ENTRY)
    typed = report.seen_at(f"> {uq.IMAGE_NAME}")
    phases = {"(shell loads the file: command to start)": start - typed,
              "image start to kernel entry": entry - start,
              "  stub, to Exiting boot services": leave - start}
    if unpack is not None:
        phases["  to Uncompressing"] = unpack - start
        phases["  Uncompressing to kernel entry"] = entry - unpack
    return phases


def loader_phases(image):
    """Boots with QEMU's loader, read with the firmware runs' timestamps."""
    workdir = dq._workdir()
    argv = dq.qemu_command(dq.board_args("virt", "cortex-a15", "1024M", image))
    run = uq.FirmwareRun(argv, workdir, dq.DEFAULT_TIMEOUT)
    outcome, _ = run.run()
    report = uq.UefiReport(argv, run.proc.returncode, list(run.lines), "", {}, False, 0,
                           console=run.console(), arrivals=list(run.arrivals))
    shutil.rmtree(workdir, ignore_errors=True)
    if outcome != "kernel-exit":
        sys.exit(f"-kernel boot failed:\n{report.describe()}")
    entry = report.seen_at(ENTRY)
    unpack = report.seen_at(UNPACK)
    phases = {"QEMU start to kernel entry": entry}
    if unpack is not None:
        phases["  to Uncompressing"] = unpack
        phases["  Uncompressing to kernel entry"] = entry - unpack
    return phases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--kernel", default="large")
    args = ap.parse_args()
    rows = []
    for console in ("none", "semihosting"):
        image = dq.BootImage.find(args.kernel, console)
        samples = []
        for _ in range(args.runs):
            report = uq.boot_uefi(image, "console=ttyAMA0", kernel_args=())
            if report.outcome != "kernel-exit":
                sys.exit(f"UEFI boot failed:\n{report.describe()}")
            samples.append(uefi_phases(report))
        rows.append((f"AAVMF32, {console} console", samples))
        samples = []
        for _ in range(args.runs):
            samples.append(loader_phases(image))
        rows.append((f"-kernel, {console} console", samples))
    print(f"test kernel '{args.kernel}', median of {args.runs} runs (seconds):")
    for name, samples in rows:
        for phase in samples[0]:
            value = statistics.median(s[phase] for s in samples)
            print(f"  {name:28} {phase:42} {value:7.3f}")
        print()


if __name__ == "__main__":
    main()
