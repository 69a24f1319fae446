#!/usr/bin/env bash
# Desktop program start and exit on a private Xvfb display: time until the window is mapped, the
# UI process's resident memory once the page is up, and the time from SIGTERM to exit (it includes
# the telemetry close's 400 ms wait). Also the embedded page's sizes, raw and as stored. Prints
# figures only. Run after `bash scripts/test` (or scripts/build).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
APP="$ROOT/build/bin/tavelin-desktop-app"
[ -x "$APP" ] || { echo "build first: $APP is missing" >&2; exit 1; }
exec dbus-run-session -- bash -s "$APP" "$ROOT" <<'INNER'
set -euo pipefail
APP=$1 ROOT=$2
WORK=$(mktemp -d)
exec 3> "$WORK/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & XP=$!
trap 'kill $XP 2>/dev/null; rm -rf "$WORK"' EXIT
until [ -s "$WORK/display" ]; do sleep 0.05; done
export DISPLAY=":$(head -n1 "$WORK/display")" HOME="$WORK/home" HOLLOWICK_API_BASE=http://127.0.0.1:9 NO_AT_BRIDGE=${NO_AT_BRIDGE:-}
mkdir -p "$HOME"
for run in 1 2 3 4 5; do
  t0=$(date +%s.%N)
  "$APP" >/dev/null 2>&1 & AP=$!
  until xdotool search --onlyvisible --name '^Hollowick Tavelin$' >/dev/null 2>&1; do sleep 0.02; done
  t1=$(date +%s.%N)
  sleep 3
  rss=$(ps -o rss= -p $AP | tr -d ' ')
  t2=$(date +%s.%N); kill -TERM $AP; wait $AP; t3=$(date +%s.%N)
  printf 'run %d: window mapped after %.2f s, UI process RSS %d MiB, exit after SIGTERM %.2f s\n' \
    "$run" "$(echo "$t1 - $t0" | bc)" "$((rss / 1024))" "$(echo "$t3 - $t2" | bc)"
done
/usr/bin/python3 - "$ROOT/build" <<'PY'
import os, re, sys
build = sys.argv[1]
src = open(os.path.join(build, "desktop/app/page_files.cpp")).read()
stored = {n: body.count(",") for n, body in re.findall(r"const unsigned char (file\d+)\[\] = \{([^}]*)\};", src)}
for key, name in re.findall(r'\{"([^"]+)", (file\d+), sizeof', src):
    raw = os.path.getsize(os.path.join(build, "ui/dist") + key)
    print(f"embedded {key}: {raw} bytes, stored {stored[name]} bytes (Brotli)")
PY
INNER
