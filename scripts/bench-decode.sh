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
best=999
for _ in 1 2 3 4 5; do
  t0=$(date +%s.%N); xz -d --threads=1 --stdout "$tmp/payload.xz" >/dev/null; t1=$(date +%s.%N)
  best=$(echo "if ($t1 - $t0 < $best) $t1 - $t0 else $best" | bc -l)
done
printf 'xz -d:  best of 5: %.3f s, %.1f MiB/s of output\n' "$best" "$(echo "$size / $best / 1048576" | bc -l)"
