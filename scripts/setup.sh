#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
# Safe to run again: it does nothing once everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  gcc-arm-none-eabi binutils-arm-none-eabi
  libnewlib-arm-none-eabi
  qemu-system-arm qemu-efi-arm swtpm
  device-tree-compiler xz-utils
  googletest
  gdb-multiarch
  python3
  clang libclang-rt-14-dev
  dpkg-dev patch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
