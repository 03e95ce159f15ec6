#!/usr/bin/env bash
# What greedy clients cost everyone else, everything on 127.0.0.0/8 and bounded in time: the
# p99 of GET /healthz for a well-behaved client (127.0.0.1, a new connection per request) while
# another address (127.0.0.2) holds 10,000 idle connections, while 5,000 connections trickle a
# header a byte at a time, and while 100 clients ask for a 100,000-stroke canvas and never read
# it; then the idle crowd and the unread replies again from many addresses (127.0.2.1 on), so
# that no per-address share stops them, and 9,000 change streams 64 to an address beside an idle
# connection from each of 1,000 more addresses; then, on a canvas of 160 strokes of about 880 KB
# each, 127.0.0.3's 60 change streams from the first change, 40 get_strokes and 40 appends of
# users new to the canvas, none of them ever read, each on a server just started. Each against
# the same probe on the idle server of the same run (target: at most 3 times), with the server's
# largest resident memory in each (target: under 300 MB; under 600 MB for the big strokes). The
# greedy clients have KELVARO_BENCH_SETTLE seconds (5) to take what they can before the probe
# starts.
# Prints a table; writes BUILD/bench/server_hardening.json.   usage: bench/server_hardening.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
probes=${KELVARO_BENCH_PROBES:-300}
big=100000
huge_strokes=160
huge_points=110000  # about 880 KB a stroke, under --max-body
server="$build/bin/kelvaro-server"
fill="$build/bench-bin/kelvaro-bench-fill"
hostile="$build/bench-bin/kelvaro-bench-hostile"
probe="$build/bench-bin/kelvaro-bench-probe"
need_built "$server" "$fill" "$hostile" "$probe"
ulimit -n "$(ulimit -Hn)"

bench_on_exit() { exec 7>&- 2> /dev/null; }
bench_begin hard

"$fill" --db "$tmp/db.sqlite3" big@1 "$big" > /dev/null
"$fill" --db "$tmp/db.sqlite3" huge@1 "$huge_strokes" "$huge_points" > /dev/null
# The greedy clients' requests would fill the request log: it goes nowhere.
ln -s /dev/null "$tmp/server.log"
start_kelvaro server --db "$tmp/db.sqlite3" --max-points 200000
port=$server_port

rss_mb() { echo $(( $(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status") / 1024 )); }

# probe NAME: the p99 now and the most memory seen while probing.
declare -A p99 rss failed
measure() {
  local name=$1 peak=0 now out
  "$probe" "$port" 127.0.0.1 "$probes" > "$tmp/probe.out" &
  local probe_pid=$!
  while kill -0 "$probe_pid" 2> /dev/null; do
    now=$(rss_mb); [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  wait "$probe_pid"
  out=$(cat "$tmp/probe.out")
  p99[$name]=$(echo "$out" | awk '{print $4}')
  failed[$name]=$(echo "$out" | awk '{print $6}')
  now=$(rss_mb); [ "$now" -gt "$peak" ] && peak=$now
  rss[$name]=$peak
}

# under NAME FROM COUNT MODE [CANVAS]: the probe while the greedy clients of MODE are at work.
under() {
  local name=$1 from=$2; shift 2
  rm -f "$tmp/hostile.in"; mkfifo "$tmp/hostile.in"
  "$hostile" "$port" "$from" "$@" < "$tmp/hostile.in" > "$tmp/hostile.out" &
  local pid=$!; started+=("$pid")
  exec 7> "$tmp/hostile.in"
  for i in $(seq 600); do
    grep -q '^ready' "$tmp/hostile.out" 2> /dev/null && break
    kill -0 "$pid" 2> /dev/null || { echo "server_hardening.sh: the $name clients did not start" >&2; exit 1; }
    sleep 0.1
  done
  sleep "${KELVARO_BENCH_SETTLE:-5}"
  measure "$name"
  exec 7>&-
  wait "$pid" || true
  sleep 1
}

echo "server_hardening.sh: GET /healthz p99 over $probes probes"
measure idle
scenarios=(idle idle_connections trickled_headers unread_replies many_idle many_unread many_streams
           big_unread_streams big_unread_replies big_unread_appends)
under idle_connections 127.0.0.2 10000 idle
under trickled_headers 127.0.0.2 5000 trickle
under unread_replies 127.0.0.2 100 stop big@1
under many_idle spread 9500 idle
under many_unread spread 100 stop big@1
under many_streams spread 9000 crowd big@1
# Each big-stroke attack meets a server of its own, so that its memory is its own.
restart() {
  kill "$server_pid"; wait "$server_pid" || true
  start_kelvaro server --db "$tmp/db.sqlite3" --max-points 200000
  port=$server_port
}
restart; under big_unread_streams 127.0.0.3 60 stop-events huge@1
restart; under big_unread_replies 127.0.0.3 40 stop huge@1
restart; under big_unread_appends 127.0.0.3 40 stop-append huge@1

printf '%-18s %10s %8s %8s %8s\n' "while" "p99 ms" "ratio" "failed" "RSS MB"
for name in "${scenarios[@]}"; do
  printf '%-18s %10s %8s %8s %8s\n' "$name" "${p99[$name]}" "$(ratio "${p99[$name]}" "${p99[idle]}")" \
    "${failed[$name]}" "${rss[$name]}"
done
mkdir -p "$build/bench"
{
  echo "{"
  sep=""
  for name in "${scenarios[@]}"; do
    printf '%s  "%s": {"p99_ms": %s, "ratio_to_idle": %s, "failed": %s, "rss_mb": %s}' "$sep" "$name" \
      "${p99[$name]}" "$(ratio "${p99[$name]}" "${p99[idle]}")" "${failed[$name]}" "${rss[$name]}"
    sep=$',\n'
  done
  printf '\n}\n'
} > "$build/bench/server_hardening.json"
