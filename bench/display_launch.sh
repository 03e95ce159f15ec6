#!/usr/bin/env bash
# The app launched headless to its first frame (a script that takes a screenshot and quits),
# with a saved profile of 100,000 strokes against an empty profile, median of five each; the
# times run to the process's exit, so they hold the orderly end as well. No server runs: the
# app starts as it would offline, from its saved state alone.
#   usage: bench/display_launch.sh BUILD
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
strokes=${KELVARO_BENCH_LAUNCH_STROKES:-100000}
app="$build/bin/kelvaro"
profile="$build/bench-bin/kelvaro-bench-profile"
for f in "$app" "$profile"; do
  [ -x "$f" ] || { echo "display_launch.sh: $f is missing; run make build first" >&2; exit 1; }
done
tmp=$(mktemp -d /tmp/kelvaro-bench-launch.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -m 700 "$tmp/runtime"
"$profile" "$tmp/big" "$strokes" >/dev/null
mkdir -p "$tmp/empty"
printf 'screenshot %s\nprint strokes\n' "$tmp/first.png" > "$tmp/script.txt"

# Seconds from start to exit of one launch; checks the stroke count it printed.
launch() {
  local dir=$1 want=$2 start end out
  start=$(date +%s.%N)
  out=$(timeout 120 "$app" --server http://127.0.0.1:9/ --profile "$tmp/$dir" --script "$tmp/script.txt")
  end=$(date +%s.%N)
  [ "$out" = "strokes: $want" ] || { echo "display_launch.sh: $dir printed '$out'" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -g | sed -n 3p; }
empty=$(for i in 1 2 3 4 5; do launch empty 0; done | median)
big=$(for i in 1 2 3 4 5; do launch big "$strokes"; done | median)
awk -v a="$big" -v b="$empty" -v n="$strokes" 'BEGIN {
  printf "launch to the first frame and out: %d strokes %.3f s, empty profile %.3f s, ratio %.2f (target <= 4)\n", n, a, b, a / b }'
