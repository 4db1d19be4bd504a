#!/usr/bin/env bash
# The test suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with gcc and with clang; every report halts the test. IEEE division by zero
# is intended in this library, so float-divide-by-zero stays off.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run() {
    local name="$1" cc="$2" cxx="$3" sanitize="$4"
    cmake -S . -B "build-ci-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DTHULCARA_HSI_SANITIZE="$sanitize" -DTHULCARA_HSI_WARNINGS_AS_ERRORS=ON \
        -DTHULCARA_HSI_BUILD_BENCHMARKS=OFF
    cmake --build "build-ci-$name"
    ctest --test-dir "build-ci-$name" --output-on-failure -j "$(nproc)"
}
run gcc-asan gcc g++ "address,undefined,float-cast-overflow"
run clang-asan clang clang++ "address,undefined"
