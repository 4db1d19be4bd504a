#!/usr/bin/env bash
# Builds the browser page: the library compiled to WebAssembly with
# Emscripten (build-web/), then the page bundled with esbuild (web/dist/).
#   bash web/build.sh            configure if needed, build, bundle
# Needs Debian's emscripten, Node.js and npm (scripts/install-deps --ci).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${THULCARA_WEB_BUILD:-$root/build-web}"
# Debian's emcc finds its acorn through NODE_PATH.
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
if [[ ! -f "$build/build.ninja" ]]; then
    emcmake cmake -S "$root/web" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "${THULCARA_WEB_JOBS:-2}"
cd "$root/web"
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund
fi
node scripts/build-page.mjs "$build/thulcara-web.js"
