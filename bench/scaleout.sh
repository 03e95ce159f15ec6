#!/usr/bin/env bash
# kelvaro-server scaled out: 1, 2 and 4 processes on one PostgreSQL behind nginx configured by
# the README's recipe (docs/nginx-kelvaro.conf, one server line per process), 200 watchers of
# the canvases written to, held through the proxy (so spread over the processes), and appends
# from 64 keep-alive connections (wrk, 8 threads) for SECONDS each, through the proxy: to 16
# canvases (as bench/server.sh writes them: each canvas's changes wait for one another across the
# processes, since its numbers are given in order) and to 256. Prints appends a second, their
# ratio to one process and what the database's sessions waited for; writes
# BUILD/bench/scaleout.json.
# Everything on 127.0.0.1; nginx and PostgreSQL run from a temporary folder.
#   usage: bench/scaleout.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${KELVARO_BENCH_SECONDS:-10}
threads=8 connections=64 watchers=200
server="$build/bin/kelvaro-server"
live="$build/bench-bin/kelvaro-bench-live"
need_built "$server" "$live"
need_tools wrk nginx
find_postgres
ulimit -n "$(ulimit -Hn)"

bench_begin scaleout
export KELVARO_BENCH_LUA="$here/server"
start_postgres

# nginx with the recipe, passing to the ports given; sets nginx_pid and nginx_port. A port
# taken between the look and the bind is tried again with another.
start_proxy() {
  local servers="" p attempt
  for p in "$@"; do servers+="    server 127.0.0.1:$p;\n"; done
  for attempt in 1 2 3 4 5; do
    nginx_port=$(free_port)
    local recipe
    recipe=$(sed -e "s|^    server 127.0.0.1:8080;$|${servers%\\n}|" \
                 -e "s|listen 127.0.0.1:8081;|listen 127.0.0.1:$nginx_port;|" "$here/../docs/nginx-kelvaro.conf")
    cat > "$tmp/nginx.conf" << CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
$(nginx_temp_paths)
  keepalive_requests 100000000;
$recipe
}
CONF
    nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' 2>> "$tmp/nginx.err" &
    nginx_pid=$!; started+=("$nginx_pid")
    local i
    for i in $(seq 100); do
      (exec 3<> "/dev/tcp/127.0.0.1/$nginx_port") 2> /dev/null && return 0
      kill -0 "$nginx_pid" 2> /dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
  done
  echo "scaleout.sh: nginx did not start:" >&2; tail -n 3 "$tmp/nginx.err" >&2; return 1
}
stop_proxy() { kill -TERM "$nginx_pid"; wait "$nginx_pid" || true; }

start_hold() { start_held hold "watching $watchers" 30 "$live" hold "$nginx_port" "$watchers" "bench@" 16; }
stop_hold() { stop_held hold; }

# What the database's sessions wait for while the appends run (what limits them): the active
# sessions' wait events, sampled every 0.2 s, counted into $tmp/waits-N.
sample_waits() {
  local i
  for i in $(seq $((seconds * 5 - 5))); do
    "$pgbin/psql" -X -A -t -d "$conninfo" -c \
      "select coalesce(wait_event_type || ':' || wait_event, 'CPU') from pg_stat_activity
       where state = 'active' and pid <> pg_backend_pid() and backend_type = 'client backend'" \
      >> "$tmp/waits-$1.raw" 2> /dev/null || true
    sleep 0.2
  done
  sort "$tmp/waits-$1.raw" 2> /dev/null | uniq -c | sort -rn | head -n 4 > "$tmp/waits-$1" || true
}

# The CPU time (clock ticks) that these processes and their children have used so far.
ticks_of() {
  local pid total=0 t
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    t=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat")
    total=$((total + t))
  done
  echo "$total"
}
# The database's processes: the postmaster and its children.
pg_pids() {
  local master
  master=$(head -n 1 "$tmp/pg/data/postmaster.pid")
  echo "$master" $(pgrep -P "$master")
}
hz=$(getconf CLK_TCK)
cores_used() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.1f", t / hz / s }'; }

declare -A per_second server_cores db_cores
runid=0
for canvases in 16 256; do
  for n in 1 2 4; do
    key="${canvases}_$n"
    echo "scaleout.sh: $n process(es) behind nginx, $watchers watchers, appends to $canvases canvases for ${seconds}s"
    ports=() pids=()
    for i in $(seq "$n"); do
      start_kelvaro "p$i" --postgres "$conninfo" --trusted-proxy 127.0.0.1 --write-rate 0 \
        --max-per-address 100000 --max-streams-per-address 100000
      pid_var="p${i}_pid" port_var="p${i}_port"
      pids+=("${!pid_var}"); ports+=("${!port_var}")
    done
    start_proxy "${ports[@]}"
    start_hold
    runid=$((runid + 1))
    sample_waits "$key" &
    sampler=$!
    pg_before=$(pg_pids)
    servers_before=$(ticks_of "${pids[@]}") db_before=$(ticks_of $pg_before)
    line=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s -s "$here/server/append.lua" \
      "http://127.0.0.1:$nginx_port/" -- "$runid" "$canvases" | grep '^{' | tail -n 1)
    [ -n "$line" ] || { echo "scaleout.sh: wrk gave no figures" >&2; exit 1; }
    errors=$(sed -n 's/.*"errors":\([0-9]*\).*"non_2xx":\([0-9]*\).*/\1 \2/p' <<< "$line")
    [ "$errors" = "0 0" ] || echo "scaleout.sh: $key: errors and non-2xx replies: $errors" >&2
    servers_after=$(ticks_of "${pids[@]}") db_after=$(ticks_of $(pg_pids))
    server_cores[$key]=$(cores_used $((servers_after - servers_before)))
    db_cores[$key]=$(cores_used $((db_after - db_before)))
    wait "$sampler" || true
    per_second[$key]=$(sed -n 's/.*"per_second":\([0-9.]*\).*/\1/p' <<< "$line")
    stop_hold
    stop_proxy
    for pid in "${pids[@]}"; do kill -TERM "$pid"; wait "$pid" || true; done
  done
done

cores=$(usable_cores)
echo
printf '%-48s %12s %8s %14s %10s\n' "appends through nginx, one PostgreSQL" "per second" "ratio" \
  "servers' cores" "db cores"
json=""
for canvases in 16 256; do
  for n in 1 2 4; do
    key="${canvases}_$n"
    printf '%-48s %12s %8s %14s %10s\n' "$n process(es), $canvases canvases" "${per_second[$key]}" \
      "$(ratio "${per_second[$key]}" "${per_second[${canvases}_1]}")" "${server_cores[$key]}" \
      "${db_cores[$key]}"
    json+="\"c${key}\":${per_second[$key]},"
  done
done
for canvases in 16 256; do
  for n in 1 2 4; do
    echo "waits, $n process(es), $canvases canvases: $(awk '{ c = $1; $1 = ""; printf "%s%s %s", (NR > 1 ? ", " : ""), substr($0, 2), c }' "$tmp/waits-${canvases}_$n")"
  done
done
echo "(cores in this process's affinity mask: $cores; targets 2: >= 1.6, 4: >= 2.8)"
mkdir -p "$build/bench"
printf '{%s"cores":%s,"two_ratio_256":%s,"four_ratio_256":%s}\n' "$json" "$cores" \
  "$(ratio "${per_second[256_2]}" "${per_second[256_1]}")" "$(ratio "${per_second[256_4]}" "${per_second[256_1]}")" \
  > "$build/bench/scaleout.json"
