#!/usr/bin/env bash
# Web UI benchmark: raw and Brotli-compressed sizes of the built script and stylesheet against
# their budgets, and the time from navigation to the first rendered screen in headless chromium.
# Prints figures; checks nothing.
#   bench/ui.sh [build-dir]     (default: build/ of this checkout; the UI is built here when needed)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target tavelin_ui >/dev/null
node "$ROOT/bench/ui_bench.mjs" "$BUILD/ui/dist" "${TAVELIN_CHROMIUM:-/usr/bin/chromium}"
