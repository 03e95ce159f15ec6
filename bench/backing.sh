#!/usr/bin/env bash
# The app's memory at a backing scale: the Qt app launched headless at window scale 3 (so its
# canvas is drawn at 3 pixels a point) on a saved profile of 100,000 strokes whose layers were
# saved at that scale, its peak resident set once the first frame is out, against the bytes of
# the history's text (target: at most 4 times); the same launch at scale 1 beside it. No server
# runs: the app starts from its saved state alone.
#   usage: bench/backing.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
strokes=${KELVARO_BENCH_BACKING_STROKES:-100000}
app="$build/bin/kelvaro"
profile="$build/bench-bin/kelvaro-bench-profile"
need_built "$app" "$profile"
bench_begin backing
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -m 700 "$tmp/runtime"

# The same history saved at each scale; the bytes of its text.
text=$("$profile" "$tmp/profile1" "$strokes" 1)
"$profile" "$tmp/profile3" "$strokes" 3 >/dev/null

# The peak resident set (kB) of a launch at that scale, read while the app waits after its
# first frame; checks what it printed.
peak() {
  local scale=$1 dir="$tmp/profile$1" pid kb=""
  printf 'screenshot %s\nprint strokes\nprint backing\nsleep 3000\n' "$tmp/first.png" > "$tmp/script.txt"
  "$app" --server http://127.0.0.1:9/ --profile "$dir" --scale "$scale" \
    --script "$tmp/script.txt" > "$tmp/out$scale" &
  pid=$!
  started+=("$pid")
  for _ in $(seq 1 1200); do
    if grep -q "^backing: " "$tmp/out$scale"; then
      kb=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
      break
    fi
    sleep 0.1
  done
  [ -n "$kb" ] || kill "$pid"
  wait "$pid" || { echo "backing.sh: the launch at scale $scale failed" >&2; exit 1; }
  [ "$(cat "$tmp/out$scale")" = "$(printf 'strokes: %s\nbacking: %s' "$strokes" "$scale")" ] ||
    { echo "backing.sh: the launch at scale $scale printed '$(cat "$tmp/out$scale")'" >&2; exit 1; }
  [ -n "$kb" ] || { echo "backing.sh: no first frame at scale $scale" >&2; exit 1; }
  echo "$kb"
}
one=$(peak 1)
three=$(peak 3)
awk -v a="$three" -v b="$one" -v t="$text" -v n="$strokes" 'BEGIN {
  printf "app peak memory with %d strokes: at scale 3 %.1f MB, at scale 1 %.1f MB, history text %.1f MB; scale 3 / text %.2f (target <= 4), scale 3 / scale 1 %.2f\n",
    n, a / 1024, b / 1024, t / 1048576, a * 1024 / t, a / b }'
