#!/usr/bin/env bash
# Cross-builds the Windows bridge-library binding (and the Windows-only files beside it) with
# MinGW-w64 and runs its tests under Wine, against a stand-in CH341DLL.DLL and a stand-in driver
# installer. Headless: no display, a throwaway Wine prefix, Wine's own messages silenced.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh wine
cmake -S tests/wine -B build-wine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/wine/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-wine

prefix=$(mktemp -d)
trap 'WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# The first start lays out the prefix, which can take a while on a busy machine.
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
ctest --test-dir build-wine --output-on-failure --timeout 600
