#!/usr/bin/env bash
# What a game configuration costs the demo: host instructions per emulated
# frame (callgrind) and frames per second headless, for the demo disc run by
# tarnwheel
#   none        without a game.toml
#   plain       with configs/plain.toml (game, ids, addresses, [recompiler];
#               no widescreen sites)
#   widescreen  with configs/widescreen.toml (16:9, sites at real words of
#               the demo's frame loop)
#   pgxp        with configs/pgxp.toml (precise geometry on)
#   all         with configs/all.toml (both)
#
# Host instructions: the emulation thread only (callgrind's threads kept
# apart; the watchdog and the disc fingerprint thread run on the wall clock
# and are left out), start-up excluded (runs of F and 2F frames, the
# difference over F). Each row is taken R times (default 3) and gives the
# median and the spread (max - min) over the median.
#
# Frames per second: every configuration in one pass, one after the other,
# N frames each (default 1200), timed by tarnwheel itself from the end of
# the first frame to the end of the last (start-up and tear-down excluded);
# the pass is made R times and each row gives
# the median of its runs and its ratio to "none" in the same pass (median
# of the R ratios), so that the load of the shared host cancels out. Frames
# a CPU second: each run of N frames is followed by one of 2N, and N over
# the difference of their CPU times (user + sys) is the rate with start-up
# taken out and the time the process waited for a core left out (median of
# the R passes).
#
# Figures (this 16-core host, load 30-40, RelWithDebInfo, F = 120, R = 3;
# the instruction rows repeat to 0.1 %, the frame rates swing by +-40 %
# with the load and are given for their ratios only):
#   before the gouraud rows and the mixer were made cheaper: none 7.95,
#     plain 7.93, widescreen 8.10, pgxp 8.67, all 8.90 M host instructions
#     a frame (500-780 frames/s for none).
#   before precise geometry was told only of the words it follows: none
#     2.94, plain 2.93 (0.99x), widescreen 3.12 (1.06x), pgxp 3.67 (1.25x),
#     all 3.92 (1.33x).
#   before segments ran with precise geometry on: none 2.94, plain 2.93
#     (0.99x), widescreen 3.12 (1.06x), pgxp 3.52 (1.20x), all 3.76 (1.28x).
#     One pass of this script at load 25-50 gave
#     frames/s none 901, plain 734, widescreen 850, pgxp 638, all 665 and
#     frames a CPU second none 974, plain 1050, widescreen 986, pgxp 874,
#     all 908 (before: all 644 and 678). Everything runs on the emulation
#     thread (the watchdog and the fingerprint thread take under 1 %):
#     "all" costs what its instructions say, the widescreen sites' cost and
#     precise geometry's added.
#   before gouraud spans ran eight pixels at a time and precise geometry's
#     dispatch made the common records itself (segments with precise
#     geometry on, the default mode's plain ALU records made at once; F =
#     120, R = 3): none 2.96, plain 2.95 (1.00x), widescreen 3.14 (1.06x),
#     pgxp 3.45 (1.17x), all 3.70 (1.25x).
#   before textured spans read their texels by AVX2 gathers and gouraud
#     spans ran sixteen pixels at a time (F = 120, R = 3, spread 0.0 %):
#     none 2.50, plain 2.49 (0.99x),
#     widescreen 2.69 (1.07x), pgxp 2.92 (1.17x), all 3.16 (1.26x): -0.46 M
#     in every row from the gouraud spans (plane_span 1.00 -> 0.54 M), -0.08
#     M more with precise geometry (its hooks 0.38 -> 0.29 M). Frames, old
#     and new binaries interleaved, runs of 3600 frames (start-up, 0.05 s,
#     included), median / best run: at load 8-18 (5 runs) all 939 / 1234 ->
#     1099 / 1423 frames/s, none 1284 / 1871 -> 1511 / 1723 frames a CPU
#     second; at load 17-40 (4 runs) all 1006 / 1267 -> 1210 / 1245 frames/s.
#     This script's own passes at load 9-15 swing by +-30 % (all 717 before,
#     785 and 806 after): the instruction counts are the figure to compare.
#   with AVX2 textured and gouraud spans (2026-12-20, F = 120, R = 3,
#     spread 0.0 %, AVX2 host): none 2.29, plain 2.28 (0.99x), widescreen 2.47 (1.08x), pgxp 2.71 (1.18x), all
#     2.94 (1.29x): -0.22 M in every row (direct_span 0.22 -> 0.14 M, the
#     gouraud spans 0.54 -> 0.40 M). The ratios grow only because "none"
#     shrank: what the widescreen sites and precise geometry add is as it
#     was. This script's passes, old and new binaries run side by side at
#     load 20-50: frames/s none 893 -> 1013, plain 954 -> 881, widescreen
#     886 -> 854, pgxp 739 -> 773, all 664 -> 752; eight runs of 2400
#     frames of "all", old and new interleaved at load 16-25: median 814 ->
#     832, best 931 -> 1197 frames/s. At that load the rates swing by +-40 %
#     and the 1,200 frames/s aim for "all" is reached by the best runs only;
#     it has not been measured on an idle host.
#   with the interpreter's fused word pairs, on a branch without the AVX2
#     spans (F = 120, R = 3, spread 0.0 %): none 2.51, plain 2.50 (0.99x),
#     widescreen 2.69 (1.07x), pgxp 2.93 (1.17x), all 3.16 (1.26x). A
#     block's words found seen in one check, tried and taken back, gave none
#     2.59 and all 3.28.
#
# The runs write no PNGs: a headless run of the game is measured (writing a
# PNG of the display every 60 frames would add 0.16 M host instructions a
# frame to every row alike: 2.96 -> 3.13 M with no game.toml, emulation
# thread, F = 120).
#
# The SPU mixed voice by voice (2026-12-20, F = 120, R = 1, spread 0.0 %):
# none 2.29 -> 2.21, plain 2.28 -> 2.20, widescreen 2.47 -> 2.39, pgxp
# 2.71 -> 2.63, all 2.94 -> 2.86 M; the SPU's own functions 0.50 -> 0.41 M
# a frame (the demo's two voices).
#
#   bench/interp/callgrind_configs.sh [build-dir] [frames] [repeats] [fps-frames]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
F=${2:-120}
R=${3:-3}
N=${4:-1200}
T=$BUILD/tarnwheel
CUE=$BUILD/guest/demo/demo.cue
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
CONFIGS=(none plain widescreen pgxp all)

args() { [ "$1" = none ] || echo "--game bench/interp/configs/$1.toml"; }

# Instructions of the emulation thread (callgrind's first thread) in a run
# of $2 frames of config $1, into file $3.
ir() {
  local c=$1 frames=$2 out=$3
  # shellcheck disable=SC2046
  TARNWHEEL_FRAMES=$frames valgrind --tool=callgrind --separate-threads=yes \
    --callgrind-out-file="$TMP/cg.$out" "$T" --headless --disc "$CUE" $(args "$c") >"$TMP/log.$out" 2>&1
  grep -E '^(summary|totals):' "$TMP/cg.$out-01" | head -1 | awk '{print $2}' >"$TMP/ir.$out"
}

# The callgrind runs, one configuration at a time, its 2R runs together.
for c in "${CONFIGS[@]}"; do
  for r in $(seq "$R"); do
    ir "$c" "$F" "$c.$r.a" &
    ir "$c" $((2 * F)) "$c.$r.b" &
  done
  wait
done

# The frames-per-second passes: runs of N and 2N frames, the first giving
# tarnwheel's own rate, both their CPU time (user + sys, bash's time).
TIMEFORMAT='%U %S'
run_timed() {
  local c=$1 frames=$2 out=$3
  # shellcheck disable=SC2046
  { time TARNWHEEL_FRAMES=$frames "$T" --headless --disc "$CUE" $(args "$c") \
      >"$out.log" 2>&1; } 2>"$out.time"
}
for r in $(seq "$R"); do
  for c in "${CONFIGS[@]}"; do
    run_timed "$c" "$N" "$TMP/t.$c.$r.a"
    run_timed "$c" $((2 * N)) "$TMP/t.$c.$r.b"
    grep -o '[0-9.]* frames/s' "$TMP/t.$c.$r.a.log" | head -1 | awk '{print $1}' >"$TMP/fps.$c.$r"
    awk -v n="$N" 'NR == FNR {a = $1 + $2; next} {b = $1 + $2} END {print (b > a) ? n / (b - a) : 0}' \
      "$TMP/t.$c.$r.a.time" "$TMP/t.$c.$r.b.time" >"$TMP/cpufps.$c.$r"
  done
done

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for c in "${CONFIGS[@]}"; do
  for r in $(seq "$R"); do
    awk -v a="$(cat "$TMP/ir.$c.$r.a")" -v b="$(cat "$TMP/ir.$c.$r.b")" -v f="$F" 'BEGIN { print (b - a) / f }'
  done >"$TMP/per.$c"
  for r in $(seq "$R"); do
    awk -v x="$(cat "$TMP/fps.$c.$r")" -v n="$(cat "$TMP/fps.none.$r")" 'BEGIN { print x / n }'
  done >"$TMP/fpsratio.$c"
done
base=$(median <"$TMP/per.none")
for c in "${CONFIGS[@]}"; do
  per=$(median <"$TMP/per.$c")
  spread=$(sort -g "$TMP/per.$c" | awk 'NR == 1 {lo = $1} {hi = $1} END {print hi - lo}')
  fps=$(cat "$TMP"/fps."$c".* | median)
  cpufps=$(cat "$TMP"/cpufps."$c".* | median)
  ratio=$(median <"$TMP/fpsratio.$c")
  awk -v n="$c" -v p="$per" -v s="$spread" -v bp="$base" -v fps="$fps" -v fr="$ratio" -v cf="$cpufps" 'BEGIN {
    printf "%-10s %6.2f M host instructions a frame (spread %.1f%%, %.2fx none), %7.1f frames/s (%.1fx real time, %.2f of none), %7.1f frames a CPU second\n",
      n, p / 1e6, 100 * s / p, p / bp, fps, fps / 60, fr, cf }'
done
