#!/usr/bin/env bash
# The app launched headless from a saved profile of 10,000, 100,000 and 200,000 strokes against
# an empty profile, three launches each, in one run:
#  - to the first frame: from the start of the process to the second line its script prints:
#    Qt runs the script's first step before the window's first paint and the second after it
#    (and, at launch, before the saved history is read); no screenshot is encoded;
#  - to the exit: the whole run, reading the history and the orderly end included;
#  - the app's resident memory with 100,000 strokes (whole process, read from /proc once the
#    history is read) against the bytes of the history's text.
# No server runs: the app starts as it would offline, from its saved state alone.
#   usage: bench/display_launch.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
sizes=${KELVARO_BENCH_LAUNCH_SIZES:-10000 100000 200000}
app="$build/bin/kelvaro"
profile="$build/bench-bin/kelvaro-bench-profile"
need_built "$app" "$profile"
bench_begin launch
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -m 700 "$tmp/runtime"
mkdir -p "$tmp/empty"
declare -A text
for n in $sizes; do text[$n]=$("$profile" "$tmp/p$n" "$n"); done
printf 'print backing\nprint strokes\n' > "$tmp/launch.txt"
printf 'print backing\nsleep 1500\nprint strokes\nsleep 1500\n' > "$tmp/memory.txt"

# One launch of DIR with SCRIPT: "FIRST EXIT RSS", seconds to the second line and to the exit,
# and the resident kB when the second line came; checks what it printed.
launch() {
  local dir=$1 want=$2 script=$3 start first end rss line count pid
  rm -f "$tmp/out"
  mkfifo "$tmp/out"
  start=$EPOCHREALTIME
  "$app" --server http://127.0.0.1:9/ --profile "$tmp/$dir" --scale 1 --script "$tmp/$script" > "$tmp/out" &
  pid=$!
  started+=("$pid")
  exec 3< "$tmp/out"
  read -r -t 120 line <&3 || line=""
  read -r -t 120 count <&3 || { echo "display_launch.sh: no first frame from $dir" >&2; exit 1; }
  first=$EPOCHREALTIME
  rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2> /dev/null || true)
  exec 3<&-
  wait "$pid" || { echo "display_launch.sh: the launch of $dir failed" >&2; exit 1; }
  end=$EPOCHREALTIME
  [ "$line" = "backing: 1" ] && [ "$count" = "strokes: $want" ] ||
    { echo "display_launch.sh: $dir printed '$line' '$count'" >&2; exit 1; }
  awk -v a="$start" -v b="$first" -v c="$end" -v r="${rss:-0}" 'BEGIN { printf "%.4f %.4f %d\n", b - a, c - a, r }'
}

for round in 1 2 3; do
  read -r e_first e_exit _ < <(launch empty 0 launch.txt)
  for n in $sizes; do
    read -r first exit _ < <(launch "p$n" "$n" launch.txt)
    awk -v n="$n" -v a="$first" -v b="$e_first" -v c="$exit" -v d="$e_exit" -v r="$round" 'BEGIN {
      printf "launch %d/3, %6d strokes: first frame %.3f s against %.3f s empty, ratio %.2f (target <= 1.5); to the exit %.3f s against %.3f s, ratio %.2f\n",
        r, n, a, b, a / b, c, d, c / d }'
  done
done
if [ -n "${text[100000]:-}" ]; then
  for round in 1 2 3; do
    read -r _ _ rss < <(launch p100000 100000 memory.txt)
    awk -v r="$rss" -v t="${text[100000]}" -v k="$round" 'BEGIN {
      printf "app memory %d/3, 100000 strokes: resident %.1f MB, history text %.1f MB, ratio %.2f (target <= 2.0)\n",
        k, r / 1024, t / 1048576, r * 1024 / t }'
  done
fi
