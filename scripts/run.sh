#!/usr/bin/env bash
# Builds the programmer and starts it. Extra arguments go to the program (e.g. --simulate).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tavrix_programmer
# The program works in the current directory's "resource" folder; keep it out of the sources.
mkdir -p run
cd run
exec ../build/tavrix_programmer "$@"
