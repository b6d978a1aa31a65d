#!/usr/bin/env bash
# Runs one fuzz target for a while, starting from its kept inputs.
#
#   run-fuzzer.sh FUZZER CORPUS_DIR SECONDS [libFuzzer options...]
#
# Every kept input is run first (they include the cases earlier runs found); then the
# target is fuzzed for SECONDS on a scratch copy of the corpus, so the source tree is not
# changed. A failure leaves its input as crash-* or timeout-* in $FUZZ_ARTIFACTS (default:
# the current directory) and makes the script fail.
set -euo pipefail

(($# >= 3)) || { echo "usage: run-fuzzer.sh FUZZER CORPUS_DIR SECONDS [options...]" >&2; exit 2; }
fuzzer=$1 corpus=$2 seconds=$3
shift 3
artifacts=${FUZZ_ARTIFACTS:-$PWD}
mkdir -p "$artifacts"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$corpus"/. "$work"/

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$work"
