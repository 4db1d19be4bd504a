#!/usr/bin/env bash
# The whole unit-test suite under valgrind memcheck: a RelWithDebInfo build
# without sanitizers; every program that ctest runs is run once under
# valgrind (a GoogleTest program with all of its tests at once), in
# parallel. Any memcheck error or leak fails the step. The test of 10^6
# readings is left out here for time; it runs under AddressSanitizer and
# LeakSanitizer in the sanitizer step.
set -euo pipefail
build=build-ci-valgrind
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTHULCARA_HSI_WARNINGS_AS_ERRORS=ON -DTHULCARA_HSI_BUILD_BENCHMARKS=OFF
cmake --build "$build"

logs="$PWD/$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
# GoogleTest prints a test parameter without a printer as its raw bytes,
# struct padding included; that read of uninitialised padding is the test
# framework's, not the library's.
cat >"$logs/gtest.supp" <<'SUPP'
{
   gtest-prints-parameter-padding-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-parameter-padding-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
SUPP
# One line per program: the command ctest would run, with the per-test
# filter of a GoogleTest program replaced by the exclusions below, and its
# working directory.
ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, shlex, sys
excluded = "-*MillionReadings*"
seen = set()
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command")
    if not command:
        continue
    workdir = next((p["value"] for p in test.get("properties", [])
                    if p["name"] == "WORKING_DIRECTORY"), ".")
    if any(arg.startswith("--gtest_filter=") for arg in command):
        command = [command[0], "--gtest_filter=" + excluded, "--gtest_brief=1"]
    key = tuple(command)
    if key in seen:
        continue
    seen.add(key)
    print(shlex.quote(workdir) + " " + " ".join(shlex.quote(a) for a in command))
' >"$logs/commands.txt"

run_one() {
    local logs="$1" workdir="$2"
    shift 2
    local name
    name="$(basename "$1")"
    if (cd "$workdir" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
            --show-leak-kinds=definite,indirect,possible \
            --errors-for-leak-kinds=definite,indirect,possible \
            --track-origins=yes --num-callers=30 --suppressions="$logs/gtest.supp" "$@") >"$logs/$name.log" 2>&1; then
        echo "clean: $name ($(grep -Eo 'ERROR SUMMARY: [0-9]+ errors' "$logs/$name.log" | tail -n1))"
    else
        echo "FAILED: $name"
        tail -n 80 "$logs/$name.log"
        return 1
    fi
}
export -f run_one
echo "$(wc -l <"$logs/commands.txt") programs under valgrind"
# xargs exits non-zero if any run failed.
xargs -P "$(nproc)" -L 1 bash -c 'run_one "$0" "$@"' "$logs" <"$logs/commands.txt"
echo "valgrind: no errors, no leaks"
