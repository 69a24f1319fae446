#!/usr/bin/env bash
# Engine benchmarks. Prints figures; checks nothing.
#   bench/engine.sh [build-dir] [pairs]   (default: build/ of this checkout, 7 pairs)
#
# 1. Whole processes, as a user meets them: one `tavelin-mcp` repair_audio call (start, request,
#    repair, exit) on 10 minutes of 48 kHz speech, each run paired with the plain transcode
#    `ffmpeg -i in.wav -ac 1 -ar 48000 out.flac` just before it, so both meet the same load on a
#    shared machine. Prints each pair's ratio and the median. Goals: all stages off <= 1.6x,
#    dehum + loudness -16 <= 2.3x.
# 2. engine_bench: the engine in-process against plain ffmpeg, and peak RSS for 5 and 60 minutes.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
PAIRS=${2:-7}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target engine_bench tavelin-mcp >/dev/null

FFMPEG="$ROOT/tools/ffmpeg/system/bin/ffmpeg"
[ -x "$FFMPEG" ] || FFMPEG=$(command -v ffmpeg)
MCP="$BUILD/bin/tavelin-mcp"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavelin-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

espeak-ng -w "$WORK/clip.wav" "Good evening and welcome to the programme. Tonight we talk about the old mill by \
the river, the people who kept it running for a hundred years, and what the town plans to do with it now. Our guest \
has spent a decade collecting letters, photographs and recordings from the families who worked there."
"$FFMPEG" -v error -nostdin -y -stream_loop -1 -i "$WORK/clip.wav" -t 600 -ac 1 -ar 48000 -c:a pcm_s16le "$WORK/in.wav"

now() { date +%s.%N; }

plain() {
  local t0; t0=$(now)
  "$FFMPEG" -v error -nostdin -y -i "$WORK/in.wav" -ac 1 -ar 48000 "$WORK/plain.flac"
  echo "$(now) - $t0" | bc -l
}

# One tools/call in a fresh server process, timed from its start to its exit.
mcp() {
  local args=$1 t0 reply
  t0=$(now)
  reply=$(printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"repair_audio\",\"arguments\":$args}}" |
    TAVELIN_MODEL_DIR="$ROOT/models" TAVELIN_FFMPEG_DIR="$(dirname "$FFMPEG")" "$MCP" 2>/dev/null)
  local t1; t1=$(now)
  case "$reply" in *'"isError":false'*) ;; *) echo "repair failed: $reply" >&2; exit 1 ;; esac
  echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

OFF="{\"path\":\"$WORK/in.wav\",\"output_path\":\"$WORK/off.flac\",\"denoise\":false,\"dehum\":false,\"upsample\":false,\"loudness\":0}"
FULL="{\"path\":\"$WORK/in.wav\",\"output_path\":\"$WORK/full.flac\",\"denoise\":false,\"dehum\":true,\"upsample\":false,\"loudness\":-16}"

echo "tavelin-mcp repair_audio, 10 min of 48 kHz speech to FLAC; each run paired with plain ffmpeg just before it:"
for name in OFF FULL; do
  ratios=()
  line=""
  for ((i = 0; i < PAIRS; i++)); do
    p=$(plain)
    m=$(mcp "${!name}")
    r=$(echo "$m / $p" | bc -l)
    ratios+=("$r")
    line+=$(printf ' %.2f/%.2f=%.2f' "$m" "$p" "$r")
  done
  label=$([ "$name" = OFF ] && echo "all stages off        " || echo "dehum + loudness -16  ")
  goal=$([ "$name" = OFF ] && echo 1.6 || echo 2.3)
  printf '  %s median ratio %.2f (goal <= %s); pairs engine/plain s:%s\n' "$label" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$goal" "$line"
done

[ "${TAVELIN_BENCH_MCP_ONLY:-0}" = 1 ] && exit 0
"$BUILD/bench/engine_bench"
