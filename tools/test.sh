#!/usr/bin/env bash
# Installs what the build needs, builds everything from scratch and runs the
# whole test suite. The options the suite needs are set here, whatever an
# earlier configure of the same build folder (tools/run.sh turns the tests
# off) left in its cache; the run fails when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=${TW_BUILD_DIR:-build}
# TW_JOBS limits the parallel jobs of the build and of the tests (default:
# every core); the fuzz targets build and run on at most 4 of them.
JOBS=${TW_JOBS:-$(nproc)}
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "test: TW_JOBS must be a positive number: $JOBS" >&2; exit 2; }
FUZZ_JOBS=$(( JOBS < 4 ? JOBS : 4 ))
# Line tables only (-g1): a third less compile time than full debug
# information, same code. TW_TEST_WHOLE: each test executable also runs
# whole, its cases shuffled, as a case of its own (whole/<name>).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=ON -DTW_BUILD_GUEST=ON \
  -DTW_DEBUG_INFO="${TW_DEBUG_INFO:--g1}" -DTW_TEST_WHOLE=ON -DTW_TEST_SEED="${TW_TEST_SEED:-4242}"
# The fuzz targets (clang, in their own build folder) build beside the
# normal build on a few cores; they fill the cores the normal build leaves
# idle while its longest files compile.
fuzz_log=$(mktemp)
trap 'rm -f "$fuzz_log"' EXIT
TW_FUZZ_BUILD_ONLY=1 BUILD_JOBS=$FUZZ_JOBS bash fuzz/smoke.sh >"$fuzz_log" 2>&1 &
fuzz_build=$!
cmake --build "$BUILD" -j "$JOBS"
wait "$fuzz_build" || { cat "$fuzz_log"; echo "test: the fuzz targets did not build" >&2; exit 1; }
# The recorded case times of a full run start the longest cases first on a
# fresh build folder too.
costs="$BUILD/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ] && [ -f tests/ctest-costs.txt ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
# A short fuzzing pass over the parsers, on a few cores beside the tests.
JOBS=$FUZZ_JOBS bash fuzz/smoke.sh >"$fuzz_log" 2>&1 &
fuzz_run=$!
# Every case in a process of its own and every test executable once whole in
# one process with its cases shuffled (whole/<name>: a case that leaves state
# behind for the next one fails there), in one pool, the longest first.
status=0
(cd "$BUILD" && ctest --no-tests=error --output-on-failure -j "$JOBS" --timeout 600) || status=$?
if wait "$fuzz_run"; then
  tail -1 "$fuzz_log"
else
  cat "$fuzz_log"
  echo "test: the fuzzing pass failed" >&2
  status=1
fi
exit "$status"
