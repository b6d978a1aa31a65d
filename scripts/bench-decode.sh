#!/usr/bin/env bash
# Decode throughput of the host build of the decompression driver against xz -d, side by
# side on the same payload (a 16 MiB stand-in kernel compressed as the image does it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DORVA_BUILD_DIR:-$root/build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
size=$((16 << 20))
python3 "$root/tests/image/make_sample_kernel.py" "$tmp/kernel" $size
xz --format=xz --check=crc32 --threads=1 --arm --lzma2=preset=9,dict=32MiB --stdout "$tmp/kernel" >"$tmp/payload.xz"
cmake --build "$build" --target decode_bench >/dev/null
echo "payload: $(stat -c %s "$tmp/payload.xz") bytes for $size"
echo -n "driver: "; "$build/tests/image/decode_bench" "$tmp/payload.xz" $size 5
python3 - "$tmp/payload.xz" $size <<'PY'
import subprocess, sys, time
path, size = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(5):
    t0 = time.perf_counter()
    subprocess.run(["xz", "-d", "--threads=1", "--stdout", path], stdout=subprocess.DEVNULL, check=True)
    times.append(time.perf_counter() - t0)
best = min(times)
print(f"xz -d:  best of 5: {best:.3f} s, {size / best / 2**20:.1f} MiB/s of output")
PY
