#!/usr/bin/env bash
# Builds everything and runs the whole test suite: host unit tests (also under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the emulated-hardware tests.
#   scripts/test.sh [extra ctest arguments]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DORVA_BUILD_DIR:-$root/build}
jobs=$(nproc)

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja -DDORVA_DEPS_DIR="$build/deps" >/dev/null
cmake --build "$build" -j "$jobs"

cmake -S "$root" -B "$build-sanitize" -G Ninja -DDORVA_SANITIZE=ON -DDORVA_DEPS_DIR="$build/deps" >/dev/null
cmake --build "$build-sanitize" -j "$jobs"

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir "$build-sanitize" -j "$jobs" -LE "qemu|fuzz" --output-on-failure "$@"

echo "== full suite"
ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@"
