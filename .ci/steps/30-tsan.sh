#!/usr/bin/env bash
# The concurrency test under ThreadSanitizer: eight threads through every entry
# point and object-layer method at once. Any report halts the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
cmake -S . -B build-ci-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTHULCARA_HSI_SANITIZE=thread -DTHULCARA_HSI_WARNINGS_AS_ERRORS=ON \
    -DTHULCARA_HSI_BUILD_BENCHMARKS=OFF -DTHULCARA_HSI_BUILD_TOOLS=OFF -DTHULCARA_HSI_BUILD_EXAMPLES=OFF
cmake --build build-ci-tsan --target interface_tests
./build-ci-tsan/tests/interface_tests --gtest_filter='ConcurrencyTest.*'
