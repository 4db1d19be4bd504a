#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on the harnesses, the library and the tool's
# support code) and runs each for a bounded time from its committed seed
# corpus, as many at once as there are processors. Any crash, sanitizer
# report, failed check, or single input running longer than the timeout
# fails the step; the input is left under build-ci-fuzz/findings/.
#
# Time: each harness runs for THULCARA_HSI_FUZZ_SECONDS (default 60) at most,
# less when the harnesses would otherwise need more than
# THULCARA_HSI_FUZZ_TOTAL_SECONDS (default 300) of wall time on this
# machine's processors; never less than 10 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-fuzz
cap="${THULCARA_HSI_FUZZ_SECONDS:-60}"
total="${THULCARA_HSI_FUZZ_TOTAL_SECONDS:-300}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTHULCARA_HSI_BUILD_FUZZERS=ON -DTHULCARA_HSI_WARNINGS_AS_ERRORS=ON \
    -DTHULCARA_HSI_BUILD_TESTS=OFF -DTHULCARA_HSI_BUILD_EXAMPLES=OFF \
    -DTHULCARA_HSI_BUILD_TOOLS=ON -DTHULCARA_HSI_BUILD_BENCHMARKS=OFF
cmake --build "$build"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

harnesses=()
for harness in "$build"/fuzz/fuzz_*; do
    [[ -x "$harness" && -f "$harness" ]] && harnesses+=("$harness")
done
count="${#harnesses[@]}"
rounds=$(( (count + jobs - 1) / jobs ))
seconds=$(( total / rounds ))
(( seconds > cap )) && seconds="$cap"
(( seconds < 10 )) && seconds=10
echo "--- ${count} harnesses, ${jobs} at a time, ${seconds} s each"

run_one() {
    local harness="$1" name corpus findings status=0
    name="$(basename "$harness")"
    name="${name#fuzz_}"
    corpus="$build/corpus/$name"
    findings="$build/findings/$name"
    mkdir -p "$corpus" "$findings"
    if [[ -d "fuzz/corpus/$name" ]]; then
        cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    fi
    "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$findings/log.txt" 2>&1 \
        || status=$?
    echo "$status" >"$findings/status"
}

running=0
for harness in "${harnesses[@]}"; do
    run_one "$harness" &
    running=$((running + 1))
    if (( running >= jobs )); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=0
for harness in "${harnesses[@]}"; do
    name="$(basename "$harness")"
    name="${name#fuzz_}"
    findings="$build/findings/$name"
    echo "--- fuzz_$name"
    grep -E '^(stat::number_of_executed_units|stat::slowest_unit_time_sec|stat::peak_rss_mb|Done )' \
        "$findings/log.txt" || true
    status="$(cat "$findings/status" 2>/dev/null || echo missing)"
    if [[ "$status" != 0 ]]; then
        tail -n 60 "$findings/log.txt"
        echo "fuzz_$name failed (exit $status); reproducer in $findings/"
        failed=1
    fi
done
exit "$failed"
