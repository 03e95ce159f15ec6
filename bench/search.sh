#!/usr/bin/env bash
# Search at a million canvases, everything on 127.0.0.1 and bounded in time: a SQLite database
# of COUNT canvases (default 1,000,000) of one stroke each, then on one server, one keep-alive
# connection each for SECONDS: GET /healthz, a get_strokes of a one-stroke canvas (the
# reference), a search for a nickname ("kiwi": 100 canvases), the empty search (the 200 most
# recently changed) and a one-letter search ("k": about 1 in 26 of all canvases and painters);
# then that get_strokes again while 16 connections search for "k" without pause.
# Prints a table; writes BUILD/bench/search.json.   usage: bench/search.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${KELVARO_BENCH_SECONDS:-5}
count=${KELVARO_BENCH_CANVASES:-1000000}
server="$build/bin/kelvaro-server"
fill="$build/bench-bin/kelvaro-bench-fill-canvases"
need_built "$server" "$fill"
need_tools wrk curl

bench_begin search
export KELVARO_BENCH_LUA="$here/server"

echo "search.sh: filling $count canvases"
fill_start=$(date +%s.%N)
canvas=$("$fill" "$tmp/search.sqlite3" "$count")
fill_s=$(awk -v a="$fill_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
start_kelvaro server --db "$tmp/search.sqlite3" --max-per-address 100000 --write-rate 0 --search-rate 0

declare -A result
# run NAME CONNECTIONS SCRIPT [ARGS...]: one wrk run; its JSON line goes into result[NAME].
run() {
  local name=$1 connections=$2 script=$3; shift 3
  local line
  line=$(wrk -t"$(( connections < 4 ? connections : 4 ))" -c"$connections" -d"${seconds}s" --timeout 5s \
    -s "$here/server/$script" "http://127.0.0.1:$server_port/" -- "$@" | grep '^{' | tail -n 1)
  [ -n "$line" ] || { echo "search.sh: wrk gave no figures for $name" >&2; return 1; }
  result[$name]=$line
}
post() { printf '%s: %s: %s' "$canvas" "$1" "$2"; }

found=$(curl -s -H 'Content-Type: text/plain; charset=utf-8' --data-binary "$(post search_canvas_list nickname:kiwi)" "http://127.0.0.1:$server_port/" | wc -l)
[ "$found" -ge 100 ] || { echo "search.sh: the search for kiwi found $found canvases, not 100 or more" >&2; exit 1; }

echo "search.sh: one connection each, ${seconds}s a run"
run healthz 1 get.lua /healthz
run get_strokes 1 post.lua "$(post get_strokes "")"
run search_kiwi 1 post.lua "$(post search_canvas_list nickname:kiwi)"
run search_empty 1 post.lua "$(post search_canvas_list nickname:)"
run search_k 1 post.lua "$(post search_canvas_list nickname:k)"
echo "search.sh: get_strokes beside 16 connections searching for k"
run search_crowd 16 post.lua "$(post search_canvas_list nickname:k)" > /dev/null &
crowd=$!
sleep 1
run get_strokes_beside 1 post.lua "$(post get_strokes "")"
wait "$crowd" || true
kill -TERM "$server_pid"; wait "$server_pid" || { echo "search.sh: kelvaro-server did not exit cleanly" >&2; exit 1; }

echo
printf '%-40s %12s %9s %9s %7s\n' "run ($count canvases)" "requests/s" "p50 ms" "p99 ms" errors
for name in healthz get_strokes search_kiwi search_empty search_k get_strokes_beside; do
  printf '%-40s %12s %9s %9s %7s\n' "$name" "$(field "$name" per_second)" "$(field "$name" p50_ms)" \
    "$(field "$name" p99_ms)" "$(field "$name" errors)"
done
echo
ref=$(field get_strokes p50_ms)
echo "p50 / get_strokes of one stroke ($ref ms): search kiwi $(ratio "$(field search_kiwi p50_ms)" "$ref")," \
  "empty search $(ratio "$(field search_empty p50_ms)" "$ref"), search k $(ratio "$(field search_k p50_ms)" "$ref")," \
  "healthz $(ratio "$(field healthz p50_ms)" "$ref")"
echo "get_strokes beside 16 searching connections / alone: p50 $(ratio "$(field get_strokes_beside p50_ms)" "$ref")," \
  "p99 $(ratio "$(field get_strokes_beside p99_ms)" "$(field get_strokes p99_ms)")"
echo "filled in ${fill_s}s"

mkdir -p "$build/bench"
{
  echo "{"
  echo "  \"canvases\": $count, \"fill_s\": $fill_s, \"seconds_per_run\": $seconds,"
  for name in healthz get_strokes search_kiwi search_empty search_k; do
    echo "  \"$name\": ${result[$name]},"
  done
  echo "  \"get_strokes_beside_16_searching\": ${result[get_strokes_beside]}"
  echo "}"
} > "$build/bench/search.json"
echo "search.sh: figures in $build/bench/search.json"
