#!/usr/bin/env python3
"""Boots a Dorva image under QEMU's ARM UEFI firmware (AAVMF32 on virt) through the
firmware's shell and shows the console.

    uefi_boot.py IMAGE [--options TEXT] [--initrd FILE] [--file NAME=PATH ...]
                 [--kernel-arg WORD ...] [--device QEMU_DEVICE ...] [--tpm]
                 [--timeout S] [--quiet-firmware]

The image is started as "dorva.efi TEXT" from startup.nsh on a FAT disk that also holds the
--file files (for "dtb=NAME") and the initrd, which the shell's `initrd` command installs
first. --kernel-arg words reach the project's test kernel through semihosting. --device adds
a QEMU device (for example ramfb, virtio-rng-pci, or pcie-root-port,id=rp0 followed by
virtio-rng-pci,bus=rp0); --tpm attaches a software TPM 2.0 (swtpm). The exit
status is 0 when the kernel was entered and ended the run with status 0; the image's own
status is shown when it returned to the shell instead. --quiet-firmware leaves out the
firmware's lines before its shell runs startup.nsh.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_qemu as uq  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--options", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--file", action="append", default=[], metavar="NAME=PATH")
    ap.add_argument("--kernel-arg", action="append", default=[])
    ap.add_argument("--device", action="append", default=[])
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("--timeout", type=float, default=None)
    ap.add_argument("--quiet-firmware", action="store_true")
    args = ap.parse_args()

    files = {}
    for item in args.file:
        name, _, path = item.partition("=")
        with open(path, "rb") as f:
            files[name] = f.read()
    initrd = None
    if args.initrd:
        with open(args.initrd, "rb") as f:
            initrd = f.read()
    report = uq.boot_uefi(args.image, args.options, files, initrd,
                          kernel_args=args.kernel_arg, timeout=args.timeout,
                          extra=[a for d in args.device for a in ("-device", d)], tpm=args.tpm)
    text = report.console
    if args.quiet_firmware:
        start = text.find("Shell> ")
        if start >= 0:
            text = text[start:]
    print(text.rstrip("\n"))
    print(f"-- outcome: {report.outcome}"
          + (f", image status {report.status_name}" if report.status is not None else "")
          + f", {report.elapsed:.1f} s")
    return 0 if report.outcome == "kernel-exit" and report.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
