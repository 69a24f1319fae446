#!/bin/sh
# Installs a folder's npm packages exactly as its package-lock.json names them, unless the
# lock file has not changed since the last install. npm's cache is kept in the checkout
# (.deps/npm-cache), never in the home directory. Usage: npm-ci.sh DIR
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$1"
if cmp -s package-lock.json node_modules/.tavelin-lock 2>/dev/null; then
  exit 0
fi
npm_config_cache="$ROOT/.deps/npm-cache" npm_config_update_notifier=false npm ci --no-audit --no-fund --silent
cp package-lock.json node_modules/.tavelin-lock
