#!/usr/bin/env bash
# Host instructions (callgrind) inside psx_dispatch of one run (one
# iteration: 100,000 rounds) of each interp_bench row on the fast path with
# the bus's own handlers (argument 2), and per guest instruction.
#
#   bench/interp/callgrind_rows.sh [build-dir]
# BENCH=path runs another interp_bench binary (an earlier build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
B=${BENCH:-$BUILD/bench/interp/interp_bench}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# Row and guest instructions of its one run.
for row in BM_AluLoadStoreLoop:800000 BM_CallLoop:800000 BM_TableWalkLoop:1200000 BM_KernelCopyLoop:800000 \
  BM_UncachedLoop:800000; do
  name=${row%%:*}
  insns=${row##*:}
  valgrind --tool=callgrind --toggle-collect=psx_dispatch --callgrind-out-file="$TMP/cg.out" "$B" \
    --benchmark_filter="^$name/2\$" --benchmark_min_time=0 >"$TMP/log" 2>&1
  ir=$(grep -E '^(summary|totals):' "$TMP/cg.out" | head -1 | awk '{print $2}')
  awk -v n="$name" -v c="$ir" -v g="$insns" 'BEGIN {
    printf "%-20s %8.1f M host instructions, %6.1f a guest instruction\n", n, c / 1e6, c / g }'
done
