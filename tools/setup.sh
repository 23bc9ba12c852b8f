#!/usr/bin/env bash
# Installs the build and test dependencies (Debian 12, as root). Idempotent:
# apt-get runs only when a package is missing.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config libsdl2-dev zlib1g-dev liblzma-dev libzstd-dev
      libflac-dev libtomlplusplus-dev libfmt-dev libwebp-dev libstb-dev libxxhash-dev nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
      genisoimage mame-tools xdelta3 tcc xvfb mesa-utils libgl1-mesa-dri libgl-dev libegl1 libdbus-1-dev dbus-daemon
      valgrind python3 clang libclang-rt-14-dev lld openbox x11-utils xauth xdotool)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
