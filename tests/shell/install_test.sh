#!/usr/bin/env bash
# `cmake --install` lays out one bin folder with both programs, the media element the desktop
# program finds relative to itself, a desktop entry and an icon.
set -euo pipefail
BUILD=$1
PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tavelin-install.XXXXXX")
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
for f in bin/tavelin-desktop-app bin/tavelin-mcp; do
  [ -x "$PREFIX/$f" ] || fail "$f is not installed as a program"
done
[ -f "$PREFIX/lib/tavelin/gstreamer-1.0/libgsttavelinasset.so" ] || fail "the media source element is missing"
entry="$PREFIX/share/applications/com.hollowick.tavelin.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Exec=tavelin-desktop-app' "$entry" || fail "the desktop entry does not start the program"
grep -qx 'Icon=com.hollowick.tavelin' "$entry" || fail "the desktop entry names another icon"
icon="$PREFIX/share/icons/hicolor/scalable/apps/com.hollowick.tavelin.svg"
[ -f "$icon" ] || fail "no icon"
/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; sys.exit(E.parse(sys.argv[1]).getroot().tag != "{http://www.w3.org/2000/svg}svg")' "$icon" \
  || fail "the icon is not an SVG image"

# The installed server runs from there (its libraries resolve) and answers a ping.
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"ping"}' | timeout 60 "$PREFIX/bin/tavelin-mcp")
[ "$reply" = '{"id":1,"jsonrpc":"2.0","result":{}}' ] || fail "installed tavelin-mcp answered: $reply"
# The installed desktop program's libraries resolve too.
if ldd "$PREFIX/bin/tavelin-desktop-app" | grep -q 'not found'; then fail "unresolved libraries"; fi
echo "installed layout ok"
