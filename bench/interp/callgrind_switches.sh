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
# Each row ends with its ratio to "none".
#
#   bench/interp/callgrind_switches.sh [build-dir] [frames]
#
# Figures (this 16-core host, loaded, RelWithDebInfo, 120 and 240 frames;
# the whole program counted, so the frame difference holds some of the boot
# and the clock-driven threads: rows vary by about 3% run to run), M host
# instructions a frame (before: the program before the audit, two rows
# taken; after: with it, whose frame path is the same):
#   switch     before  after
#   none        8.28    8.36
#   plain       8.31    8.08
#   clamps        -     8.18
#   overlay       -     8.17
#   mods          -     8.09
#   ini           -     8.26
#   settings      -     8.20
# Every row is within the noise of "none": none of these switches costs the
# frame when it acts on nothing (its words only), so none needed a change.
# What every row carries is the CD-ROM trace ring (psx_cdrom_trace, about
# 0.4 M a frame on the demo), which records every register access always.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=$(cd "${1:-build}" && pwd)
F=${2:-60}
CUE=$BUILD/guest/demo/demo.cue
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export TW_DEMO_PNG_DIR=$TMP/png

# prog <row>: a fresh program folder for the row.
prog() {
  local p=$TMP/prog-$1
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
    plain | mods | ini | settings) echo "--game $ROOT/bench/interp/configs/plain.toml" ;;
    *) echo "--game $ROOT/bench/interp/configs/$1.toml" ;;
  esac
}

ir() {
  local p=$1 frames=$2
  shift 2
  (cd "$p" && PSX_OVERLAY_AUTOCOMPILE_OFF=1 TARNWHEEL_FRAMES=$frames valgrind --tool=callgrind \
    --callgrind-out-file="$TMP/cg.out" ./tarnwheel --headless --disc "$CUE" "$@" >"$TMP/log" 2>&1)
  grep -E '^(summary|totals):' "$TMP/cg.out" | head -1 | awk '{print $2}'
}

base=0
for c in ${ROWS:-none plain clamps overlay mods ini settings}; do
  p=$(prog "$c")
  # shellcheck disable=SC2046
  a=$(ir "$p" "$F" $(args "$c"))
  p=$(prog "$c")
  # shellcheck disable=SC2046
  b=$(ir "$p" $((2 * F)) $(args "$c"))
  per=$(awk -v a="$a" -v b="$b" -v f="$F" 'BEGIN { print (b - a) / f }')
  [ "$base" = 0 ] && base=$per
  awk -v n="$c" -v p="$per" -v bp="$base" 'BEGIN {
    printf "%-9s %6.2f M host instructions a frame (%.2fx none)\n", n, p / 1e6, p / bp }'
done
