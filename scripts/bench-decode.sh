#!/usr/bin/env bash
# The host half of scripts/bench.sh: the decompression driver's host build against xz -d.
exec "$(dirname "$0")/bench.sh" --host "$@"
