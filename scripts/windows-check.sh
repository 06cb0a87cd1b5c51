#!/usr/bin/env bash
# Proves the Windows program under Wine, headless: a virtual display, a throwaway Wine prefix and
# a network namespace of its own (no network: the catalogue fetch fails at once, as offline).
#   - the installer, silently, for the current user: the program, the Start menu entry, the
#     uninstall entry;
#   - the installed program in demo mode, started as the Start menu starts it: its window's
#     title, its four tabs and the radio tab's port choice, as the window lists them and as
#     screenshots (kept in build-windows/check/) show them;
#   - a VTX, a monitor and an Event VRX run from a local file, driven through the window: in
#     demo mode, then a VTX run without --simulate through a stand-in CH341DLL.DLL with a
#     simulated VTX behind it; the flash each leaves holds the firmware;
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
# The window lists its controls here (its test hook): where each is on the screen, whether it
# takes a click, what it reads. The check clicks and reads by it; OCR only shows that the window
# draws what the user reads.
controls=$out/controls.txt
export TAVRIX_TEST_CONTROLS="Z:${controls//\//\\}"

users=$prefix/drive_c/users/$(id -un)
local_app_data=$users/AppData/Local
installed="$local_app_data/Programs/Tavrix Programmer"
work="$local_app_data/Tavrix Programmer"

# Waits up to $1 seconds for a command to succeed (by the clock: a try may itself take seconds).
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# The installer, silently, for the current user.
$wine "$root/dist/TavrixProgrammer-$version-setup.exe" /S /CurrentUser
check "the installer puts the program and its launcher into the user's programs folder" \
  test -f "$installed/tavrix_programmer.exe" -a -f "$installed/Tavrix Programmer.exe" \
  -a -f "$installed/platforms/qwindows.dll" -a -f "$installed/data_folder/driver/README.txt"
check "the Start menu entry" \
  test -f "$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tavrix Programmer.lnk"
check "the uninstall entry" bash -c "'$wine' reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TavrixProgrammer' /v UninstallString >/dev/null 2>&1"

# A control's line in the list of the window's controls: its name, and for a tab its label. The
# fields, separated by tabs: name, x, y, width, height (on the screen), enabled, shown, text.
control_line() { # name, label
  awk -F'\t' -v name="$1" -v label="${2-}" '$1 == name && (name != "tab" || $8 == label)' "$controls" 2>/dev/null
}
# Whether a control takes a click: shown and enabled, and reading the text given (any text
# without one).
ready() { # name, text
  control_line "$1" "${2-}" | awk -F'\t' -v text="${2-}" '$6 == 1 && $7 == 1 && (text == "" || $8 == text) { found = 1 }
    END { exit !found }'
}
reads() { # name, text: the control reads the text and is shown
  control_line "$1" "$2" | awk -F'\t' -v text="$2" '$7 == 1 && $8 == text { found = 1 } END { exit !found }'
}
click() { # name, text: a click in the control's middle
  local at
  at=$(control_line "$1" "${2-}" | awk -F'\t' '{ print $2 + int($4 / 2), $3 + int($5 / 2); exit }')
  [ -n "$at" ] || return 1
  xdotool mousemove "${at% *}" "${at#* }" click 1
}
# Clicks a control once it takes a click, then waits for what the click brings about; clicks
# again, while the control still takes it, where that never comes. Says what the control was
# where it fails.
click_until() { # name, text (as for ready), seconds to try for, then the command that tells the click worked
  local name=$1 text=$2 end=$((SECONDS + $3))
  shift 3
  while wait_for $((end - SECONDS)) ready "$name" "$text"; do
    click "$name" "$text"
    wait_for 30 "$@" && return 0
    [ "$SECONDS" -lt "$end" ] || break
    echo "\"$name\" clicked, nothing came of it yet; once more"
  done
  echo "\"$name\" ${text:+(\"$text\") }as the window lists it: $(control_line "$name" "$text" | tr '\t' ' ')"
  return 1
}

# The program in demo mode, started by the launcher in the user's working folder.
window() { xdotool search --onlyvisible --name "^Tavrix Programmer V" 2>/dev/null | head -n 1; }
window_open() { [ -n "$(window)" ]; }
start_program() { # arguments
  rm -f "$controls"  # a list a program left behind is not the new window's
  $wine "$installed/Tavrix Programmer.exe" "$@"
}
start_program --simulate
check "the window opens" wait_for 180 window_open
wid=$(window)
check "the window's title" test "$(xdotool getwindowname "$wid" 2>/dev/null)" = "Tavrix Programmer V$version"
# The tabs take clicks once the catalogue's fetch has failed (its "Downloading" window gone).
check "the window lists its tabs, ready" wait_for 120 ready tab VTX
for tab in VTX Monitor "Event VRX" Radio; do
  check "the tab \"$tab\" in the window's list" ready tab "$tab"
done

# What a screenshot of the window shows, read by OCR in three renderings: enlarged 3 times; 4
# times through a median filter, which removes the dotted frame round a focused tab or button that
# hides its word from the first; 3 times with the darker greys stretched to white, for dark text
# on a coloured button. Prints the words read.
read_screen() { # name of the screenshot
  import -window "$wid" "$out/$1.png"
  local i=0 scale options
  for variant in "3" "4 -statistic median 9x9" "3 -level 0%,40%"; do
    i=$((i + 1)) scale=${variant%% *} options=${variant#"$scale"}
    # shellcheck disable=SC2086 # the options are words
    /usr/bin/convert "$out/$1.png" -resize $((scale * 100))% -colorspace Gray $options "$out/$1-$i.png"
    tesseract "$out/$1-$i.png" - --psm 11 tsv 2>/dev/null | awk -F'\t' 'NR > 1 && $12 != "" { print $12 }'
  done | tr '\n' ' '
}
# Whether a screenshot shows each word (extended regular expressions); what the OCR read stays in
# $screen_text and in a file beside the screenshot. The window may not have painted yet: the
# caller waits for it.
screen_text=""
screen_shows() { # name of the screenshot, then the words
  local name=$1 word
  shift
  screen_text=$(read_screen "$name")
  echo "$screen_text" >"$out/$name.txt"
  for word; do grep -Eq "$word" <<<"$screen_text" || return 1; done
}
# The OCR reads the T of "VTX" in the Windows style's small font as an I at times.
tab_words=("V[TI]X" Monitor "Event ?VRX" Radio)
wait_for 60 screen_shows window "${tab_words[@]}" || true
for tab in "${tab_words[@]}"; do
  check "the tab \"$tab\" on the screenshot" grep -Eq "$tab" <<<"$screen_text"
done

tab() { # the tab's label
  check "the tab \"$1\" clicked" click_until tab "$1" 120 reads tabs "$1"
}

tab Radio
check "the Radio tab offers its ports, found by description" \
  wait_for 30 reads control_port "Found by description"
check "the Radio tab's port choice on the screenshot" wait_for 60 screen_shows radio description

# Runs from local files through the window: the tab, the firmware picked in the file dialog, the
# Flash button, then the flash files the run leaves compared with the images.
# The firmware files: a VTX image, a monitor container (three images behind their sizes) and an
# Event VRX container (the first region's length in eight digits, then both regions).
python3 - "$work" <<'PY'
import struct, sys
def image(n, seed):
    return bytes((i * 31 + seed + (i >> 8)) % 251 for i in range(n))
folder = sys.argv[1]
open(folder + "/vtx_check.bin", "wb").write(image(3 * 256, 2))
m = [image(300, 1), image(700, 2), image(200, 3)]
open(folder + "/monitor_check.bin", "wb").write(b"\xa5\x5a" + b"".join(struct.pack("<I", len(i)) for i in m) + b"".join(m))
open(folder + "/event_vrx_check.bin", "wb").write(b"00003000" + image(3000, 5) + image(900, 6))
PY
vtx_ids=$(sed -n 's/^#define VTX_ID \(0x[0-9a-fA-F]*\)/\1/p' "$root/data_folder/vtx_common" | tr '\n' ' ')
# Whether the flash files hold what the firmware file brings, each chip from address 0 (the VTX's
# with a target's ID at 0x10000 and the rest erased; the monitor keeps its settings in its
# FPGA chip's flash). Arguments: the device, the firmware file, the folder of the flash files
# and their prefix.
written() {
  python3 - "$@" "$vtx_ids" <<'PY' 2>/dev/null
import struct, sys
device, firmware, folder, prefix, ids = sys.argv[1:6]
fw = open(firmware, "rb").read()
def holds(name, image, id_at=None):
    flash = bytearray(open(folder + "/" + prefix + name + "_flash.bin", "rb").read())
    if flash[:len(image)] != image:
        return False
    if id_at is None:
        return True
    if flash[id_at] not in [int(i, 16) for i in ids.split()]:
        return False
    flash[id_at] = 0xFF
    return flash[len(image):].count(0xFF) == len(flash) - len(image)
if device == "VTX":
    ok = holds("vtx", fw, 0x10000)
elif device == "Monitor":
    sizes = struct.unpack("<3I", fw[2:14])
    at, images = 14, []
    for n in sizes:
        images.append(fw[at:at + n])
        at += n
    ok = all(holds("monitor_" + chip, i) for chip, i in zip(["7314", "fpga", "2947"], images))
else:
    first = int(fw[:8])
    ok = holds("event_vrx_7314", fw[8:8 + first]) and holds("event_vrx_fpga", fw[8 + first:])
sys.exit(0 if ok else 1)
PY
}
dialog() { xdotool search --onlyvisible --name "^select a firmware" 2>/dev/null | head -n 1; }
dialog_open() { [ -n "$(dialog)" ]; }
dialog_closed() { [ -z "$(dialog)" ]; }
device_run() { # what runs, the tab, the firmware file, the folder of the flash files, their prefix
  local firmware=$3
  tab "$2"
  check "$1: \"Load Local Firmware\" clicked, the file dialog opens" click_until local_firmware "" 60 dialog_open
  timeout 10 xdotool windowfocus "$(dialog)" 2>/dev/null || true
  # Its name only: the dialog opens in the working folder, where the firmware files are (Wine's
  # dialog does not take every typed path).
  xdotool type --delay 20 "${firmware##*/}"
  xdotool key Return
  check "$1: the file dialog takes the firmware" wait_for 30 dialog_closed
  runs_started=$(run_lines "Flash run start")
  check "$1: \"Flash $2\" clicked, the run starts" click_until flash_button "Flash $2" 120 run_started
  check "$1: the flash holds the firmware" wait_for 240 written "$2" "$firmware" "$4" "$5"
  import -window root "$out/${1// /_}.png"
  if [ "$2" = VTX ]; then
    rows_ended=$(run_lines "outcome: cancelled")
    check "$1: the row ended with \"Cancel\"" cancel_row
  fi
}
run_lines() { cat "$work"/*.log 2>/dev/null | grep -c "$1" || true; }
run_started() { [ "$(run_lines "Flash run start")" -gt "$runs_started" ]; }
# The VTX's row goes on, with the next VTX, until Cancel, which is refused while a VTX is being
# written (the button then reads "Flash VTX", disabled): it is clicked between two VTXs (the last
# one's outcome on the status line), again where it was refused, until the session log has the
# row's end.
between_vtxs() {
  ready flash_button Cancel &&
    control_line status | awk -F'\t' '$7 == 1 && $8 ~ /^(Firmware updated|Nothing was written)/ { found = 1 }
      END { exit !found }'
}
cancel_row() {
  local end=$((SECONDS + 180))
  until row_cancelled; do
    wait_for $((end - SECONDS)) between_vtxs || break
    click flash_button Cancel
    wait_for 10 row_cancelled || echo "\"Cancel\" clicked, the row goes on; once more"
  done
  row_cancelled || {
    echo "the flash button and the status as the window lists them:"
    control_line flash_button
    control_line status
    return 1
  }
}
row_cancelled() { [ "$(run_lines "outcome: cancelled")" -gt "$rows_ended" ]; }
device_run "demo VTX run" VTX "$work/vtx_check.bin" "$work/simulated" ""
device_run "demo monitor run" Monitor "$work/monitor_check.bin" "$work/simulated" ""
device_run "demo Event VRX run" "Event VRX" "$work/event_vrx_check.bin" "$work/simulated" ""

check "the session log under %LOCALAPPDATA%" \
  bash -c "grep -Eqs 'Program start: .*demo mode on simulated devices' \"$work\"/*.log"
check "the resource folder in the user's working folder" test -d "$work/resource"

# A second start is refused while the first runs.
second_rc=0
second=$(cd "$prefix" && $wine "$installed/tavrix_programmer.exe" --simulate 2>/dev/null) || second_rc=$?
check "a second start ends with 1" test "$second_rc" -eq 1
check "a second start says why" grep -q "Tavrix Programmer is already running." <<<"$second"

# The window closed as its close button closes it (WM_CLOSE): the program ends, the demo's
# devices unplugged and their flash saved. A crash as it ends leaves Wine's crash window up, said
# as such.
program_gone() { ! pgrep -f 'tavrix_programmer\.exe' >/dev/null; }
crash_window() { xdotool search --onlyvisible --name "^Program Error$" >/dev/null 2>&1; }
close_program() {
  "$wine" taskkill /IM tavrix_programmer.exe >/dev/null 2>&1 || true
  if wait_for 60 program_gone; then
    check "the program ends when its window is closed" true
    check "the session log says the program ended" bash -c "tail -n 1 \"$work\"/*.log | grep -q 'Program end'"
  else
    crash_window && echo "the program crashed as it ended (Wine's crash window is up)"
    check "the program ends when its window is closed" false
    pkill -9 -f 'winedbg|tavrix_programmer\.exe' || true
    wait_for 30 program_gone || true
  fi
}
close_program

# Without --simulate, beside a stand-in CH341DLL.DLL with a simulated VTX behind it: the program
# loads it, finds the bridge and runs a VTX update through it.
cp "$root/build-windows/sim/CH341DLL.dll" "$installed/CH341DLL.DLL"
start_program
check "the window opens without --simulate" wait_for 180 window_open
wid=$(window)
check "the window lists its tabs, ready" wait_for 120 ready tab VTX
device_run "stand-in bridge VTX run" VTX "$work/vtx_check.bin" "$work" "standin_"
close_program

# The uninstaller: the program goes, the user's folder stays.
$wine "$installed/uninstall.exe" /S /CurrentUser
check "the uninstaller removes the program" wait_for 60 test ! -e "$installed/tavrix_programmer.exe"
check "the uninstaller leaves the user's working folder and log" \
  bash -c "ls \"$work\"/*.log >/dev/null 2>&1 && test -d \"$work/resource\""
check "the uninstaller leaves the CH341DLL.DLL put beside the program" test -f "$installed/CH341DLL.DLL"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
