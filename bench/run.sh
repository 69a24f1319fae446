#!/usr/bin/env bash
# The run command on a checkout that is already set up and built: the time `scripts/run` spends
# before it starts the program (setup's up-to-date checks, then the build's no-op for the program),
# and the processes setup starts. Prints figures only; also prints the machine's load, which these
# times follow closely. Run after `bash scripts/test` (or scripts/setup and scripts/build).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$ROOT/build/CMakeCache.txt" ] || { echo "build first: $ROOT/build is not configured" >&2; exit 1; }
bash "$ROOT/scripts/setup" >/dev/null 2>&1  # settles the stamps
bash "$ROOT/scripts/build" tavelin-desktop-app >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2 3; do
  t0=$(date +%s.%N)
  bash "$ROOT/scripts/setup" >/dev/null 2>&1
  t1=$(date +%s.%N)
  bash "$ROOT/scripts/build" tavelin-desktop-app >/dev/null
  t2=$(date +%s.%N)
  printf 'run %d: setup %.2f s, build (nothing to do) %.2f s, before the program starts %.2f s\n' \
    "$run" "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)" "$(echo "$t2 - $t0" | bc)"
done
if command -v strace >/dev/null 2>&1; then
  n=$(strace -f -qq -e trace=execve -o /dev/stdout bash "$ROOT/scripts/setup" 2>/dev/null | grep -c 'execve(')
  echo "setup starts $n programs"
fi
