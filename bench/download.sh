#!/usr/bin/env bash
# Engine download benchmark: throughput of the largest engine file from a local server (fresh and
# resumed) and the process's peak RSS growth, which must not follow the file size. Prints figures.
#   bench/download.sh [build-dir]     (default: build/ of this checkout; built here when needed)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target download_bench >/dev/null
"$BUILD/bench/download_bench"
