#!/usr/bin/env bash
# What a game configuration costs the demo: host instructions per emulated
# frame (callgrind, start-up excluded: runs of F and 2F frames, the
# difference over F) and frames per second headless, for the demo disc run
# by tarnwheel
#   none        without a game.toml
#   plain       with configs/plain.toml (game, ids, addresses, [recompiler];
#               no widescreen sites)
#   widescreen  with configs/widescreen.toml (16:9, sites at real words of
#               the demo's frame loop)
#   pgxp        with configs/pgxp.toml (precise geometry on)
#   all         with configs/all.toml (both)
# Each row ends with its ratio to "none".
#
# Figures (this 16-core host, busy, RelWithDebInfo, 60 and 120 frames):
#   before configured games were cheap: none 1.42 M, plain 1.39 M,
#     widescreen 1.72 M, pgxp 98.6 M, all 120.9 M host instructions a frame;
#     pgxp 49 and all 36 frames/s (0.8x and 0.6x real time).
#   now: none 1.40 M, plain 1.39-2.56 M, widescreen 1.71-1.72 M, pgxp
#     2.53-2.65 M, all 1.97-2.74 M; 600-1150 frames/s with every switch on
#     (10-19x real time on the loaded host).
#   The frame difference still holds some of the boot, which varies from
#   run to run by up to about 1 M a frame: compare rows of several runs.
#
#   bench/interp/callgrind_configs.sh [build-dir] [frames]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
F=${2:-120}
T=$BUILD/tarnwheel
CUE=$BUILD/guest/demo/demo.cue
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export TW_DEMO_PNG_DIR=$TMP/png

args() { [ "$1" = none ] || echo "--game bench/interp/configs/$1.toml"; }

ir() {
  local frames=$1
  shift
  TARNWHEEL_FRAMES=$frames valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" "$T" --headless \
    --disc "$CUE" "$@" >"$TMP/log" 2>&1
  grep -E '^(summary|totals):' "$TMP/cg.out" | head -1 | awk '{print $2}'
}

base_ir=0
base_fps=0
for c in none plain widescreen pgxp all; do
  # shellcheck disable=SC2046
  a=$(ir "$F" $(args $c))
  # shellcheck disable=SC2046
  b=$(ir $((2 * F)) $(args $c))
  # shellcheck disable=SC2046
  fps=$(TARNWHEEL_FRAMES=1200 "$T" --headless --disc "$CUE" $(args $c) 2>&1 | grep -o '[0-9.]* frames/s' | head -1 |
        awk '{print $1}')
  per=$(awk -v a="$a" -v b="$b" -v f="$F" 'BEGIN { print (b - a) / f }')
  [ "$c" = none ] && base_ir=$per && base_fps=$fps
  awk -v n="$c" -v p="$per" -v bp="$base_ir" -v fps="$fps" -v bf="$base_fps" 'BEGIN {
    printf "%-10s %7.2f M host instructions a frame (%.2fx none), %7.1f frames/s (%.1fx real time, %.2f of none)\n",
      n, p / 1e6, p / bp, fps, fps / 60, fps / bf }'
done
