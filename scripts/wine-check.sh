#!/usr/bin/env bash
# Windows code under Wine, headless (no display, a throwaway Wine prefix, Wine's own messages
# silenced):
#   - the bridge-library binding and the Windows-only files beside it (tests/wine), against a
#     stand-in CH341DLL.DLL and a stand-in driver installer;
#   - the core, the flow and the command line cross-built with the libraries of
#     scripts/windows-build.sh core (built once into the cache), their test programs, and a
#     demo VTX run of tavrix-flash.exe whose simulated flash must hold the file byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh wine
cmake -S tests/wine -B build-wine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/wine/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-wine
scripts/windows-build.sh core

prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$prefix" "$work"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# The first start lays out the prefix, which can take a while on a busy machine.
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
ctest --test-dir build-wine --output-on-failure --timeout 600
# Wine now and then fails to start one of many test processes started at once (no output, no
# time taken): such a test is run again, up to three times in all; a test that fails in itself
# fails each time.
ctest --test-dir build-windows-core --output-on-failure --timeout 600 -j 2 --repeat until-pass:3

# The command line on the demo mode's VTX, in virtual time, without network (the catalogue's
# hosts point at a closed loopback port): the simulated VTX's flash holds the image below the
# target ID written at 0x10000.
head -c 30000 /dev/urandom >"$work/fw.bin"
(cd "$work" && TAVRIX_TEST_API_BASE=https://127.0.0.1:9 TAVRIX_TEST_RAW_BASE=https://127.0.0.1:9 \
  TAVRIX_TEST_VIRTUAL_TIME=1 timeout 300 /usr/lib/wine/wine64 "$root/build-windows-core/tavrix-flash.exe" \
  vtx --simulate --target 0x10 --file fw.bin --wait 60 --quiet)
flash="$prefix/drive_c/users/$(id -un)/AppData/Local/Tavrix Programmer/simulated/vtx_flash.bin"
cmp -n 30000 "$flash" "$work/fw.bin"
[ "$(od -An -tx1 -j 65536 -N1 "$flash" | tr -d ' ')" = 10 ] || { echo "wine-check: no target ID 0x10 at 0x10000" >&2; exit 1; }
echo "tavrix-flash.exe under Wine: the simulated VTX holds the file and target ID 0x10"
