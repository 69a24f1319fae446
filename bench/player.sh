#!/usr/bin/env bash
# Preview player in the real window: seconds from Play to the first sound at a PulseAudio null sink
# (recorded from its monitor), Play pressed as soon as the player is there and after it sat idle
# 5 s; and how long the controls take to know the whole excerpt. Prints figures; checks nothing.
#   bench/player.sh [rounds]     (default 5; run after scripts/build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
APP="$ROOT/build/bin/tavelin-desktop-app"
[ -x "$APP" ] || { echo "build first: $APP is missing" >&2; exit 1; }
export TAVELIN_DESKTOP_APP="$APP" TAVELIN_SOURCE_DIR="$ROOT" TAVELIN_BENCH_ROUNDS="${1:-5}"
export PYTHONPATH="$ROOT/tests/shell${PYTHONPATH:+:$PYTHONPATH}"
exec dbus-run-session -- /usr/bin/python3 "$ROOT/bench/player_bench.py"
