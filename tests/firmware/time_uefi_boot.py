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

--icount counts instructions instead (QEMU's -icount shift=0: the generic timer that the
test kernel reads at its entry ticks once every 16 instructions). QEMU's loader: from reset
to the kernel's entry. UEFI road: from the image's first instruction to the kernel's entry,
in one run: a copy of the image whose PE entry point first branches to a few instructions,
put in the place of a routine that only the boot-loader road runs, which print the timer
through semihosting and go on with the entry's own first instruction.
"""
import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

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


# Prints the timer and returns to the entry point's second instruction (the branch at
# "back" is patched); it replaces the entry's first instruction, which it repeats.
STAMP_SOURCE = r"""
	.syntax unified
	.arm
	push	{r0-r7, lr}
	mrrc	p15, 1, r4, r5, c14
	adr	r1, prefix
	mov	r0, #4
	svc	0x123456
	mov	r7, r5
	bl	hex
	mov	r7, r4
	bl	hex
	adr	r1, newline
	mov	r0, #4
	svc	0x123456
	pop	{r0-r7, lr}
	.word	0			@ the entry point's first instruction
back:	b	back
hex:	mov	r6, #28
1:	mov	r1, r7, lsr r6
	and	r1, r1, #15
	cmp	r1, #10
	addlt	r1, r1, #48
	addge	r1, r1, #87
	sub	sp, sp, #8
	strb	r1, [sp]
	mov	r1, sp
	mov	r0, #3
	svc	0x123456
	add	sp, sp, #8
	subs	r6, r6, #4
	bge	1b
	mov	pc, lr
prefix:	.asciz	"dorva-image-start-cntvct=0x"
newline: .asciz	"\n"
	.balign	4
"""
STAMP_MARK = re.compile(r"dorva-image-start-cntvct=0x([0-9a-f]{16})")
TICK = 16          # instructions per tick of the 62.5 MHz timer at 1 ns per instruction
HOST_ROUTINE = "select_memory_start"   # run only on the boot-loader road


def stamped_image(image, directory):
    """The image with its UEFI entry point diverted through STAMP_SOURCE."""
    source = os.path.join(directory, "stamp.S")
    with open(source, "w") as f:
        f.write(STAMP_SOURCE)
    obj, raw = source[:-2] + ".o", source[:-2] + ".bin"
    subprocess.run(["arm-none-eabi-as", "-march=armv7-a", "-o", obj, source], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, raw], check=True)
    with open(raw, "rb") as f:
        stamp = bytearray(f.read())
    host, host_size, _ = image.elf.symbols[HOST_ROUTINE]
    entry = image.sym("uefi_image_entry")
    if len(stamp) > host_size:
        sys.exit(f"{HOST_ROUTINE} is too small for the stamp")

    def branch(at, to):
        return 0xEA000000 | (((to - at - 8) >> 2) & 0xFFFFFF)

    back = stamp.index(struct.pack("<I", 0xEAFFFFFE))
    data = bytearray(image.data)
    struct.pack_into("<I", stamp, back - 4, struct.unpack_from("<I", data, entry)[0])
    struct.pack_into("<I", stamp, back, branch(host + back, entry + 4))
    data[host:host + len(stamp)] = stamp
    struct.pack_into("<I", data, entry, branch(entry, host))
    return image.variant(directory, "stamped.efi", bytes(data))


def kernel_ticks(report):
    return report.value("cntvct_hi") << 32 | report.value("cntvct_lo")


def icount_main(args):
    icount = ["-icount", "shift=0"]
    print(f"test kernel '{args.kernel}', instructions (millions), median of {args.runs} runs:")
    for console in ("none", "semihosting"):
        image = dq.BootImage.find(args.kernel, console)
        with tempfile.TemporaryDirectory(prefix="dorva-stamp-") as directory:
            stamped = stamped_image(image, directory)
            uefi = []
            for _ in range(args.runs):
                report = uq.boot_uefi(stamped, "console=ttyAMA0", kernel_args=(),
                                      extra=icount)
                m = STAMP_MARK.search(report.console)
                if report.outcome != "kernel-exit" or not m:
                    sys.exit(f"UEFI boot failed:\n{report.describe()}")
                uefi.append((kernel_ticks(report) - int(m.group(1), 16)) * TICK)
        loader = []
        for _ in range(args.runs):
            report = dq.boot("virt", "cortex-a15", image, memory="1024M", extra=icount)
            if not report.entered:
                sys.exit(f"-kernel boot failed:\n{report.describe()}")
            loader.append(kernel_ticks(report) * TICK)
        print(f"  {console:12} AAVMF32, image start to kernel entry "
              f"{statistics.median(uefi) / 1e6:9.1f}")
        print(f"  {console:12} -kernel, reset to kernel entry       "
              f"{statistics.median(loader) / 1e6:9.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--kernel", default="large")
    ap.add_argument("--icount", action="store_true")
    args = ap.parse_args()
    if args.icount:
        return icount_main(args)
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
