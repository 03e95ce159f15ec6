#!/usr/bin/env bash
# Strokes in progress as a watcher sees them: from a finger's move on a painter's canvas to that
# point on the watcher's overlay, p50 and p99, through the real agent (its batching included),
# the real kelvaro-server's preview route and change stream on 127.0.0.1, with one watcher and
# one painter, then 100 watchers of the canvas and 10 painters at once. Beside each: a plain
# command's round trip to the same server in the same run, the reference.
# Prints a table; writes BUILD/bench/preview.json.   usage: bench/preview.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
strokes=${KELVARO_BENCH_PREVIEW_STROKES:-6}
server="$build/bin/kelvaro-server"
helper="$build/bench-bin/kelvaro-bench-preview"
need_built "$server" "$helper"
ulimit -n "$(ulimit -Hn)"

bench_begin preview
start_kelvaro srv --db "$tmp/preview.sqlite3" --max-per-address 100000 --max-streams-per-address 100000 --write-rate 0

declare -A result
for run in "one:1 1" "crowd:100 10"; do
  name=${run%%:*}
  # shellcheck disable=SC2086
  result[$name]=$(timeout 300 "$helper" "http://127.0.0.1:$srv_port/" ${run#*:} "$strokes" | tail -n 1) || {
    echo "preview.sh: $name: ${result[$name]:-no figures}" >&2; exit 1; }
done

echo
printf '%-46s %8s %8s %8s %10s %14s\n' "finger move to the watcher's overlay" "p50 ms" "p99 ms" "missed" "p99/batch" "p99/round trip"
for row in "one:1 watcher, 1 painter (target p99 < 60 ms)" "crowd:100 watchers, 10 painters (target p99 < 80 ms)"; do
  name=${row%%:*}
  printf '%-46s %8s %8s %8s %10s %14s\n' "${row#*:}" "$(field "$name" p50_ms)" "$(field "$name" p99_ms)" \
    "$(field "$name" missed)" "$(ratio "$(field "$name" p99_ms)" "$(field "$name" batch_ms)")" \
    "$(field "$name" p99_over_roundtrip)"
done
echo "reference: a plain command's round trip, $(field one roundtrip_ms) ms; previews batched every $(field one batch_ms) ms"

mkdir -p "$build/bench"
printf '{\n  "one": %s,\n  "crowd": %s\n}\n' "${result[one]}" "${result[crowd]}" > "$build/bench/preview.json"
echo "preview.sh: figures in $build/bench/preview.json"
