#!/usr/bin/env bash
# Host instructions per polled status read (callgrind): each polled-read
# benchmark of bus_bench runs alone; its function's inclusive count, less
# the one-time set-up, over the reads it made (the cycles charged between
# two reads included).
#   bench/bus/callgrind_polls.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
B=$BUILD/bench/bus/bus_bench
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
for bm in BM_PolledIstatRead BM_PolledGpuStatusRead BM_PolledJoyStatRead BM_PolledCdromStatusRead \
          BM_PolledCdromFlagsRead BM_PolledTimerRead; do
  valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" "$B" --benchmark_filter="^$bm\$" \
    --benchmark_min_time=0.05 >/dev/null 2>&1
  callgrind_annotate --inclusive=yes --auto=no --tree=calling --threshold=100 "$TMP/cg.out" 2>/dev/null |
    awk -v n="$bm" '
      function num(s) { gsub(",", "", s); return s + 0 }
      $3 == "*" { inside = index($0, "::" n "(") > 0 && index($0, "[") > 0; if (inside) total = num($1); next }
      inside && $3 == ">" && index($0, "context()") { setup += num($1) }
      inside && $3 == ">" && $0 ~ /psx_bus_read(8|16|32) \(/ { c = $0; sub(/.*\(/, "", c); sub(/x\).*/, "", c); reads += num(c) }
      END { printf "%-26s %7.1f host instructions a read\n", n, (total - setup) / reads }'
done
