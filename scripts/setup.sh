#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, then
# configures and builds the project into build/ (or $KESMO_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake pkg-config git
  libeigen3-dev libspectra-dev libboost-dev libfftw3-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  supercollider-server supercollider-dev supercollider-language jackd2 sox
  python3 python3-numpy python3-scipy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -q
  # Without --no-install-recommends apt pulls in desktop daemons.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build="${KESMO_BUILD_DIR:-$here/build}"
mkdir -p "$build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" > "$build/configure.log" 2>&1 || {
  cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
