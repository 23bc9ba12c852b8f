#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) in
# build-fuzz/ and runs each for the given number of minutes, at most JOBS
# (default 6) at once under nice, seeded from small fixtures in fuzz/seeds
# and the guest discs of a normal build when present.
#   fuzz/run.sh [minutes] [target ...]      targets: cue chd iso exe ini toml state hdt1
# TW_FUZZ_SECONDS, when set, gives the time of each target in seconds instead
# (fuzz/smoke.sh runs the test suite's short pass that way). TW_FUZZ_BUILD_ONLY=1
# builds the targets and runs nothing.
# The save-state target needs the boot ROM and demo disc of a normal build
# (build/, or TW_FUZZ_BOOTROM and TW_FUZZ_DEMO_CUE); it writes its seeds,
# states of the running demo and cut copies of them, into its corpus.
# Findings (crash-*, timeout-*, oom-*) land in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-10}
shift || true
SECONDS_EACH=${TW_FUZZ_SECONDS:-$((MINUTES * 60))}
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(cue chd iso exe ini toml state hdt1)
JOBS=${JOBS:-6}
BUILD=${TW_FUZZ_BUILD_DIR:-build-fuzz}

need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

[ -f /work/ccache.env ] && . /work/ccache.env
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_DEBUG_INFO=-g1 -DTW_BUILD_FUZZ=ON \
  -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF -DTW_BUILD_GUEST=OFF >/dev/null
cmake --build "$BUILD" -j "${BUILD_JOBS:-8}" --target $(printf 'fuzz_%s ' "${TARGETS[@]}")
# TW_FUZZ_BUILD_ONLY=1 stops here (the test command builds the targets beside
# the normal build and runs them after it).
[ -n "${TW_FUZZ_BUILD_ONLY:-}" ] && exit 0

# Seeds: the checked-in fixtures plus the files of that kind a normal build made.
seed_glob() {
  case "$1" in
    cue) echo "*.cue" ;; chd) echo "*.chd" ;; iso) echo "*.iso" ;; exe) echo "*.exe" ;; ini) echo "*.ini" ;;
    toml) echo "*.toml" ;; state) echo "*.pst" ;; hdt1) echo "*.hdt1" ;;
  esac
}
export TW_FUZZ_BOOTROM=${TW_FUZZ_BOOTROM:-$PWD/build/guest/bootrom/bootrom.rom}
export TW_FUZZ_DEMO_CUE=${TW_FUZZ_DEMO_CUE:-$PWD/build/guest/demo/demo.cue}
running=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/seeds/$t" ] && cp -n fuzz/seeds/$t/* "$corpus"/ 2>/dev/null || true
  if [ -d build ]; then
    find build -name "$(seed_glob "$t")" -size -256k 2>/dev/null | head -20 | while read -r f; do
      cp -n "$f" "$corpus/seed-$(basename "$f")" 2>/dev/null || true
    done
  fi
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  max_len=65536
  # Nesting deep enough to exhaust a recursive parser's stack takes a few
  # hundred KiB of dotted keys or brackets.
  [ "$t" = toml ] && max_len=1048576
  if [ "$t" = state ]; then
    if [ ! -f "$TW_FUZZ_BOOTROM" ] || [ ! -f "$TW_FUZZ_DEMO_CUE" ]; then
      echo "fuzz: state needs a normal build's boot ROM and demo disc ($TW_FUZZ_BOOTROM, $TW_FUZZ_DEMO_CUE)" >&2
      echo "stat::number_of_executed_units: 0" >"$BUILD/findings/$t.log"
      continue
    fi
    max_len=131072  # a packed state of the demo is about 60 KiB
    TW_FUZZ_STATE_SEEDS="$(cd "$corpus" && pwd)"
    export TW_FUZZ_STATE_SEEDS
  fi
  echo "fuzz: $t for $SECONDS_EACH s (log $BUILD/findings/$t.log)"
  nice -n 10 "$BUILD/fuzz/fuzz_$t" "$corpus" "${dict[@]}" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
    -timeout=10 -max_len=$max_len -close_fd_mask=3 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$BUILD/findings/$t.log" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
status=0
for t in "${TARGETS[@]}"; do
  found=$(find "$BUILD/findings/$t" -type f | wc -l)
  execs=$(grep -o "stat::number_of_executed_units: *[0-9]*" "$BUILD/findings/$t.log" | grep -o "[0-9]*$" || echo "?")
  echo "fuzz: $t: $execs runs, $found finding(s)"
  [ "$found" -gt 0 ] && status=1
done
exit $status
