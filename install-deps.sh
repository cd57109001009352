#!/usr/bin/env bash
# Installs the Debian 12 packages that Sorvel needs, in sets by purpose:
#
#   ./install-deps.sh [run]   building and running the program, and the sample
#                             forum that ./try-sample-forum starts
#   ./install-deps.sh test    that, and what tests/run adds
#   ./install-deps.sh bench   that, and what bench/run adds
#
# Installs only what is missing, so running it again is cheap; when something
# is missing and this is not root, it asks sudo. Nothing it installs starts, or
# stays enabled as, a system service: a package that would start one (nginx,
# for the benchmarks) is installed under a policy-rc.d that denies every start,
# and the services of the packages it newly installs are disabled afterwards.
set -euo pipefail

run=(
  build-essential cmake pkg-config # build-essential brings dpkg-dev, which cpack uses
  file                             # cpack's Debian generator stops without it
  qtbase5-dev libcurl4-openssl-dev libicu-dev
  libssl-dev      # the HTTP client asks curl's OpenSSL connections what they hold
  librsvg2-bin    # rsvg-convert renders the window icon from desktop/sorvel.svg at build time
  ca-certificates # https pictures are checked against the system's authorities
  python3         # the sample forum
  # The window's Chinese texts (its button 开始, the names typed in): a font
  # with every ideograph the name check accepts, and a small one (1.6 MB),
  # for desktops installed in English have none.
  fonts-wqy-microhei
)
test=(
  libgtest-dev libgmock-dev
  openssl                   # the test forum's certificates
  python3-h2                # the test forum's HTTP/2 port
  zlib1g-dev                # the compressed pictures a hostile server sends
  locales                   # localedef and the sources of a GB18030 locale
  xvfb xdotool x11-xserver-utils libx11-6 # the real X server, its dpi, the clicks, the pixels
  weston qtwayland5         # the window under a headless Wayland compositor
  clang libclang-rt-14-dev  # sanitizers and fuzzing
  fonts-dejavu-core         # the fonts of an English desktop, which the font test holds against
  desktop-file-utils xdg-user-dirs # the package check
  lintian appstream groff-base man-db     # its Debian policy, metainfo and manual page checks
)
bench=(
  libbenchmark-dev
  nginx # run by bench/run with its own configuration only
  curl
  xvfb xdotool x11-xserver-utils libx11-6 # the program's window on a real X server
)

usage() {
  echo "usage: $0 [run|test|bench]..." >&2
  exit 2
}

packages=("${run[@]}")
for set in "$@"; do
  case $set in
    run) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) usage ;;
  esac
done

missing=()
for name in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -qx installed; then
    missing+=("$name")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((EUID != 0)); then
  echo "Installing through sudo: ${missing[*]}" >&2
  exec sudo "$(realpath "$0")" "$@"
fi
echo "Installing: ${missing[*]}" >&2

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# The packages this run brings in that were not there before (upgrades aside).
new=$(apt-get install -s --no-install-recommends "${missing[@]}" | sed -n 's/^Inst \([^ ]*\) (.*/\1/p')

# Debian's maintainer scripts start services through invoke-rc.d and
# deb-systemd-invoke, and both ask /usr/sbin/policy-rc.d first; 101 means
# "not allowed". A policy-rc.d that was there already is put back as it was.
policy=/usr/sbin/policy-rc.d
saved=
ours=
restore_policy() {
  if [[ -n $ours ]]; then
    rm -f "$policy"
    ours=
  fi
  if [[ -n $saved ]]; then
    mv -f "$saved" "$policy"
    saved=
  fi
}
trap restore_policy EXIT
trap 'exit 130' INT TERM HUP
if [[ -e $policy || -L $policy ]]; then
  saved=$(mktemp "$policy.sorvel-saved.XXXXXX")
  mv -f "$policy" "$saved"
fi
ours=yes
printf '#!/bin/sh\n# install-deps.sh of Sorvel, while it installs: start no service.\nexit 101\n' >"$policy"
chmod 755 "$policy"
# Waits for another apt-get, or a desktop's automatic updates, to finish first.
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
restore_policy

# Installing a package also enables its services for the next boot; undo that
# for every package this run brought in, so that none starts later either.
for package in $new; do
  while read -r path; do
    case $path in
      /lib/systemd/system/*@.* | /usr/lib/systemd/system/*@.*) ;;
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
        /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | \
        /usr/lib/systemd/system/*.timer)
        if command -v systemctl >/dev/null; then
          echo "Disabling the service ${path##*/} of $package" >&2
          systemctl --root=/ --quiet disable "${path##*/}" </dev/null
        fi
        ;;
      /etc/init.d/*)
        echo "Disabling the init script ${path##*/} of $package" >&2
        update-rc.d "${path##*/}" disable </dev/null
        ;;
    esac
  done < <(dpkg-query -L "$package" 2>/dev/null)
done
