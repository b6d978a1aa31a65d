"""Boot cost on the target, counted in instructions instead of measured in wall time.

    python3 bench_boot.py [--baseline INSTRUCTIONS]

Boots the release image around the benchmark kernel (tests/kernel/make_bench_kernel.py:
16 MiB of ARM library code and data) on virt (cortex-a15) under -icount shift=0 (sleep=off), where
virtual time advances one nanosecond per instruction and the generic timer counts at
62.5 MHz: the count that the test kernel reads at its entry is the number of instructions
run since reset, divided by 16. The same kernel loaded raw by QEMU's own loader gives the
cost of getting there without the image; the difference, per byte of kernel, is what the
image spends on each output byte (nearly all of it in the decoder).

Prints the figures; --baseline (the whole-boot instructions of another build) adds their
ratio. Fails only when a boot does not deliver the kernel intact, never on a figure.
"""
import argparse
import sys

import dorva_qemu as dq

MACHINE = "virt,dtb-randomness=off"
RAW_ENTRY = 0x40010000
# sleep=off: otherwise virtual time also runs on while the emulator starts up, which adds a
# few hundred thousand "instructions" that differ from run to run.
ICOUNT = ["-icount", "shift=0,sleep=off"]
INSTRUCTIONS_PER_TICK = 16


def counted_boot(image, entry, kernel):
    """Boots image (a BootImage or the raw kernel's path); returns the instructions run
    before the kernel's entry. Checks that the kernel arrived whole at entry: its own
    bytes by its checks, the content behind them against a dump."""
    own = kernel.header["size"]
    report = dq.boot(MACHINE, "cortex-a15", image, memory="1024M", extra=ICOUNT,
                     kernel_args=[f"dump=content.bin@{entry + own:#x}+{kernel.size - own:#x}"])
    problems = []
    if not report.entered:
        problems.append("the kernel was never entered")
    else:
        if report.entry != entry:
            problems.append(f"entered at {report.entry:#x}, not {entry:#x}")
        if not report.bytes_intact:
            problems.append("the kernel's own bytes are corrupt")
        if report.files.get("content.bin") != kernel.data[own:]:
            problems.append("the content behind the kernel's own bytes differs")
        if "cntvct_lo" not in report.values:
            problems.append("the kernel reported no generic timer count")
    if problems:
        raise SystemExit("bench_boot: " + "; ".join(problems) + "\n" + report.describe())
    ticks = report.value("cntvct_hi") << 32 | report.value("cntvct_lo")
    return ticks * INSTRUCTIONS_PER_TICK, report.elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", type=int,
                        help="whole-boot instructions of another build, for the ratio")
    args = parser.parse_args()

    kernel = dq.TestKernel.find("bench")
    image = dq.BootImage.find("bench", "none")
    if image.kernel_size != kernel.size:
        raise SystemExit("bench_boot: the image does not carry the benchmark kernel")
    payload_start, payload_end = image.payload_range
    kdest = dq.kernel_destination(image, RAW_ENTRY, None)

    boot, boot_seconds = counted_boot(image, kdest, kernel)
    raw, raw_seconds = counted_boot(kernel.path, RAW_ENTRY, kernel)
    size = kernel.size
    print(f"target (virt, cortex-a15, -icount shift=0,sleep=off), kernel {size} bytes, "
          f"payload {payload_end - payload_start} bytes ({size / (payload_end - payload_start):.2f}:1)")
    print(f"  boot image to kernel entry:   {boot:13,} instructions ({boot_seconds:.1f} s)")
    print(f"  raw kernel to kernel entry:   {raw:13,} instructions ({raw_seconds:.1f} s)")
    print(f"  image per output byte:        {(boot - raw) / size:13.2f} instructions")
    if args.baseline:
        print(f"  whole boot against baseline:  {boot / args.baseline:13.4f} "
              f"({boot:,} / {args.baseline:,})")
    print(f"bench.boot_instructions={boot}")
    print(f"bench.instructions_per_byte={(boot - raw) / size:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
