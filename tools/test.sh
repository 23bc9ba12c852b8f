#!/usr/bin/env bash
# Installs what the build needs, builds everything from scratch and runs the
# whole test suite. The options the suite needs are set here, whatever an
# earlier configure of the same build folder (tools/run.sh turns the tests
# off) left in its cache; the run fails when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=${TW_BUILD_DIR:-build}
# Line tables only (-g1): a third less compile time than full debug
# information, same code.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=ON -DTW_BUILD_GUEST=ON \
  -DTW_DEBUG_INFO="${TW_DEBUG_INFO:--g1}"
cmake --build "$BUILD" -j "$(nproc)"
# A short fuzzing pass over the parsers (clang, in its own build folder).
bash fuzz/smoke.sh
# Each test executable once, whole in one process with its cases shuffled:
# a case that leaves state behind for the next one fails here.
python3 tools/run_whole.py --build "$BUILD" --jobs "$(nproc)" --seed "${TW_TEST_SEED:-4242}"
# Then every case on its own; ctest's summary closes the run.
cd "$BUILD"
ctest --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600
