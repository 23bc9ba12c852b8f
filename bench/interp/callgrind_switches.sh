#!/usr/bin/env bash
# What each switch a port turns on costs the demo when it acts on nothing
# (or on one word): host instructions per emulated frame under callgrind,
# start-up excluded (runs of F and 2F frames, the difference over F), for
# the demo disc run by tarnwheel from a program folder of its own (the
# program, its BIOS and its overlay toolchain copied to a temporary folder,
# so that files beside the program are the row's alone):
#   none      no game.toml, nothing beside the program
#   plain     configs/plain.toml (a game.toml as a port ships it)
#   clamps    configs/clamps.toml (one draw-distance clamp on a frame-loop word)
#   overlay   configs/overlay.toml (overlay tier: capture with its history,
#             the compile job armed; the demo loads no overlay)
#   mods      plain, with a mod package beside the program whose feature is
#             on by default (the catalog open, a plan installed)
#   ini       plain, with a vorlune-port.ini as a launcher writes it
#             (style, fill mode, window keys)
#   settings  plain, with a settings.toml beside the program holding the
#             defaults a settings menu writes
#   debug     plain, with a debug server listening (--debug-port): the
#             trace rings armed, the CD-ROM register trace recording
#   devtrace  plain, with the device-event trace armed (PSX_DEVTRACE=1)
# Each row ends with its ratio to "none".
#
#   bench/interp/callgrind_switches.sh [build-dir] [frames] [repeats]
#
# Host instructions: the emulation thread only (callgrind's threads kept
# apart, its first thread; the watchdog, the disc fingerprint thread and
# the clock-driven threads are left out), start-up excluded (runs of F and
# 2F frames, the difference over F; the start-up is the run of F frames
# less those F frames, given apart). Each row is taken R times (default 1)
# and gives the median and the spread (max - min) over the median.
#
# Figures, emulation thread (this 16-core host, loaded, RelWithDebInfo,
# F = 120, R = 1; the rows repeat to 0.1 %), M host instructions a frame
# and M of the start-up (before: every register access and drive event
# wrote the CD-ROM trace ring; after: it records only beside a debug
# server, its one reader, and the save-state menu's picture is made at its
# first drawing, not by a static constructor):
#   switch     frame before  after      start-up before  after
#   none        2.958        2.958           879.1       817.7
#   plain       2.947        2.947           886.0       824.7
#   clamps      2.950        2.949           886.5       827.1
#   overlay     2.947        2.947           886.0       826.6
#   mods        2.947        2.947           886.2       826.7
#   ini         2.947        2.947           886.1       826.6
#   settings    2.947        2.947           886.1       826.6
#   debug       4.290        4.290           951.4       952.8
#   devtrace    2.947        2.947           886.0       826.5
# (clamps to devtrace "after": before the menu change, which takes 1.9 M
# more off the start-up, as none and plain show.) No switch a port turns on
# costs the frame when it acts on nothing: every row but debug is within
# 0.4 % of none (plain and the rows on it are 0.4 % below). The CD-ROM
# trace cost 59.5 M of the start-up (576 thousand register accesses while
# the BIOS and the demo read the disc, about 100 host instructions each)
# and nothing a frame once the demo runs from RAM; a game that streams or
# polls the drive paid it on each access of its play. The debug row costs
# 1.45x: its trace rings record every guest store (they act on every word
# by design, and only beside a listening server).
# The first figures, whole program (F = 120, rows within 3 %): none 8.28
# before the first audit and 8.36 after, plain 8.31 / 8.08, clamps 8.18,
# overlay 8.17, mods 8.09, ini 8.26, settings 8.20.
#
# The runs write no PNGs: a headless run of the game is measured (writing a
# PNG of the display every 60 frames would add 0.16 M host instructions a
# frame to every row alike: 2.96 -> 3.13 M with no game.toml, emulation
# thread, F = 120).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=$(cd "${1:-build}" && pwd)
F=${2:-120}
R=${3:-1}
CUE=$BUILD/guest/demo/demo.cue
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# prog <row> <run>: a fresh program folder for one run of the row.
prog() {
  local p=$TMP/prog-$1-$2
  rm -rf "$p"
  mkdir -p "$p/bios"
  cp "$BUILD/tarnwheel" "$p/"
  cp "$BUILD/bios/openbios.bin" "$p/bios/"
  [ -d "$BUILD/overlay_toolchain" ] && cp -r "$BUILD/overlay_toolchain" "$p/"
  case $1 in
    mods)
      mkdir -p "$p/mods/installed/bench-mod/1.0.0"
      cat >"$p/mods/installed/bench-mod/1.0.0/manifest.toml" <<'TOML'
format_version = 9
id = "bench-mod"
version = "1.0.0"
name = "Bench package"

[[target]]
game_id = "*"

[[feature]]
id = "on"
name = "Feature on"
default_enabled = true
TOML
      ;;
    ini)
      printf 'fill=1\naspect=4:3\nwidth=1280\nheight=720\nrefresh=60\nresolution=1\nvsync=1\nstyle=vibrant\n' \
        >"$p/vorlune-port.ini"
      ;;
    settings)
      printf '[video]\nrenderer = "software"\nvsync = "on"\nantialiasing = true\ninternal_resolution = 1\n%s\n' \
        'low_latency_input = true' >"$p/settings.toml"
      printf '[controller]\nmultitap = true\nmultitap_analog = true\n' >>"$p/settings.toml"
      ;;
  esac
  echo "$p"
}

args() {
  case $1 in
    none) ;;
    plain | mods | ini | settings | devtrace) echo "--game $ROOT/bench/interp/configs/plain.toml" ;;
    # A port of its own for each run (two run at once); a port taken
    # elsewhere leaves the server unbound but its rings armed all the same.
    debug) echo "--game $ROOT/bench/interp/configs/plain.toml --debug-port $((20000 + RANDOM % 20000))" ;;
    *) echo "--game $ROOT/bench/interp/configs/$1.toml" ;;
  esac
}

# Instructions of the emulation thread (callgrind's first thread) in a run
# of $3 frames of row $1 from program folder $2; extra arguments follow.
ir() {
  local c=$1 p=$2 frames=$3
  shift 3
  local env=()
  [ "$c" = devtrace ] && env=(PSX_DEVTRACE=1)
  (cd "$p" && env "${env[@]}" PSX_OVERLAY_AUTOCOMPILE_OFF=1 TARNWHEEL_FRAMES="$frames" \
    valgrind --tool=callgrind \
    --separate-threads=yes --callgrind-out-file="$p/cg.out" ./tarnwheel --headless --disc "$CUE" "$@" \
    >"$p/log" 2>&1)
  grep -E '^(summary|totals):' "$p/cg.out-01" | head -1 | awk '{print $2}'
}

# One measure of row $1 (repeat $2): its runs of F and 2F frames together.
measure() {
  local c=$1 r=$2 pa pb
  pa=$(prog "$c" "$r.a")
  pb=$(prog "$c" "$r.b")
  # shellcheck disable=SC2046
  ir "$c" "$pa" "$F" $(args "$c") >"$TMP/ir.$c.$r.a" &
  # shellcheck disable=SC2046
  ir "$c" "$pb" $((2 * F)) $(args "$c") >"$TMP/ir.$c.$r.b" &
  wait
  local a b
  a=$(cat "$TMP/ir.$c.$r.a") b=$(cat "$TMP/ir.$c.$r.b")
  awk -v a="$a" -v b="$b" -v f="$F" 'BEGIN { print (b - a) / f }' >>"$TMP/per.$c"
  # The start-up: the run of F frames less its F frames.
  awk -v a="$a" -v b="$b" -v f="$F" 'BEGIN { print a - (b - a) }' >>"$TMP/boot.$c"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

ROW_LIST=${ROWS:-none plain clamps overlay mods ini settings debug devtrace}
for c in $ROW_LIST; do
  for r in $(seq "$R"); do measure "$c" "$r"; done
done
base=$(median <"$TMP/per.${ROW_LIST%% *}")
for c in $ROW_LIST; do
  per=$(median <"$TMP/per.$c")
  spread=$(sort -g "$TMP/per.$c" | awk 'NR == 1 {lo = $1} {hi = $1} END {print hi - lo}')
  boot=$(median <"$TMP/boot.$c")
  awk -v n="$c" -v p="$per" -v s="$spread" -v bp="$base" -v st="$boot" 'BEGIN {
    printf "%-9s %6.3f M host instructions a frame, emulation thread (spread %.1f%%, %.3fx none), start-up %.1f M\n",
      n, p / 1e6, 100 * s / p, p / bp, st / 1e6 }'
done
