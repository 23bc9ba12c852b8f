#!/usr/bin/env bash
# The test suite's short fuzzing pass: builds the parser targets with clang
# in their own build folder (build-fuzz-smoke/, only the libraries they link)
# and runs each for a few seconds on its corpus, the checked-in seeds and the
# files of a normal build. Any crash, leak, timeout or sanitizer report fails.
#   fuzz/smoke.sh [seconds per target, default 3]
# The save-state target, which needs the whole program built with the
# sanitizers, is left to fuzz/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_FUZZ_BUILD_DIR:-build-fuzz-smoke}
rm -rf "$BUILD/findings"
started=$(date +%s)
BUILD_JOBS=${BUILD_JOBS:-$(nproc)} TW_FUZZ_BUILD_DIR=$BUILD TW_FUZZ_SECONDS=${1:-3} JOBS=${JOBS:-4} \
  bash fuzz/run.sh 1 cue chd iso exe ini toml hdt1
echo "fuzz smoke: $(( $(date +%s) - started )) s"
