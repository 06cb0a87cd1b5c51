#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, only when some are
# missing, without asking anything (fresh Debian 12 machines, CI). With the argument "wine" it
# also installs what the Windows check needs (scripts/wine-check.sh): the MinGW-w64 cross
# compiler and Wine; with "windows", what the Windows program's build and check need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libarchive-dev libtsl-ordered-map-dev libsimdjson-dev
  libusb-1.0-0-dev libserialport-dev libudev-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  lrzsz openssl python3 xvfb libcpp-httplib-dev
)
for group in "$@"; do
  case "$group" in
    wine) packages+=(g++-mingw-w64-x86-64 wine64) ;;
    # The Windows program and its check (scripts/windows-build.sh, scripts/windows-check.sh):
    # Debian's source packages unpacked, the installer, and a virtual display looked at.
    windows) packages+=(g++-mingw-w64-x86-64 wine64 dpkg-dev nsis zip xdotool imagemagick tesseract-ocr) ;;
    *) echo "install-deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
