#!/usr/bin/env bash
# Decoder benchmarks, both reported and never judged:
#  - target: instructions from reset to the kernel's entry on virt under -icount shift=0,
#    for the release image around the 16 MiB benchmark kernel and for the same kernel
#    loaded raw (tests/qemu/bench_boot.py), and instructions per output byte;
#  - host: the decompression driver's host build against xz -d on the same payload, as a
#    ratio of CPU times taken in pairs, one right after the other, so that the load of a
#    shared machine falls on both sides of each pair.
#
#   bench.sh [--target|--host] [--baseline INSTRUCTIONS]
#
# DORVA_BUILD_DIR names the build tree (default build/); it is brought up to date first
# unless DORVA_BENCH_NO_BUILD=1 (as when ctest runs this).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DORVA_BUILD_DIR:-$root/build}
arm=$build/arm
run_target=1 run_host=1 baseline=()
while (($#)); do
  case $1 in
    --target) run_host=0; shift ;;
    --host) run_target=0; shift ;;
    --baseline) baseline=(--baseline "${2:?}"); shift 2 ;;
    *) echo "usage: bench.sh [--target|--host] [--baseline INSTRUCTIONS]" >&2; exit 2 ;;
  esac
done

if [[ ${DORVA_BENCH_NO_BUILD:-0} != 1 ]]; then
  cmake --build "$build" --target arm_image decode_bench >/dev/null
fi
kernel=$arm/tests/kernel/test-kernel-bench.bin

if ((run_target)); then
  DORVA_ARM_BUILD_DIR=$arm PYTHONPATH=$root/tests/qemu PYTHONDONTWRITEBYTECODE=1 \
    python3 "$root/tests/qemu/bench_boot.py" "${baseline[@]}"
fi

if ((run_host)); then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # The payload exactly as make-image compresses it.
  xz --format=xz --check=crc32 --threads=1 --arm --lzma2=preset=9,dict=32MiB --stdout \
    "$kernel" >"$tmp/payload.xz"
  python3 - "$build/tests/image/decode_bench" "$tmp/payload.xz" "$(stat -c %s "$kernel")" <<'PY'
import os, re, statistics, subprocess, sys
bench, payload, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
PAIRS, ROUNDS = 7, 3

def driver():
    out = subprocess.run([bench, payload, str(size), str(ROUNDS)], check=True,
                         capture_output=True, text=True).stdout
    return float(re.search(r"best_seconds=(\S+)", out).group(1))

def xz():
    best = None
    for _ in range(ROUNDS):
        with open(os.devnull, "wb") as null:
            p = subprocess.Popen(["xz", "-d", "--threads=1", "--stdout", payload], stdout=null)
            _, status, usage = os.wait4(p.pid, 0)
        if status:
            raise SystemExit("xz -d failed")
        t = usage.ru_utime + usage.ru_stime
        best = t if best is None else min(best, t)
    return best

ratios, drivers, xzs = [], [], []
for _ in range(PAIRS):
    d, x = driver(), xz()
    drivers.append(d); xzs.append(x); ratios.append(d / x)
print(f"host, {size} bytes, {PAIRS} pairs (best of {ROUNDS} CPU times on each side)")
print(f"  driver: median {statistics.median(drivers):.3f} s "
      f"({size / statistics.median(drivers) / 2**20:.1f} MiB/s)")
print(f"  xz -d:  median {statistics.median(xzs):.3f} s "
      f"({size / statistics.median(xzs) / 2**20:.1f} MiB/s)")
print(f"  driver / xz -d: median {statistics.median(ratios):.3f} "
      f"(pairs from {min(ratios):.3f} to {max(ratios):.3f})")
print(f"bench.host_ratio={statistics.median(ratios):.4f}")
PY
fi
