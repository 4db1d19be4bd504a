#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on the harnesses and the library) and runs each
# for a bounded time from its committed seed corpus. Any crash, sanitizer
# report, failed check, or single input running longer than the timeout
# fails the step; the input is left under build-ci-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-fuzz
seconds="${THULCARA_HSI_FUZZ_SECONDS:-60}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTHULCARA_HSI_BUILD_FUZZERS=ON -DTHULCARA_HSI_WARNINGS_AS_ERRORS=ON \
    -DTHULCARA_HSI_BUILD_TESTS=OFF -DTHULCARA_HSI_BUILD_EXAMPLES=OFF \
    -DTHULCARA_HSI_BUILD_TOOLS=OFF -DTHULCARA_HSI_BUILD_BENCHMARKS=OFF
cmake --build "$build"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for harness in "$build"/fuzz/fuzz_*; do
    [[ -x "$harness" && -f "$harness" ]] || continue
    name="$(basename "$harness")"
    name="${name#fuzz_}"
    corpus="$build/corpus/$name"
    findings="$build/findings/$name"
    mkdir -p "$corpus" "$findings"
    if [[ -d "fuzz/corpus/$name" ]]; then
        cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    fi
    echo "--- fuzz_$name for ${seconds} s"
    log="$findings/log.txt"
    status=0
    "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::slowest_unit_time_sec|stat::peak_rss_mb|Done )' "$log" || true
    if [[ "$status" != 0 ]]; then
        tail -n 60 "$log"
        echo "fuzz_$name failed (exit $status); reproducer in $findings/"
        exit 1
    fi
done
