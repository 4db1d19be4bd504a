#!/usr/bin/env bash
# The whole unit-test suite under valgrind memcheck: a RelWithDebInfo build
# without sanitizers; every program that ctest runs is run under valgrind (a
# GoogleTest program with all of its tests at once), in parallel. The test of
# 10^6 readings (about 30 s under memcheck) runs as a process of its own so
# that it overlaps the rest. Any memcheck error or leak fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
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
# One line per run: a log name, the working directory, and the command
# ctest would run with the per-test filter of a GoogleTest program replaced
# by the whole program less the tests that run on their own.
ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import fnmatch, json, shlex, sys
on_their_own = ["*MillionReadings*"]
runs = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command")
    if not command:
        continue
    workdir = next((p["value"] for p in test.get("properties", [])
                    if p["name"] == "WORKING_DIRECTORY"), ".")
    program = command[0]
    filters = [a for a in command if a.startswith("--gtest_filter=")]
    if not filters:
        runs.setdefault(tuple(command), (workdir, list(command)))
        continue
    name = filters[0][len("--gtest_filter="):]
    alone = [p for p in on_their_own if fnmatch.fnmatchcase(name, p)]
    if alone:
        runs[(program, name)] = (workdir, [program, "--gtest_filter=" + name, "--gtest_brief=1"])
    else:
        runs.setdefault((program,), (workdir, [program,
                        "--gtest_filter=-" + ":".join(on_their_own), "--gtest_brief=1"]))
matched = {p for key in runs if len(key) == 2 for p in on_their_own
           if fnmatch.fnmatchcase(key[1], p)}
if matched != set(on_their_own):
    sys.exit("no test matches %s" % sorted(set(on_their_own) - matched))
# The long runs first, so that they overlap the others on few cores.
ordered = sorted(runs.items(), key=lambda item: len(item[0]) != 2)
for index, (_, (workdir, command)) in enumerate(ordered):
    log = "%02d-%s" % (index, command[0].rsplit("/", 1)[-1])
    print(log + " " + shlex.quote(workdir) + " " + " ".join(shlex.quote(a) for a in command))
' >"$logs/commands.txt"

run_one() {
    local logs="$1" name="$2" workdir="$3"
    shift 3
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
echo "$(wc -l <"$logs/commands.txt") runs under valgrind"
# xargs exits non-zero if any run failed.
xargs -P "$(nproc)" -L 1 bash -c 'run_one "$0" "$@"' "$logs" <"$logs/commands.txt"
echo "valgrind: no errors, no leaks"
