#!/usr/bin/env bash
# Builds the benchmarks and runs each; every one prints its own table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
benchmarks=(bridge_round_trips bridges_at_once idle_probe_cpu cli_cost window_cost window_start catalogue_parse esp_flash_bench xmodem_bench)
cmake --build build --target "${benchmarks[@]}"
for b in "${benchmarks[@]}"; do
    echo "== $b"
    build/bench/"$b"
done
