#!/usr/bin/env bash
# Builds the boot image around the bundled demo kernel (the project's 16 MiB test kernel)
# and boots it in QEMU: first as a boot loader starts it, then as UEFI firmware does.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DORVA_BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DDORVA_DEPS_DIR="$build/deps" >/dev/null
cmake --build "$build" -j "$(nproc)"

images=$build/arm/tests/kernel
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
cd "$run"

echo
echo "== Boot-loader road: QEMU's loader starts $images/image-large-semihosting.img on virt (cortex-a15)"
echo "   (this demo image sends the decompressor's messages to the semihosting console)"
timeout 300 qemu-system-arm -M virt -cpu cortex-a15 -m 512 -display none -nic none \
  -monitor none -chardev stdio,mux=on,id=s0 -serial chardev:s0 \
  -semihosting-config enable=on,target=native,chardev=s0 \
  -kernel "$images/image-large-semihosting.img" </dev/null

echo
echo "== UEFI road: the ARM UEFI firmware (AAVMF32) starts $images/image-large-semihosting.img"
echo "   from its shell as dorva.efi, with load options and an initrd; the kernel reports the"
echo "   hand-over device tree, memory map and configuration tables it was given (kernel.uefi_*)"
head -c 65536 /dev/urandom >"$run/initrd.img"
python3 "$root/tests/firmware/uefi_boot.py" "$images/image-large-semihosting.img" \
  --options "console=ttyAMA0" --initrd "$run/initrd.img" --kernel-arg uefi --quiet-firmware
