#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking
# Sorvel need. Installs only what is missing, so running it again is cheap.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  qtbase5-dev libcurl4-openssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests: the sample forum, its certificates, the real X server
  python3 openssl ca-certificates
  xvfb xdotool x11-utils x11-xserver-utils x11-apps imagemagick fonts-noto-cjk
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # benchmarks
  nginx-light curl
  # packaging
  dpkg-dev desktop-file-utils file libx11-6
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
