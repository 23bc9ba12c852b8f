#!/usr/bin/env bash
# Start-up on a big disc image: wall time of `TARNWHEEL_FRAMES=1 tarnwheel
# --headless --disc` on the demo disc padded to 700 MB (random bytes, so the
# image fingerprint hashes real data), run from a program folder of its own:
#   first    nothing kept (no image_fingerprints.txt): the fingerprint is
#            taken beside the launch and abandoned when the run ends
#   kept     after a run long enough for the fingerprint to be kept
#   (with MODS=1 a mod package is on; its target names no disc, so the
#   launch need not wait for the fingerprint)
#
# Figures (this 16-core host, loaded, RelWithDebInfo), seconds:
#   before (the hash on the start-up path): first 9.80, kept 0.08
#   after: first 0.16-0.26, kept 0.07-0.09
#   MODS=1, before mods that name no disc stood without the fingerprint:
#     first 9.10, kept 0.09; after: first 0.15, kept 0.07
#
#   bench/mods/startup_big_image.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${1:-build}" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

mkdir -p "$TMP/prog/bios" "$TMP/disc"
cp "$BUILD/tarnwheel" "$TMP/prog/"
cp "$BUILD/bios/openbios.bin" "$TMP/prog/bios/"
if [ "${MODS:-0}" = 1 ]; then
  mkdir -p "$TMP/prog/mods/installed/bench-mod/1.0.0"
  printf 'format_version = 9\nid = "bench-mod"\nversion = "1.0.0"\nname = "Bench package"\n\n[[target]]\ngame_id = "*"\n\n%s\n' \
    '[[feature]]
id = "on"
name = "Feature on"
default_enabled = true' >"$TMP/prog/mods/installed/bench-mod/1.0.0/manifest.toml"
fi
cp "$BUILD/guest/demo/demo.cue" "$TMP/disc/"
cp "$BUILD/guest/demo/demo.bin" "$TMP/disc/"
python3 - "$TMP/disc/demo.bin" <<'PY'
import os, sys
size = (700 * 1024 * 1024 // 2352) * 2352
with open(sys.argv[1], "r+b") as f:
    f.seek(0, 2)
    chunk = os.urandom(1 << 20)
    while f.tell() < size:
        f.write(chunk[:min(len(chunk), size - f.tell())])
    # Written out, so that the launches do not wait for the write-back.
    f.flush()
    os.fsync(f.fileno())
PY

launch() {
  local frames=$1 t0 t1
  t0=$(date +%s.%N)
  (cd "$TMP/prog" && TARNWHEEL_FRAMES=$frames ./tarnwheel --headless --disc "$TMP/disc/demo.cue" >/dev/null 2>&1)
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}

echo "first: $(launch 1) s"
# Long enough for the hash to end and be kept.
for _ in $(seq 1 20); do
  [ -f "$TMP/prog/image_fingerprints.txt" ] && break
  launch 6000 >/dev/null
done
echo "kept:  $(launch 1) s"
