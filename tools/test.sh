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
# The fuzz targets (clang, in their own build folder) build beside the
# normal build on a few cores; they fill the cores the normal build leaves
# idle while its longest files compile.
fuzz_log=$(mktemp)
trap 'rm -f "$fuzz_log"' EXIT
TW_FUZZ_BUILD_ONLY=1 BUILD_JOBS=4 bash fuzz/smoke.sh >"$fuzz_log" 2>&1 &
fuzz_build=$!
cmake --build "$BUILD" -j "$(nproc)"
wait "$fuzz_build" || { cat "$fuzz_log"; echo "test: the fuzz targets did not build" >&2; exit 1; }
# The recorded case times of a full run start the longest cases first on a
# fresh build folder too (ctest and run_whole read them).
costs="$BUILD/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ] && [ -f tests/ctest-costs.txt ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
# A short fuzzing pass over the parsers.
bash fuzz/smoke.sh
# Each test executable once, whole in one process with its cases shuffled:
# a case that leaves state behind for the next one fails here.
python3 tools/run_whole.py --build "$BUILD" --jobs "$(nproc)" --seed "${TW_TEST_SEED:-4242}"
# Then every case on its own; ctest's summary closes the run.
cd "$BUILD"
ctest --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600
