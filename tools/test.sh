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

# Each test executable once more, whole in one process with its cases
# shuffled: a case that leaves state behind for the next one fails here.
cd "$OLDPWD"
python3 tools/run_whole.py --build "$BUILD" --jobs "$(nproc)"
