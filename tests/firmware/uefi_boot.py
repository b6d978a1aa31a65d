#!/usr/bin/env python3
"""Starts a boot image as a UEFI application under QEMU's ARM UEFI firmware and waits for
expected text on the serial console.

    uefi_boot.py IMAGE --expect REGEX [--expect REGEX ...] [--timeout S]

The image is installed as EFI/BOOT/BOOTARM.EFI on a FAT disk, so the firmware's boot manager
starts it without a shell. The run passes when every REGEX has matched the console output
(ANSI escapes removed), in any order; QEMU is stopped then.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--expect", action="append", required=True)
    ap.add_argument("--timeout", type=float, default=180)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="dorva-uefi-") as tmp:
        esp = os.path.join(tmp, "esp", "EFI", "BOOT")
        os.makedirs(esp)
        shutil.copy(args.image, os.path.join(esp, "BOOTARM.EFI"))
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copy(FIRMWARE_VARS, vars_copy)
        cmd = [
            "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024",
            "-display", "none", "-serial", "stdio", "-monitor", "none", "-nic", "none",
            "-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}",
            "-drive", f"file=fat:rw:{os.path.join(tmp, 'esp')},format=raw,if=virtio",
        ]
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        os.set_blocking(qemu.stdout.fileno(), False)
        pending = [re.compile(e.encode()) for e in args.expect]
        output = b""
        deadline = time.monotonic() + args.timeout
        try:
            while pending and time.monotonic() < deadline and qemu.poll() is None:
                chunk = qemu.stdout.read()
                if chunk:
                    output += chunk
                    text = ANSI.sub(b"", output).replace(b"\r", b"")
                    pending = [p for p in pending if not p.search(text)]
                else:
                    time.sleep(0.05)
        finally:
            qemu.kill()
            qemu.wait()
        text = ANSI.sub(b"", output).replace(b"\r", b"").decode(errors="replace")
        if pending:
            print(text)
            print("missing: " + ", ".join(p.pattern.decode() for p in pending), file=sys.stderr)
            return 1
        print("\n".join(l for l in text.splitlines() if "Boot0001" in l))
        return 0


if __name__ == "__main__":
    sys.exit(main())
