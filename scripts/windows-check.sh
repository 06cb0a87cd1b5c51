#!/usr/bin/env bash
# Proves the Windows program under Wine, headless: a virtual display, a throwaway Wine prefix and
# a network namespace of its own (no network: the catalogue fetch fails at once, as offline).
#   - the installer, silently, for the current user: the program, the Start menu entry, the
#     uninstall entry;
#   - the installed program in demo mode, started as the Start menu starts it: its window's
#     title, its four tabs and the radio tab's note, read from screenshots kept in
#     build-windows/check/;
#   - a VTX run from a local file, driven through the window: in demo mode, then without
#     --simulate through a stand-in CH341DLL.DLL with a simulated VTX behind it; the flash each
#     leaves holds the firmware;
#   - the session log under %LOCALAPPDATA%, and a second start refused;
#   - the uninstaller: the program goes, the user's working folder and log stay.
# It builds the program with scripts/windows-build.sh, but only where the Windows Qt is in the
# cache already: without it it says so and passes (the libraries take long to build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -n 's/^project(tavrix_programmer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=$root/build-windows/check

if [ "${1:-}" != --isolated ]; then
  rc=0
  scripts/windows-build.sh cached || rc=$?
  [ $rc -eq 3 ] && exit 0
  [ $rc -ne 0 ] && exit $rc
  nice -n 10 cmake --build build-windows --target standin_ch341dll_vtx >/dev/null
  rm -rf "$out"
  mkdir -p "$out"
  exec unshare --net "$0" --isolated
fi

ip link set lo up
checks=0 failures=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

prefix=$(mktemp -d)
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
wine=/usr/lib/wine/wine64
cleanup() {
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$prefix" "$display_file"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$display_file")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The first start lays out the prefix, which can take a while on a busy machine.
$wine wineboot --init >/dev/null 2>&1

users=$prefix/drive_c/users/$(id -un)
local_app_data=$users/AppData/Local
installed=$local_app_data/Programs/Tavrix Programmer
work=$local_app_data/Tavrix Programmer

# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}

# The installer, silently, for the current user.
$wine "$root/dist/TavrixProgrammer-$version-setup.exe" /S /CurrentUser
check "the installer puts the program and its launcher into the user's programs folder" \
  test -f "$installed/tavrix_programmer.exe" -a -f "$installed/Tavrix Programmer.exe" \
  -a -f "$installed/platforms/qwindows.dll" -a -f "$installed/data_folder/driver/README.txt"
check "the Start menu entry" \
  test -f "$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tavrix Programmer.lnk"
check "the uninstall entry" bash -c "'$wine' reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TavrixProgrammer' /v UninstallString >/dev/null 2>&1"

# The program in demo mode, started by the launcher in the user's working folder.
window() { xdotool search --onlyvisible --name "^Tavrix Programmer V" 2>/dev/null | head -n 1; }
window_open() { [ -n "$(window)" ]; }
$wine "$installed/Tavrix Programmer.exe" --simulate
check "the window opens" wait_for 180 window_open
wid=$(window)
check "the window's title" test "$(xdotool getwindowname "$wid" 2>/dev/null)" = "Tavrix Programmer V$version"

# What the window shows, read by OCR from its screenshot enlarged (sparse text: tabs, buttons).
read_screen() { # name of the screenshot
  import -window "$wid" "$out/$1.png"
  /usr/bin/convert "$out/$1.png" -resize 300% -colorspace Gray "$out/$1-large.png"
  tesseract "$out/$1-large.png" - --psm 11 2>/dev/null | tr -s ' \n' ' '
}
sleep 5 # the first paint, and the "Downloading" window gone on its failed fetch
text=$(read_screen window)
for tab in VTX Monitor "Event VRX" Radio; do
  check "the tab \"$tab\" on the screenshot" grep -q "$tab" <<<"$text"
done
echo "$text" >"$out/window.txt"

# Clicks on a word that the window shows, found by OCR (the topmost where it shows twice, as
# "VTX" on its tab and on the Flash button): the tabs and buttons are wherever the Windows style
# and its fonts put them.
click_text() { # word
  local at
  import -window "$wid" "$out/click.png"
  /usr/bin/convert "$out/click.png" -resize 300% -colorspace Gray "$out/click-large.png"
  at=$(tesseract "$out/click-large.png" - --psm 11 tsv 2>/dev/null |
    awk -F'\t' -v word="$1" '$12 == word && (top == "" || $8 < top) { top = $8; x = $7 + $9 / 2; y = $8 + $10 / 2 }
      END { if (top != "") printf "%d %d", x / 3, y / 3 }')
  [ -n "$at" ] || return 1
  xdotool mousemove --window "$wid" ${at% *} ${at#* } click 1
  sleep 1
}
tab() { check "the tab \"$1\" found and clicked" click_text "$1"; }

tab Radio
text=$(read_screen radio)
echo "$text" >"$out/radio.txt"
check "the Radio tab says that the demo cannot simulate the radio" grep -q "cannot be simulated on Windows" <<<"$text"

# A VTX run from a local file through the window: the firmware picked in the file dialog, the
# Flash button, then the flash file the run leaves compared with the image and the target's ID.
firmware=$work/vtx_check.bin
python3 -c '
import sys
open(sys.argv[1], "wb").write(bytes((i * 31 + 2 + (i >> 8)) % 251 for i in range(3 * 256)))' "$firmware"
vtx_ids=$(sed -n 's/^#define VTX_ID \(0x[0-9a-fA-F]*\)/\1/p' "$root/data_folder/vtx_common" | tr '\n' ' ')
written() { # flash file: the image from address 0, a target's ID at 0x10000, the rest erased
  python3 -c '
import sys
flash, image, ids = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), sys.argv[3].split()
id_at = 0x10000
rest = flash[len(image):id_at] + flash[id_at + 1:]
ok = flash[:len(image)] == image and flash[id_at] in [int(i, 16) for i in ids] and rest.count(0xFF) == len(rest)
sys.exit(0 if ok else 1)' "$1" "$firmware" "$vtx_ids" 2>/dev/null
}
dialog() { xdotool search --onlyvisible --name "^select a firmware" 2>/dev/null | head -n 1; }
dialog_open() { [ -n "$(dialog)" ]; }
dialog_closed() { [ -z "$(dialog)" ]; }
vtx_run() { # what runs, the flash file it leaves
  tab VTX
  check "$1: \"Load Local Firmware\" found and clicked" click_text Load
  check "$1: the file dialog opens" wait_for 30 dialog_open
  timeout 10 xdotool windowfocus "$(dialog)" 2>/dev/null || true
  xdotool type --delay 20 "Z:${firmware//\//\\}"
  xdotool key Return
  check "$1: the file dialog takes the firmware" wait_for 30 dialog_closed
  check "$1: \"Flash VTX\" found and clicked" click_text Flash
  check "$1: the VTX holds the firmware and a target's ID" wait_for 240 written "$2"
  import -window root "$out/${1// /_}.png"
}
vtx_run "demo VTX run" "$work/simulated/vtx_flash.bin"

check "the session log under %LOCALAPPDATA%" \
  bash -c "grep -qs 'Program start, demo mode on simulated devices' \"$work\"/*.log"
check "the resource folder in the user's working folder" test -d "$work/resource"

# A second start is refused while the first runs.
second_rc=0
second=$(cd "$prefix" && $wine "$installed/tavrix_programmer.exe" --simulate 2>/dev/null) || second_rc=$?
check "a second start ends with 1" test "$second_rc" -eq 1
check "a second start says why" grep -q "Tavrix Programmer is already running." <<<"$second"

# The window closed, the demo's devices are unplugged and their flash saved.
xdotool windowclose "$wid" 2>/dev/null || true
wait_for 30 bash -c '! xdotool search --onlyvisible --name "^Tavrix Programmer V" >/dev/null' || true

# Without --simulate, beside a stand-in CH341DLL.DLL with a simulated VTX behind it: the program
# loads it, finds the bridge and runs a VTX update through it.
cp "$root/build-windows/sim/CH341DLL.dll" "$installed/CH341DLL.DLL"
$wine "$installed/Tavrix Programmer.exe"
check "the window opens without --simulate" wait_for 180 window_open
wid=$(window)
sleep 5
vtx_run "stand-in bridge VTX run" "$work/standin_vtx_flash.bin"
xdotool windowclose "$wid" 2>/dev/null || true
wait_for 30 bash -c '! xdotool search --onlyvisible --name "^Tavrix Programmer V" >/dev/null' || true
check "the session log says the program ended" bash -c "grep -qs 'Program end' \"$work\"/*.log"

# The uninstaller: the program goes, the user's folder stays.
$wine "$installed/uninstall.exe" /S /CurrentUser
check "the uninstaller removes the program" wait_for 60 test ! -e "$installed/tavrix_programmer.exe"
check "the uninstaller leaves the user's working folder and log" \
  bash -c "ls \"$work\"/*.log >/dev/null 2>&1 && test -d \"$work/resource\""
check "the uninstaller leaves the CH341DLL.DLL put beside the program" test -f "$installed/CH341DLL.DLL"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
