#!/usr/bin/env bash
# The browser page: the library compiled to WebAssembly with Emscripten, the
# page bundled with esbuild, then its tests in headless Chromium against the
# tool's JSON (the tool is built first; scripts/run-tests has usually built
# it already). Bounded: one WebAssembly build (about a minute on 2 cores)
# and a few minutes of browser tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps --ci
if [[ ! -x build/tools/thulcara-hsi ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build --target thulcara_hsi_tool -j 2
fi
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only web/firmware/stream_readings.c
THULCARA_WEB_JOBS=2 bash web/build.sh
cd web
# Node 20 has WebSocket (for the Firefox test's WebDriver BiDi) behind a flag.
node_flags=()
if node --experimental-websocket -e '' >/dev/null 2>&1; then
    node_flags+=(--experimental-websocket)
fi
THULCARA_HSI_TOOL="$PWD/../build/tools/thulcara-hsi" node "${node_flags[@]}" --test --test-concurrency=1 tests/
