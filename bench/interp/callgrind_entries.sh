#!/usr/bin/env bash
# Host instructions per emulated frame (callgrind) of the demo disc run
# headless through the runner, with nothing watching function entries and
# with the function trace armed over every function (PSX_FNTRACE_ALL=1), so
# that each interpreted call is reported to the function-entry hook. Each
# case runs for F and 2F frames; the difference over F is one frame's cost
# without start-up.
#
#   bench/interp/callgrind_entries.sh [build-dir] [frames]
# RUNNER=path runs another runner binary (an earlier build).
#
# First figures (RelWithDebInfo, 120 frames): before interpreted calls were
# entries 7.708 M a frame with nothing armed (the trace armed changed
# nothing, it saw only the dispatch loop's entries); after, 7.707 M with
# nothing armed and 7.715 M with the trace armed (the demo makes about a
# dozen calls a frame: draw_text, memcpy, demo_tune_frame, its VBlank
# callback and the kernel's exception path).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
F=${2:-120}
R=${RUNNER:-$BUILD/tools/runner/runner}
ROM=$BUILD/guest/bootrom/bootrom.rom
DISC=$BUILD/guest/demo/demo.cue
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Total host instructions (Ir) of one run; the first argument is the value
# of PSX_FNTRACE_ALL, the rest go to the runner.
ir() {
  PSX_FNTRACE_ALL=$1 valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" "$R" --rom "$ROM" --disc "$DISC" \
    "${@:2}" >"$TMP/log" 2>&1
  grep -E '^(summary|totals):' "$TMP/cg.out" | head -1 | awk '{print $2}'
}

measure() {
  local name=$1 all=$2 a b
  a=$(ir "$all" --frames "$F")
  b=$(ir "$all" --frames $((2 * F)))
  awk -v n="$name" -v f="$F" -v a="$a" -v b="$b" 'BEGIN {
    printf "%-14s %4d frames %8.1f M, %4d frames %8.1f M: %7.3f M host instructions a frame\n",
      n, f, a / 1e6, 2 * f, b / 1e6, (b - a) / f / 1e6 }'
}

measure "nothing armed" 0
measure "trace armed" 1
