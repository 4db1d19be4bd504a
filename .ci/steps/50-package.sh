#!/usr/bin/env bash
# Installs the library into scratch prefixes (static and shared), builds the
# two consumer projects against each installed package and runs them, runs
# the installed tool on a bundled log, and generates the API reference with
# doxygen, failing on any doxygen warning.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
for tool in cmake ninja pkg-config doxygen; do
    if ! command -v "$tool" >/dev/null; then
        echo "50-package: '$tool' is missing; run scripts/install-deps --ci" >&2
        exit 1
    fi
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for variant in static shared; do
    shared=OFF
    if [[ "$variant" == shared ]]; then
        shared=ON
    fi
    build="$scratch/build-$variant"
    prefix="$scratch/prefix-$variant"
    echo "--- package ($variant)"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS="$shared" -DTHULCARA_HSI_WARNINGS_AS_ERRORS=ON \
        -DTHULCARA_HSI_BUILD_TESTS=OFF -DTHULCARA_HSI_BUILD_BENCHMARKS=OFF \
        -DTHULCARA_HSI_BUILD_EXAMPLES=OFF
    cmake --build "$build"
    # The pkg-config file names the configured prefix, so configure with it.
    cmake --install "$build"

    libdir="$(dirname "$(find "$prefix" -name thulcara-hsi.pc -print -quit)")/.."
    export LD_LIBRARY_PATH="$(cd "$libdir" && pwd)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

    cmake -S "$root/examples/consumer-c" -B "$scratch/consumer-c-$variant" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$scratch/consumer-c-$variant"
    "$scratch/consumer-c-$variant/consumer_c"

    # The plain pkg-config command, and the --static one, link a C program
    # (-lm for the program's own cos and sin).
    for static in "" --static; do
        # shellcheck disable=SC2046
        cc -std=c99 "$root/examples/consumer-c/main.c" -o "$scratch/plain-$variant" \
            $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs $static thulcara-hsi) -lm
        "$scratch/plain-$variant"
    done

    cmake -S "$root/examples/consumer-cpp" -B "$scratch/consumer-cpp-$variant" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$scratch/consumer-cpp-$variant"
    "$scratch/consumer-cpp-$variant/consumer_cpp"

    "$prefix/bin/thulcara-hsi" calibrate3d "$root/examples/data/synthetic-3d.csv" \
        --lat 52.51 --lon 13.33 --json --output "$scratch/cal-$variant.json" \
        > "$scratch/report-$variant.json"
    grep -q '"status": "good"' "$scratch/report-$variant.json"
    "$prefix/bin/thulcara-hsi" apply "$root/examples/data/synthetic-3d.csv" \
        --calibration "$scratch/cal-$variant.json" --output "$scratch/applied-$variant.csv"
    head -n 1 "$scratch/applied-$variant.csv" | grep -q ',cal_x,cal_y,cal_z$'
done

echo "--- API reference (doxygen)"
warnings="$scratch/doxygen-warnings.txt"
(cd docs && { cat Doxyfile; echo "OUTPUT_DIRECTORY = $scratch/api"; echo "WARN_LOGFILE = $warnings"; } \
    | doxygen -)
if [[ -s "$warnings" ]]; then
    echo "doxygen warnings:"
    cat "$warnings"
    exit 1
fi
test -f "$scratch/api/html/index.html"
echo "package, consumers and API reference OK"
