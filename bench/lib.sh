# Shared by the benchmark scripts that start processes: a temporary folder, the processes
# started (killed and waited for at exit), free ports on 127.0.0.1, and a PostgreSQL run from
# the temporary folder, never as a system service. Source it after `set -euo pipefail`;
# a script that needs more at exit defines bench_on_exit.
bench_name=$(basename "$0")
# How many times a figure is measured beside its reference, for its spread.
rounds=${KELVARO_BENCH_ROUNDS:-3}

# bench_begin TAG: the temporary folder in $tmp, cleaned at exit with everything started.
bench_begin() {
  tmp=$(mktemp -d "/tmp/kelvaro-bench-$1.XXXXXX")
  chmod 755 "$tmp"  # nginx workers and PostgreSQL run as other users
  started=()
  pg_running=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid
  if declare -F bench_on_exit > /dev/null; then bench_on_exit || true; fi
  for pid in "${started[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2> /dev/null || true; done
  [ -z "$pg_running" ] || as_pg "$pgbin/pg_ctl" -D "$tmp/pg/data" -m fast -w stop > /dev/null 2>&1 || true
  rm -rf "$tmp"
}

# need_built FILE...: an exit naming the first program of the build that is missing.
need_built() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "$bench_name: $f is missing; run make build first" >&2; exit 1; }
  done
}

# need_tools TOOL...: an exit naming the first command that is not installed.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "$bench_name: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
}

# The cores this script may run on: nproc reads the affinity mask (taskset), as the server does.
usable_cores() { nproc; }

# spread VALUES...: "median (min-max)" of the figures of the rounds.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

# field NAME KEY: the number under "KEY" in the JSON line that the caller's associative array
# result holds for NAME.
field() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<< "${result[$1]}"; }

# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# A port of 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then echo "$port"; return; fi
  done
}

wait_for_port() {
  local i
  for i in $(seq 300); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.1
  done
  echo "$bench_name: nothing listens on port $1" >&2; return 1
}

# The newest PostgreSQL's programs in $pgbin, or an exit naming what is missing.
find_postgres() {
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -V | tail -n 1)
  [ -x "$pgbin/initdb" ] || { echo "$bench_name: PostgreSQL is missing (scripts/install-deps)" >&2; exit 1; }
}

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# start_postgres: a fresh cluster in $tmp/pg on a free port; sets $conninfo.
start_postgres() {
  mkdir -p "$tmp/pg"
  [ "$(id -u)" -ne 0 ] || chown postgres "$tmp/pg"
  as_pg "$pgbin/initdb" -D "$tmp/pg/data" -A trust -U kelvaro > "$tmp/pg/initdb.log" 2>&1
  local port
  port=$(free_port)
  as_pg "$pgbin/pg_ctl" -D "$tmp/pg/data" -l "$tmp/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $tmp/pg -c max_connections=200" start > /dev/null ||
    { echo "$bench_name: PostgreSQL did not start:" >&2; tail -n 5 "$tmp/pg/server.log" >&2; exit 1; }
  pg_running=1
  conninfo="host=127.0.0.1 port=$port user=kelvaro dbname=postgres"
}

# start_kelvaro NAME OPTIONS...: $server on a free port of 127.0.0.1 with OPTIONS, its output in
# $tmp/NAME.out and its log in $tmp/NAME.log; sets NAME_pid and NAME_port once it listens.
start_kelvaro() {
  local name=$1; shift
  "$server" --host 127.0.0.1 --port 0 "$@" > "$tmp/$name.out" 2>> "$tmp/$name.log" &
  local pid=$! port="" i
  started+=("$pid")
  for i in $(seq 300); do
    port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$tmp/$name.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$bench_name: kelvaro-server did not start:" >&2; tail -n 5 "$tmp/$name.log" >&2; return 1; }
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_port" %s "$port"
}

# start_held NAME READY SECONDS CMD...: CMD in the background, its standard input a pipe held
# open on descriptor 7 (what it reads there, or its end at stop_held, tells it what to do), its
# output in $tmp/NAME.out; waits at most SECONDS for a line that begins with READY. Sets
# NAME_pid.
start_held() {
  local name=$1 ready=$2 seconds=$3 pid i; shift 3
  rm -f "$tmp/$name.in"; mkfifo "$tmp/$name.in"
  "$@" < "$tmp/$name.in" > "$tmp/$name.out" &
  pid=$!; started+=("$pid")
  printf -v "${name}_pid" %s "$pid"
  exec 7> "$tmp/$name.in"
  for i in $(seq $((seconds * 10))); do
    grep -q "^$ready" "$tmp/$name.out" && return 0
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  echo "$bench_name: $name did not get ready ($ready)" >&2; return 1
}
# stop_held NAME: closes its standard input and waits for it to end.
stop_held() { local pid_var="${1}_pid"; exec 7>&-; wait "${!pid_var}" || true; }

# The lines of an nginx http block that keep its files in $tmp.
nginx_temp_paths() {
  local what
  for what in client_body proxy fastcgi uwsgi scgi; do
    printf '  %s_temp_path %s/nginx-%s;\n' "$what" "$tmp" "${what#client_}"
  done
}
