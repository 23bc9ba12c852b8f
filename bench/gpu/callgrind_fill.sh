#!/usr/bin/env bash
# Host instructions per written pixel of the software renderer's clear
# (sw_raster_fill_rect, GP0 0x02 of 320 x 240) at internal scales 1, 2 and
# 4: gpu_bench's BM_FillRect rows under callgrind, the function's inclusive
# instructions over its calls and over the pixels one call writes (VRAM and,
# above scale 1, the upscaled copy).
#
# Figures (RelWithDebInfo, this host): scale 1 0.56, scale 2 0.55, scale 4
# 0.53 host instructions a written pixel.
#
#   bench/gpu/callgrind_fill.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
for k in 1 2 4; do
  valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.$k" "$BUILD/bench/gpu/gpu_bench" \
    --benchmark_filter="FillRect/scale:$k\$" --benchmark_min_time=0.05 >/dev/null 2>&1 &
done
wait
for k in 1 2 4; do
  # Calls into the function and the instructions they cost, from the call
  # records of its callers.
  python3 - "$TMP/cg.$k" sw_raster_fill_rect "$k" <<'PY'
import re, sys
path, name, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
names, calls, incl, pending = {}, 0, 0, False
for line in open(path):
    m = re.match(r'c?fn=\((\d+)\)(?: (.*))?', line)
    if m and m.group(2):
        names[m.group(1)] = m.group(2).strip()
    if line.startswith('cfn='):
        pending = names.get(m.group(1)) == name
    elif pending and line.startswith('calls='):
        calls += int(line.split()[0][6:])
    elif pending:
        incl += int(line.split()[1])
        pending = False
pixels = 320 * 240 * (1 + (k * k if k > 1 else 0))
print(f"scale {k}: {calls} calls, {incl / calls / pixels:.3f} host instructions a written pixel")
PY
done
