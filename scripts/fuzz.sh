#!/usr/bin/env bash
# Builds the fuzzers of the catalogue readers and the archive extraction with clang (libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a bounded time, the readers
# seeded with the shipped defaults.
# FUZZ_SECONDS sets the time per fuzzer (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
seconds="${FUZZ_SECONDS:-20}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE="address;undefined" \
  -DTAVRIX_BUILD_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_vtx_header fuzz_release_listing fuzz_extract

run() {  # name, seed files...
    local name="$1"; shift
    local corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    [ "$#" -eq 0 ] || cp "$@" "$corpus/"
    local log="build-fuzz/fuzz_$name.log"
    echo "== fuzz_$name for ${seconds}s"
    # libFuzzer exits non-zero on a crash, a sanitizer report, a leak or a time-out; the input
    # that caused it is kept in build-fuzz/, out of the source tree.
    if ! build-fuzz/fuzz/"fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix=build-fuzz/ \
        -max_len=65536 -print_final_stats=1 "$corpus" >"$log" 2>&1; then
        cat "$log"
        return 1
    fi
    grep '^stat::' "$log"
}
run vtx_header data_folder/vtx_common
run release_listing data_folder/vtx_releases data_folder/monitor_releases data_folder/event_vrx_releases \
    data_folder/radio_releases
run extract fuzz/seeds/extract_file_reading_like_a_link  # a file whose bytes begin like a link target
