#!/usr/bin/env bash
# Engine I/O benchmark: wall time against plain ffmpeg on 10 minutes of speech, and peak RSS for a
# 5- and a 60-minute input. Prints figures; checks nothing.
#   bench/engine.sh [build-dir]     (default: build/ of this checkout; built here when needed)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target engine_bench >/dev/null
"$BUILD/bench/engine_bench"
