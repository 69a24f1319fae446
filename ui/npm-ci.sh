#!/bin/sh
# Installs a folder's npm packages exactly as its package-lock.json names them, unless the
# lock file has not changed since the last install. Usage: npm-ci.sh DIR
set -eu
cd "$1"
if cmp -s package-lock.json node_modules/.tavelin-lock 2>/dev/null; then
  exit 0
fi
npm ci --no-audit --no-fund --silent
cp package-lock.json node_modules/.tavelin-lock
