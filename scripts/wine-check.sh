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
# time taken), and once left one waiting forever with no CPU used (both its threads in waits on
# the Wine server; not seen again in three runs): such a test is run again, up to three times in
# all; a test that fails in itself fails each time. The longest test takes about 75 s here, so a
# stuck one is given up after 300 s.
ctest --test-dir build-windows-core --output-on-failure --timeout 300 -j 2 --repeat until-pass:3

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

# A radio archive of random images, and the check that a module's flash holds its images.
radio=$work/radio
mkdir -p "$radio/zip/elrs_tx" "$radio/zip/elrs_backpack"
for module in elrs_tx elrs_backpack; do
  for image in bootloader partitions boot_app0 firmware; do
    head -c $((1000 + RANDOM % 3000)) /dev/urandom >"$radio/zip/$module/$image.bin"
  done
done
head -c 5000 /dev/urandom >"$radio/zip/tavrix_radio_stm32.bin"
(cd "$radio/zip" && zip -qrD ../radio.zip .)
check_module() { # the archive's folder, the module's flash file, its bootloader's address
  local image at
  for image in bootloader:$3 partitions:32768 boot_app0:57344 firmware:65536; do
    at=${image#*:} image=${image%%:*}
    cmp -n "$(stat -c %s "$radio/zip/$1/$image.bin")" "$radio/zip/$1/$image.bin" "$2" 0 "$at"
  done
}
# The ESP32's images from 0x1000, the ESP32-C3's from 0.
check_radio() { # the ESP32's flash, the ESP32-C3's, the STM32's image
  check_module elrs_tx "$1" 4096
  check_module elrs_backpack "$2" 0
  cmp -n 5000 "$radio/zip/tavrix_radio_stm32.bin" "$3"
}

# The demo mode's radio, on in-process serial lines, in virtual time. Its progress goes into a
# file as plain lines (no console to redraw a line in).
(cd "$work" && TAVRIX_TEST_API_BASE=https://127.0.0.1:9 TAVRIX_TEST_RAW_BASE=https://127.0.0.1:9 \
  TAVRIX_TEST_VIRTUAL_TIME=1 timeout 300 /usr/lib/wine/wine64 "$root/build-windows-core/tavrix-flash.exe" \
  radio --simulate --file radio/radio.zip --wait 60 2>"$radio/progress.txt" >/dev/null)
# (Windows ends each line with CR LF: the redraw is told by its erase sequence.)
grep -q "STM32 (3 of 3): Writing" "$radio/progress.txt" && ! grep -q $'\e\\[K' "$radio/progress.txt" ||
  { echo "wine-check: the radio's progress is not in plain lines" >&2; cat "$radio/progress.txt" >&2; exit 1; }
simulated="$prefix/drive_c/users/$(id -un)/AppData/Local/Tavrix Programmer/simulated"
check_radio "$simulated/radio_elrs_tx_flash.bin" "$simulated/radio_elrs_backpack_flash.bin" "$simulated/radio_stm32_flash.bin"
echo "tavrix-flash.exe under Wine: the demo mode's radio holds the archive's images"

# The radio through the Win32 serial port code: the simulated radio on pseudo-terminals, its
# ports linked into the prefix as COM7 (the STM32's) and COM8 (the CH340's to the ESP modules),
# each link renewed as the radio prints a port's new terminal (the STM32 restarts into its
# programming mode; the CH340 is routed to the other module). SetupAPI lists no such link, so
# the ports are named.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tavrix_sim_radio >/dev/null
mkfifo "$radio/ports"
# A Wine process that opens a terminal makes it its controlling terminal; its hang-up (the
# STM32's restart) then makes the Wine server list its objects on its output: a server of our
# own, whose output goes nowhere.
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p10 >/dev/null 2>&1
(cd "$radio" && exec "$root/build/tools/tavrix_sim_radio" --image stm32.bin --esp-flash flash_) >"$radio/ports" &
sim=$!
relink() { # port name, terminal
  ln -sfn "$2" "$prefix/dosdevices/$1.new" && mv -T "$prefix/dosdevices/$1.new" "$prefix/dosdevices/$1"
}
while read -r terminal description; do
  echo "simulated radio: $terminal $description" >>"$radio/log"
  case "$description" in
    *STMicroelectronics*) relink com7 "$terminal" ;;
    *CH340*) relink com8 "$terminal" ;;
  esac
done <"$radio/ports" &
t=$SECONDS
(cd "$work" && timeout 300 /usr/lib/wine/wine64 "$root/build-windows-core/tavrix-flash.exe" \
  radio --file radio/radio.zip --control-port COM7 --esp-port COM8 --wait 60) ||
  { echo "wine-check: the radio's update through COM7 and COM8 failed" >&2; cat "$radio/log" >&2; kill "$sim"; exit 1; }
kill "$sim" && wait "$sim" || true
check_radio "$radio/flash_esp32.bin" "$radio/flash_esp32c3.bin" "$radio/stm32.bin"
echo "tavrix-flash.exe under Wine: the radio on COM7 and COM8 holds the archive's images ($((SECONDS - t)) s)"
