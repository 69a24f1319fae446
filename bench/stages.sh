#!/bin/sh
# Times the network stages' own arithmetic, with tiny generated networks standing in for the real
# ones so that the figures show what the stages add to whatever the networks cost.
# Usage: bench/stages.sh [BUILD_DIR]   (default: build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
cmake --build "$build" --target stages_bench >/dev/null
models=$(mktemp -d)
trap 'rm -rf "$models"' EXIT
/usr/bin/python3 "$here/tests/stages/make_networks.py" "$models" se,sr-mel,sr-gen,vae-enc,vae-dec
"$build/bench/stages_bench" "$models"
