#!/usr/bin/env bash
# Builds the .deb, unpacks it into a scratch root and starts the installed program offscreen in
# an empty folder, with a state folder of its own (so that a programmer the user runs meanwhile
# does not turn it away): it must release its resource folder from the installed data folder.
# Then the installed command line: its help, and a catalogue listing on simulated devices, with
# no display and no GUI library loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tavrix_programmer tavrix_flash
(cd build && cpack -G DEB >/dev/null)
deb=$(ls -t build/tavrix-programmer_*.deb | head -n 1)
echo "Package: $deb"
dpkg-deb -f "$deb" Depends

scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
mkdir "$scratch/work"
cd "$scratch/work"
XDG_STATE_HOME="$scratch/state" QT_QPA_PLATFORM=offscreen "$scratch/root/usr/bin/tavrix_programmer" >"$scratch/out.txt" 2>&1 &
pid=$!
expected=$(cd "$scratch/root/usr/share/tavrix-programmer/data_folder" && find . -type f | sort)
actual=""
# The release runs before any thread starts; later the pre-fetch replaces some files, so the
# copy is compared as soon as it is complete.
for _ in $(seq 1 200); do
  actual=$(cd resource 2>/dev/null && find . -type f | sort || true)
  [ "$expected" = "$actual" ] && break
  sleep 0.05
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ "$expected" != "$actual" ]; then
  echo "The installed program did not release its resource folder:"
  diff <(echo "$expected") <(echo "$actual") || true
  cat "$scratch/out.txt"
  exit 1
fi
echo "Installed program released $(echo "$actual" | wc -l) resource files."

flash="$scratch/root/usr/bin/tavrix-flash"
if ldd "$flash" | grep -Ei 'libQt|libX11|libxcb|libwayland|libGL'; then
  echo "The installed tavrix-flash loads a GUI library."
  exit 1
fi
env -u DISPLAY -u WAYLAND_DISPLAY "$flash" --help >/dev/null
# A fresh state and data folder: the window started above holds the lock of its own.
env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$scratch/flash-state" XDG_DATA_HOME="$scratch/flash-data" \
  XDG_CACHE_HOME="$scratch/flash-cache" "$flash" list --simulate >"$scratch/list.txt" 2>"$scratch/list-err.txt" || {
  echo "tavrix-flash list --simulate failed:"; cat "$scratch/list.txt" "$scratch/list-err.txt"; exit 1; }
grep -q "VTX targets" "$scratch/list.txt" || { echo "tavrix-flash list printed no targets:"; cat "$scratch/list.txt"; exit 1; }
echo "Installed tavrix-flash runs without a display: --help and list --simulate."
