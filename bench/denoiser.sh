#!/usr/bin/env bash
# DeepFilterNet3 denoiser benchmark on the real bundle: real-time factors (stage alone and a full
# "denoise 100 + dehum + loudness -16" job on 10 minutes of noisy speech, ONNX Runtime on one
# thread and on all cores), per-frame time and allocations, peak RSS for two lengths.
# Prints figures; checks nothing.
#   bench/denoiser.sh [build-dir]     (default: build/ of this checkout)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target denoiser_bench >/dev/null
"$BUILD/bench/denoiser_bench"
