#!/usr/bin/env bash
# The change streams under load, everything on 127.0.0.1 and bounded in count and time:
#  - from an append's reply to its event at every watcher of the canvas, p50 and p99, with 1,
#    100 and 1,000 watchers of one canvas and 10,000 over 100 canvases (SQLite), and across two
#    processes on one PostgreSQL (watchers on one, appends through the other);
#  - the server's RSS before any stream and with 10,000 open;
#  - append throughput (wrk, 64 connections) with 1,000 watchers of the canvases painted on,
#    against the same without watchers, in the same run;
#  - previews: 10 painters sending one every 40 ms to those 1,000 watchers, the append
#    throughput beside them against the same watchers without previews, the bytes a painter
#    sends and each watcher receives a second, and the server's RSS with 10,000 watchers
#    receiving previews.
# PostgreSQL runs from a temporary folder, never as a system service.
# Prints a table; writes BUILD/bench/live.json.   usage: bench/live.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${KELVARO_BENCH_SECONDS:-10}
appends=${KELVARO_BENCH_LIVE_APPENDS:-200}
server="$build/bin/kelvaro-server"
live="$build/bench-bin/kelvaro-bench-live"
need_built "$server" "$live"
need_tools wrk
find_postgres
ulimit -n "$(ulimit -Hn)"

bench_begin live
export KELVARO_BENCH_LUA="$here/server"

# start_server NAME OPTIONS...: sets NAME_pid and NAME_port. Every watcher and writer comes from
# 127.0.0.1: the per-address shares are lifted.
start_server() {
  local name=$1; shift
  start_kelvaro "$name" --max-connections 12000 --max-per-address 100000 --max-streams-per-address 100000 --write-rate 0 "$@"
}
stop_server() { kill -TERM "$1"; wait "$1" || { echo "live.sh: kelvaro-server did not exit cleanly" >&2; return 1; }; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

# A crowd of watchers that reads and discards: hold PORT COUNT PREFIX CANVASES.
start_hold() { start_held hold "watching $2" 90 "$live" hold "$1" "$2" "$3" "$4"; }
stop_hold() { stop_held hold; hold_result=$(grep '^{' "$tmp/hold.out" | tail -n 1); }
# What the crowd has read so far: one JSON line, asked for on its standard input.
hold_counts() {
  local before i
  before=$(grep -c '^{' "$tmp/hold.out" || true)
  echo >&7
  for i in $(seq 100); do
    [ "$(grep -c '^{' "$tmp/hold.out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  grep '^{' "$tmp/hold.out" | tail -n 1
}
hold_field() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<< "$1"; }
painters=10; preview_ms=40
# Painters posting previews, in the background: paint PORT PREFIX SECONDS; sets paint_pid.
start_paint() {
  "$live" paint "$1" "$painters" "$2" "$3" "$preview_ms" > "$tmp/paint.out" &
  paint_pid=$!; started+=("$paint_pid")
}
stop_paint() { wait "$paint_pid"; paint_result=$(grep '^{' "$tmp/paint.out" | tail -n 1); }

declare -A result
latency() {  # latency NAME WATCH_PORTS POST_PORT WATCHERS CANVASES
  local name=$1; shift
  result[$name]=$("$live" latency "$@" "$appends" | tail -n 1)
}
wrk_run() {  # wrk_run NAME PORT RUNID [SECONDS]
  local line
  line=$(wrk -t8 -c64 -d"${4:-$seconds}s" --timeout 5s -s "$here/server/append.lua" \
    "http://127.0.0.1:$2/" -- "$3" | grep '^{' | tail -n 1)
  [ -n "$line" ] || { echo "live.sh: wrk gave no figures for $1" >&2; return 1; }
  result[$1]=$line
}

echo "live.sh: latency with SQLite: 1, 100, 1,000 watchers of one canvas, 10,000 over 100 ($appends appends each)"
start_server lat --db "$tmp/live.sqlite3"
latency one "$lat_port" "$lat_port" 1 1
latency hundred "$lat_port" "$lat_port" 100 1
latency thousand "$lat_port" "$lat_port" 1000 1
latency crowd "$lat_port" "$lat_port" 10000 100
stop_server "$lat_pid"

echo "live.sh: RSS of a fresh server before any stream and with 10,000"
start_server rss --db "$tmp/rss.sqlite3"
rss_none=$(rss_kb "$rss_pid")
start_hold "$rss_port" 10000 "rss@" 100
sleep 1
rss_crowd=$(rss_kb "$rss_pid")
echo "live.sh: RSS with 10,000 watchers while $painters painters send previews (5s)"
start_paint "$rss_port" "rss@" 5
rss_previews=0
for i in $(seq 5); do
  sleep 1
  now=$(rss_kb "$rss_pid"); [ "$now" -gt "$rss_previews" ] && rss_previews=$now
done
stop_paint
rss_paint=$paint_result
stop_hold
stop_server "$rss_pid"

echo "live.sh: append throughput alone and beside 1,000 watchers (${seconds}s each)"
start_server tp --db "$tmp/throughput.sqlite3"
wrk_run alone "$tp_port" 1
start_hold "$tp_port" 1000 "bench@" 16
wrk_run watched "$tp_port" 2
echo "live.sh: $painters painters sending previews every $preview_ms ms to the 1,000 watchers, alone (5s), then beside the appends (rounds without and with them)"
before=$(hold_counts)
start_paint "$tp_port" "bench@" 5
stop_paint
after=$(hold_counts)
paint_alone=$paint_result
received_previews=$(( $(hold_field "$after" previews) - $(hold_field "$before" previews) ))
received_bytes=$(( $(hold_field "$after" bytes) - $(hold_field "$before" bytes) ))
# The throughput drifts as the database grows and the machine's other work comes and goes: each
# round measures without previews, then with them, and the ratio is the median round's.
rounds=${KELVARO_BENCH_PREVIEW_ROUNDS:-3}
round_seconds=$(( (seconds + 1) / 2 ))
round_ratios=()
for r in $(seq "$rounds"); do
  wrk_run "unpreviewed_$r" "$tp_port" "$((10 + 2 * r))" "$round_seconds"
  start_paint "$tp_port" "bench@" "$((round_seconds + 1))"
  wrk_run "previewed_$r" "$tp_port" "$((11 + 2 * r))" "$round_seconds"
  stop_paint
  round_ratios+=("$(ratio "$(field "previewed_$r" per_second)" "$(field "unpreviewed_$r" per_second)")")
done
paint_beside=$paint_result
preview_ratio=$(printf '%s\n' "${round_ratios[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
stop_hold
watched_hold=$hold_result
stop_server "$tp_pid"

echo "live.sh: across two processes on PostgreSQL"
start_postgres
start_server pga --postgres "$conninfo"
start_server pgb --postgres "$conninfo"
latency pg_same "$pga_port" "$pga_port" 100 1
latency pg_across "$pga_port" "$pgb_port" 100 1
latency pg_across_thousand "$pga_port" "$pgb_port" 1000 1
stop_server "$pga_pid"
stop_server "$pgb_pid"

echo
printf '%-52s %9s %9s %9s\n' "from an append's reply to its event" "p50 ms" "p99 ms" "max ms"
for row in "one:1 watcher of one canvas (SQLite)" "hundred:100 watchers of one canvas" \
  "thousand:1,000 watchers of one canvas" "crowd:10,000 watchers over 100 canvases" \
  "pg_same:PostgreSQL, 100 watchers, same process" "pg_across:PostgreSQL, 100 watchers, other process" \
  "pg_across_thousand:PostgreSQL, 1,000 watchers, other process"; do
  name=${row%%:*}
  printf '%-52s %9s %9s %9s\n' "${row#*:}" "$(field "$name" p50_ms)" "$(field "$name" p99_ms)" "$(field "$name" max_ms)"
done
echo
echo "1,000 watchers of one canvas: p99 $(field thousand p99_ms) ms (target < 20 ms);" \
  "across two processes: p99 $(field pg_across p99_ms) ms (target < 100 ms)"
echo "server RSS: $((rss_none / 1024)) MB with no stream, $((rss_crowd / 1024)) MB with 10,000 (target < 150 MB)"
echo "appends/s: $(field alone per_second) alone, $(field watched per_second) beside 1,000 watchers" \
  "(ratio $(ratio "$(field watched per_second)" "$(field alone per_second)"), target >= 0.80); the watchers: $watched_hold"
echo "appends/s beside 1,000 watchers and $painters painters' previews, against the same watchers without previews:" \
  "ratio $preview_ratio (median of $rounds rounds: ${round_ratios[*]}; target >= 0.7); the last round's painters: $paint_beside"
# The watchers of the painted canvases: watcher i watches canvas i % 16, painter p paints canvas p.
painted=$(awk -v p="$painters" 'BEGIN { n = 0; for (i = 0; i < 1000; i++) if (i % 16 < p) n++; print n }')
echo "a painter sends $(hold_field "$paint_alone" request_bytes_per_second) bytes a second of painting" \
  "($(hold_field "$paint_alone" line_bytes_per_second) of them preview lines); each watcher of a painted canvas received" \
  "$(awk -v b="$received_bytes" -v n="$painted" 'BEGIN { printf "%.0f", b / n / 5 }') bytes a second" \
  "($(awk -v v="$received_previews" -v n="$painted" 'BEGIN { printf "%.1f", v / n / 5 }') previews)"
echo "server RSS with 10,000 watchers receiving previews: $((rss_previews / 1024)) MB (target < 200 MB); the painters: $rss_paint"

mkdir -p "$build/bench"
{
  echo "{"
  echo "  \"appends_per_latency_run\": $appends, \"seconds_per_throughput_run\": $seconds,"
  for name in one hundred thousand crowd pg_same pg_across pg_across_thousand alone watched; do
    echo "  \"$name\": ${result[$name]},"
  done
  for r in $(seq "$rounds"); do
    echo "  \"unpreviewed_$r\": ${result[unpreviewed_$r]}, \"previewed_$r\": ${result[previewed_$r]},"
  done
  echo "  \"preview_throughput_ratio\": $preview_ratio,"
  echo "  \"watchers_beside_throughput\": $watched_hold,"
  echo "  \"painters_alone\": $paint_alone, \"painters_beside_throughput\": $paint_beside,"
  echo "  \"previews_to_1000_watchers_in_5s\": {\"previews\": $received_previews, \"bytes\": $received_bytes},"
  echo "  \"rss_kb\": {\"no_stream\": $rss_none, \"streams_10000\": $rss_crowd, \"streams_10000_previews\": $rss_previews}"
  echo "}"
} > "$build/bench/live.json"
echo "live.sh: figures in $build/bench/live.json"
