#!/usr/bin/env bash
# Installs what the build needs, builds everything from scratch and runs the
# whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=${TW_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 600
# A short fuzzing pass over the parsers (clang, in its own build folder).
cd "$OLDPWD"
bash fuzz/smoke.sh
