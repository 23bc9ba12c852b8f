#!/usr/bin/env bash
# Builds everything and runs the tarnwheel program on the demo disc with the
# built-in BIOS (the project's own boot ROM, placed beside the program as
# bios/openbios.bin).
#
# Where a display exists (DISPLAY or WAYLAND_DISPLAY set) the program opens
# its window and runs until it is closed. Without one (or with
# TW_HEADLESS=1) it runs headless and bounded: TW_DEMO_FRAMES frames
# (default 600), a PNG of the display every 60 frames in $TW_DEMO_PNG_DIR
# (default <build>/demo-frames), the guest's TTY lines, and a speed line
# (frames per second, ratio to real time, peak memory) at the end.
# Extra arguments go to the program (e.g. --disc other.cue, --bios my.bin).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=${TW_BUILD_DIR:-build}
# TW_JOBS limits the build's parallel jobs (default: every core).
JOBS=${TW_JOBS:-$(nproc)}
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "run: TW_JOBS must be a positive number: $JOBS" >&2; exit 2; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$JOBS"
DISC="$BUILD/guest/demo/demo.cue"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -z "${TW_HEADLESS:-}" ]]; then
  exec "$BUILD/tarnwheel" --disc "$DISC" "$@"
fi
PNG_DIR=${TW_DEMO_PNG_DIR:-$BUILD/demo-frames}
mkdir -p "$PNG_DIR"
export TARNWHEEL_FRAMES=${TW_DEMO_FRAMES:-600} TARNWHEEL_PNG_DIR="$PNG_DIR" TARNWHEEL_PNG_EVERY=60
exec "$BUILD/tarnwheel" --headless --disc "$DISC" "$@"
