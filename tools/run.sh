#!/usr/bin/env bash
# Builds the program and runs its main job on the built-in default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=${TW_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$BUILD/src/app/tarnwheel" ]; then
  exec "$BUILD/src/app/tarnwheel" "$@"
fi
echo "tarnwheel: the program itself is not built yet; the runnable units are the test suite (bash tools/test.sh) and the guest programs under $BUILD/guest"
