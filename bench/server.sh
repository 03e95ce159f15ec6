#!/usr/bin/env bash
# Load test of kelvaro-server, everything on 127.0.0.1 and bounded in time:
#  - 64 keep-alive connections (wrk, 8 threads) for SECONDS each: nginx answering "return 200",
#    our GET /healthz, appends to 16 canvases with SQLite, the same with PostgreSQL;
#  - the same four again while 1,000 further keep-alive connections sit idle;
#  - a get_strokes of a canvas of 100,000 strokes, both backends, beside nginx sending a file
#    of the same bytes;
#  - that canvas's picture: drawn in full on the first request, then from the cache (64
#    connections, beside nginx serving the same PNG file), and after one new stroke.
# The get_strokes and the cached picture are measured ROUNDS times (3 unless
# KELVARO_BENCH_ROUNDS says), each beside its reference, and the spread of the ratios printed.
# nginx is at its best: sendfile, no access log, a worker per usable core. nginx and PostgreSQL
# run from configurations in a temporary folder, never as system services.
# Prints a table; writes BUILD/bench/server.json.   usage: bench/server.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${KELVARO_BENCH_SECONDS:-10}
threads=8 connections=64 crowd=1000 big=100000
server="$build/bin/kelvaro-server"
fill="$build/bench-bin/kelvaro-bench-fill"
idle="$build/bench-bin/kelvaro-bench-idle"
need_built "$server" "$fill" "$idle"
need_tools wrk nginx curl
find_postgres
ulimit -n "$(ulimit -Hn)"

bench_begin server
export KELVARO_BENCH_LUA="$here/server"

# kelvaro-server with the given storage options; sets server_pid and server_port.
start_server() { start_kelvaro server --max-per-address 100000 --write-rate 0 "$@"; }
stop_server() { kill -TERM "$server_pid"; wait "$server_pid" || { echo "server.sh: kelvaro-server did not exit cleanly" >&2; return 1; }; }

# The idle crowd: connections that made one request and then sit still.
start_crowd() { start_held crowd "idle $crowd" 30 "$idle" 127.0.0.1 "$1" "$crowd" /healthz; }
stop_crowd() { stop_held crowd; }

declare -A result
# run NAME PORT SCRIPT [ARGS...]: one wrk run; its JSON line goes into result[NAME].
run() {
  local name=$1 port=$2 script=$3; shift 3
  local line
  line=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s -s "$here/server/$script" \
    "http://127.0.0.1:$port/" -- "$@" | grep '^{' | tail -n 1)
  [ -n "$line" ] || { echo "server.sh: wrk gave no figures for $name" >&2; return 1; }
  result[$name]=$line
}

# The median of five timed requests: curl ARGS..., seconds.
median_time() {
  local times=() i
  for i in 1 2 3 4 5; do times+=("$(curl -s -o "$tmp/reply.txt" -w '%{time_total}' "$@")"); done
  printf '%s\n' "${times[@]}" | sort -g | sed -n 3p
}

echo "server.sh: preparing nginx and PostgreSQL in $tmp"
mkdir -p "$tmp/www"
nginx_port=$(free_port)
cat > "$tmp/nginx.conf" << CONF
worker_processes $(usable_cores);
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
$(nginx_temp_paths)
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type text/plain;
    location = /healthz { return 200 "ok\n"; }
    location / { root $tmp/www; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
started+=("$!")
wait_for_port "$nginx_port"

start_postgres

for phase in quiet crowd; do
  echo "server.sh: $phase: nginx, healthz, SQLite appends, PostgreSQL appends (${seconds}s each)"
  [ "$phase" = quiet ] && runid=1 || runid=2
  [ "$phase" = quiet ] || start_crowd "$nginx_port"
  run "nginx_$phase" "$nginx_port" get.lua /healthz
  [ "$phase" = quiet ] || stop_crowd

  start_server --db "$tmp/bench.sqlite3"
  [ "$phase" = quiet ] || start_crowd "$server_port"
  run "healthz_$phase" "$server_port" get.lua /healthz
  run "sqlite_$phase" "$server_port" append.lua "$runid"
  [ "$phase" = quiet ] || stop_crowd
  stop_server

  start_server --postgres "$conninfo"
  [ "$phase" = quiet ] || start_crowd "$server_port"
  run "postgres_$phase" "$server_port" append.lua "$runid"
  [ "$phase" = quiet ] || stop_crowd
  stop_server
done

echo "server.sh: get_strokes of $big strokes, $rounds rounds beside nginx sending the same bytes"
post=(-H 'Content-Type: text/plain; charset=utf-8' -H 'Expect:' --data-binary 'big@1: get_strokes: ')
"$fill" --db "$tmp/big.sqlite3" big@1 "$big"
start_server --db "$tmp/big.sqlite3"
get_sqlite=() get_nginx=() get_ratio=()
for round in $(seq "$rounds"); do
  get_sqlite+=("$(median_time "${post[@]}" "http://127.0.0.1:$server_port/")")
  lines=$(wc -l < "$tmp/reply.txt")
  [ "$lines" -eq "$big" ] || { echo "server.sh: get_strokes gave $lines lines, not $big" >&2; exit 1; }
  [ "$round" -gt 1 ] || cp "$tmp/reply.txt" "$tmp/www/strokes.txt"
  get_nginx+=("$(median_time "http://127.0.0.1:$nginx_port/strokes.txt")")
  get_ratio+=("$(ratio "${get_sqlite[-1]}" "${get_nginx[-1]}")")
done
reply_bytes=$(wc -c < "$tmp/www/strokes.txt")

echo "server.sh: the picture of $big strokes: in full, cached ($rounds x ${seconds}s, beside nginx), after one new stroke"
picture="http://127.0.0.1:$server_port/canvas/big@1.png"
picture_full=$(curl -s -o "$tmp/www/picture.png" -w '%{time_total}' "$picture")
[ "$(head -c 4 "$tmp/www/picture.png" | tail -c 3)" = PNG ] || { echo "server.sh: the picture is no PNG" >&2; exit 1; }
picture_bytes=$(wc -c < "$tmp/www/picture.png")
picture_ratio=() picture_rates=() picture_nginx_rates=()
for round in $(seq "$rounds"); do
  run picture_cached "$server_port" get.lua /canvas/big@1.png
  run picture_nginx "$nginx_port" get.lua /picture.png
  picture_rates+=("$(field picture_cached per_second)")
  picture_nginx_rates+=("$(field picture_nginx per_second)")
  # Time per request against nginx's.
  picture_ratio+=("$(ratio "${picture_nginx_rates[-1]}" "${picture_rates[-1]}")")
done
# One new stroke, then its picture: the median of five.
times=()
for i in 1 2 3 4 5; do
  curl -s -o /dev/null -H 'Content-Type: text/plain; charset=utf-8' -H 'Expect:' --data-binary \
    "big@1: append:  client_time:$((9000000000000 + i)) server_time:0 user_name:bench@1 pen_properties:color=ff2040a0,width=9,density=200 layer:1 points: 40-60 120-200 260-90" \
    "http://127.0.0.1:$server_port/"
  times+=("$(curl -s -o /dev/null -w '%{time_total}' "$picture")")
done
picture_after_stroke=$(printf '%s\n' "${times[@]}" | sort -g | sed -n 3p)
stop_server
"$fill" --postgres "$conninfo" big@1 "$big"
start_server --postgres "$conninfo"
get_postgres=$(median_time "${post[@]}" "http://127.0.0.1:$server_port/")
lines=$(wc -l < "$tmp/reply.txt")
[ "$lines" -eq "$big" ] || { echo "server.sh: get_strokes gave $lines lines, not $big" >&2; exit 1; }
stop_server

echo
printf '%-28s %12s %9s %9s %7s %8s\n' run "requests/s" "p50 ms" "p99 ms" errors non-2xx
for phase in quiet crowd; do
  for what in nginx healthz sqlite postgres; do
    name="${what}_$phase"
    printf '%-28s %12s %9s %9s %7s %8s\n' "$what ($([ $phase = quiet ] && echo alone || echo "+$crowd idle"))" \
      "$(field "$name" per_second)" "$(field "$name" p50_ms)" "$(field "$name" p99_ms)" \
      "$(field "$name" errors)" "$(field "$name" non_2xx)"
  done
done
echo
for phase in quiet crowd; do
  echo "$phase: SQLite appends / healthz $(ratio "$(field sqlite_$phase per_second)" "$(field healthz_$phase per_second)") (target >= 0.25)," \
    "PostgreSQL appends / healthz $(ratio "$(field postgres_$phase per_second)" "$(field healthz_$phase per_second)")," \
    "healthz / nginx $(ratio "$(field healthz_$phase per_second)" "$(field nginx_$phase per_second)") (target >= 0.50)"
done
echo "picture of $big strokes ($picture_bytes bytes), 64 connections: cached $(spread "${picture_rates[@]}") requests/s," \
  "nginx serving the PNG file $(spread "${picture_nginx_rates[@]}") requests/s: time per request / nginx's" \
  "$(spread "${picture_ratio[@]}") (target <= 1.5);" \
  "in full ${picture_full}s, after one new stroke ${picture_after_stroke}s:" \
  "$(ratio "$picture_after_stroke" "$picture_full") of a full render (target <= 0.05)"
echo "get_strokes of $big strokes ($reply_bytes bytes): SQLite $(spread "${get_sqlite[@]}")s, PostgreSQL ${get_postgres}s," \
  "nginx sending the same bytes $(spread "${get_nginx[@]}")s: SQLite / nginx $(spread "${get_ratio[@]}") (target <= 1.5)"

mkdir -p "$build/bench"
{
  echo "{"
  echo "  \"seconds_per_run\": $seconds, \"connections\": $connections, \"idle_connections\": $crowd,"
  for name in nginx_quiet healthz_quiet sqlite_quiet postgres_quiet nginx_crowd healthz_crowd sqlite_crowd; do
    echo "  \"$name\": ${result[$name]},"
  done
  echo "  \"postgres_crowd\": ${result[postgres_crowd]},"
  echo "  \"picture_cached\": ${result[picture_cached]}, \"picture_nginx\": ${result[picture_nginx]},"
  echo "  \"picture\": {\"strokes\": $big, \"bytes\": $picture_bytes, \"full_s\": $picture_full, \"after_one_stroke_s\": $picture_after_stroke},"
  echo "  \"picture_ratios\": [$(IFS=,; echo "${picture_ratio[*]}")],"
  echo "  \"get_strokes\": {\"strokes\": $big, \"bytes\": $reply_bytes, \"sqlite_s\": [$(IFS=,; echo "${get_sqlite[*]}")], \"postgres_s\": $get_postgres, \"nginx_same_bytes_s\": [$(IFS=,; echo "${get_nginx[*]}")], \"ratios\": [$(IFS=,; echo "${get_ratio[*]}")]}"
  echo "}"
} > "$build/bench/server.json"
echo "server.sh: figures in $build/bench/server.json"
