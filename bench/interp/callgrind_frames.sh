#!/usr/bin/env bash
# Host instructions per emulated frame (callgrind) for the programs the
# interpreter's speed is judged on, run headless through the runner:
#   demo      the demo disc
#   cputest   the CPU test program (it ends within a few frames: its whole
#             run to "guest done", start-up included, is shown)
#   cpuload   ALU, load and store work (CRC, multiply, divide, shuffle)
#   idleloop  a VBlank-counting handler, a RAM poll, then a branch to itself
#   iopoll    I_STAT, GPUSTAT, CD-ROM interrupt flag and status waits in tight
#             loops
#             (it ends after about 94 frames: its whole run is shown)
#   padpoll   an unoptimised menu whose pad driver polls JOY_STAT around every
#             byte, both ports each frame (pad 1 connected, port 2 empty)
#   gpupoll   an unoptimised menu that polls GPUSTAT before every GP0 word
#   rcntpoll  unoptimised waits on root counters 1 and 2 (horizontal blanks,
#             system clock / 8) in tight poll loops, most of each frame
#   spupoll   unoptimised SPUSTAT waits (the control mode mirrored, the
#             capture buffers' half flag), most of each frame
# Each program runs twice, for F and 2F frames; the difference over F is the
# cost of one frame without start-up. Then the demo's speed line (frames per
# second, ratio to real time) from a plain run of 600 frames.
#
#   bench/interp/callgrind_frames.sh [build-dir]
# RUNNER=path runs another runner binary (an earlier build) on the same
# programs.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
R=${RUNNER:-$BUILD/tools/runner/runner}
ROM=$BUILD/guest/bootrom/bootrom.rom
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Total host instructions (Ir) of one runner run.
ir() {
  valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" "$R" --rom "$ROM" "$@" >"$TMP/log" 2>&1
  grep -E '^(summary|totals):' "$TMP/cg.out" | head -1 | awk '{print $2}'
}

measure() {
  local name=$1 frames=$2
  shift 2
  local a b
  a=$(ir "$@" --frames "$frames")
  b=$(ir "$@" --frames $((frames * 2)))
  awk -v n="$name" -v f="$frames" -v a="$a" -v b="$b" 'BEGIN {
    printf "%-9s %4d frames %8.1f M, %4d frames %8.1f M: %7.2f M host instructions a frame\n",
      n, f, a / 1e6, 2 * f, b / 1e6, (b - a) / f / 1e6 }'
}

whole() {
  local name=$1
  shift
  local c
  c=$(ir "$@" --frames 3000 --stop-on "guest done")
  printf "%-9s whole run %8.1f M host instructions (%s)\n" "$name" "$(awk -v c="$c" 'BEGIN { print c / 1e6 }')" \
    "$(grep -o '[0-9]* frames in' "$TMP/log" | head -1 | sed 's/ in//')"
}

measure demo 120 --disc "$BUILD/guest/demo/demo.cue"
whole cputest --exe "$BUILD/guest/cputest/cputest.exe"
whole iopoll --exe "$BUILD/guest/iopoll/iopoll.exe"
measure cpuload 30 --exe "$BUILD/guest/demo/cpuload.exe"
measure idleloop 120 --exe "$BUILD/guest/idleloop/idleloop.exe"
measure padpoll 60 --exe "$BUILD/guest/padpoll/padpoll.exe" --pad1 none
measure gpupoll 60 --exe "$BUILD/guest/gpupoll/gpupoll.exe"
measure rcntpoll 60 --exe "$BUILD/guest/rcntpoll/rcntpoll.exe"
measure spupoll 60 --exe "$BUILD/guest/spupoll/spupoll.exe"
for i in 1 2 3; do "$R" --rom "$ROM" --disc "$BUILD/guest/demo/demo.cue" --frames 600 2>&1 | grep '^runner:'; done
