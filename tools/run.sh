#!/usr/bin/env bash
# Builds everything and runs the demo disc headless on the project's own boot
# ROM: frame PNGs go to $TW_DEMO_PNG_DIR (default <build>/demo-frames), the
# guest's TTY lines and the speed line (frames per second, ratio to real
# time, peak memory) end the output. Extra arguments go to the runner
# (e.g. --frames 1200, --png-every 30, --disc other.cue).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=${TW_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)"
PNG_DIR=${TW_DEMO_PNG_DIR:-$BUILD/demo-frames}
mkdir -p "$PNG_DIR"
exec "$BUILD/tools/runner/runner" --rom "$BUILD/guest/bootrom/bootrom.rom" \
  --disc "$BUILD/guest/demo/demo.cue" --frames "${TW_DEMO_FRAMES:-600}" \
  --png-every 60 --png-dir "$PNG_DIR" "$@"
