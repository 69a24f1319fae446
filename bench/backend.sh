#!/usr/bin/env bash
# Desktop back end benchmark: command latency through dispatch_command (get_status, idle and while a
# repair runs; probe_file and its round trip to the event) and worker event throughput. Prints
# figures; checks nothing.
#   bench/backend.sh [build-dir]     (default: build/ of this checkout; built here when needed)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target backend_bench >/dev/null
"$BUILD/bench/backend_bench"
