#!/usr/bin/env bash
# Host instructions (callgrind) of guest/ovlcall's overlay loop, run natively
# from a shard the overlay toolchain built and run in the interpreter.
#
# The program is launched as a player has it (tarnwheel, its BIOS and its
# overlay_toolchain in one folder, `overlay_cache = true` in game.toml). The
# shard comes from the toolchain first: a bounded run writes the capture file,
# then compile_overlays.py runs with the arguments the program gives it.
# Then each of the two variants of the program (ovlcall_small walks 200
# records a frame, ovlcall_large 2200; the same overlay code) runs F frames
# natively (the shard found in the cache) and interpreted
# (PSX_OVERLAY_NATIVE_OFF=1). The difference between the variants, over the
# overlay calls the run made (its "overlay tier" line), is the cost of 2000
# records of the loop: start-up, the main program and the frame work drop
# out. Only the emulation (psx_cpu_run and what it calls) is counted, so the
# program's other threads, which work by the clock, add nothing. Printed per 2000 records (one frame of ovlcall_large's extra work)
# and per record, with the ratio interpreted / native.
#
# Figures (this 16-core host, loaded, RelWithDebInfo, 300 frames), host
# instructions per record:
#   stores through the bus's plain store, multiplies through the runtime:
#     native 1682.5, interpreted 6552.9: 3.89x
#   plain RAM stores made in the shard, the multiplier's timing on the
#     shard's locals: native 1518.0, interpreted 6552.9: 4.32x
#   and the end of a tick right after another one without its tests:
#     native 1474.6, interpreted 6552.9: 4.44x
#   the same C from tcc (COMPILER=tcc; it compiles in 0.2 s, gcc in 10 s):
#     native 4301.1, interpreted 6552.9: 1.52x
#
#   bench/overlay/callgrind_overlay.sh [build-dir] [frames]
#   COMPILER=tcc bench/overlay/callgrind_overlay.sh ...   (the tcc tier's shard)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${1:-build}" && pwd)
FRAMES=${2:-300}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

mkdir -p "$TMP/prog/bios" "$TMP/game"
cp "$BUILD/tarnwheel" "$TMP/prog/"
cp "$BUILD/bios/openbios.bin" "$TMP/prog/bios/"
cp -r "$BUILD/overlay_toolchain" "$TMP/prog/"

toml() {
  cat >"$TMP/game/$1.toml" <<TOML
[game]
name = "Overlay call"
id = "OVLCALL"
exe = "$BUILD/guest/ovlcall/$1.exe"

[recompiler]
seeds = "seeds.toml"

[runtime]
overlay_cache = true
TOML
}
toml ovlcall_small
toml ovlcall_large

# run <variant> <frames> [VAR=value ...] [command prefix ...]: one bounded launch.
run() {
  local v=$1 f=$2
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [[ $1 == *=* ]]; do envs+=("$1"); shift; done
  (cd "$TMP/game" && env PSX_OVERLAY_AUTOCOMPILE_OFF=1 TARNWHEEL_FRAMES="$f" "${envs[@]}" "$@" "$TMP/prog/tarnwheel" \
    --headless --disc "$BUILD/guest/ovlcall/$v.cue" --game "$v.toml")
}

# The shard, through the toolchain.
run ovlcall_small 200 >/dev/null 2>&1
T=$TMP/prog/overlay_toolchain
python3 "$T/compile_overlays.py" --captures "$TMP/prog/overlay_captures.json" --game-toml "$TMP/game/ovlcall_small.toml" \
  --recompiler "$T/tarnwheel-game" --runtime-include "$T/include" --project-root "$T" --out-dir "$TMP/prog/cache" \
  --compiler "${COMPILER:-gcc}" | grep '^PSX_SHARD'

# measure <variant> [VAR=value ...]: "<host instructions> <overlay calls>" of one run under callgrind.
measure() {
  local v=$1
  shift
  run "$v" "$FRAMES" "$@" valgrind --tool=callgrind --toggle-collect=psx_cpu_run --callgrind-out-file="$TMP/cg.out" \
    >"$TMP/log" 2>&1 || true
  echo "$(grep -E '^(summary|totals):' "$TMP/cg.out" | head -1 | awk '{print $2}')" \
    "$(grep -o 'overlay tier: [0-9]* native calls, [0-9]* interpreted' "$TMP/log" | awk '{print $3 + $6}')"
}

for mode in native interp; do
  extra=()
  [ "$mode" = interp ] && extra=(PSX_OVERLAY_NATIVE_OFF=1)
  read -r s_ir s_calls < <(measure ovlcall_small "${extra[@]}")
  read -r l_ir l_calls < <(measure ovlcall_large "${extra[@]}")
  awk -v m="$mode" -v a="$s_ir" -v b="$l_ir" -v c="$l_calls" -v d="$s_calls" -v f="$FRAMES" 'BEGIN {
    if (c != d || c == 0) { printf "%s: the runs made %s and %s overlay calls\n", m, d, c; exit 1 }
    per = (b - a) / c
    printf "%-7s %d frames, %d overlay calls: small %.1f M, large %.1f M host instructions: %.0f per 2000 records (%.1f per record)\n",
      m, f, c, a / 1e6, b / 1e6, per, per / 2000 }' | tee -a "$TMP/results"
done
awk '{ for (i = 1; i <= NF; ++i) if ($i == "per" && $(i + 1) == "2000") v[$1] = $(i - 1) }
     END { printf "interpreted / native: %.2fx\n", v["interp"] / v["native"] }' "$TMP/results"
