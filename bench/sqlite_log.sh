#!/usr/bin/env bash
# The SQLite write-ahead log under a steady load of appends (64 keep-alive connections, wrk, for
# SECONDS): its largest size against its budget (4 MiB) and against the database, and the
# appends a second beside /healthz a second of the same server, the reference of this run.
# Everything on 127.0.0.1.   usage: bench/sqlite_log.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${KELVARO_BENCH_SECONDS:-10}
server="$build/bin/kelvaro-server"
[ -x "$server" ] || { echo "sqlite_log.sh: $server is missing; run make build first" >&2; exit 1; }
command -v wrk > /dev/null || { echo "sqlite_log.sh: wrk is missing (scripts/install-deps)" >&2; exit 1; }
bench_begin sqlite-log
export KELVARO_BENCH_LUA="$here/server"
budget=$((4 << 20))

per_second() {
  wrk -t8 -c64 -d"${seconds}s" --timeout 5s -s "$here/server/$1" "http://127.0.0.1:$server_port/" -- "$2" |
    grep '^{' | tail -n 1 | sed -n 's/.*"per_second":\([0-9.]*\).*/\1/p'
}
size() { stat -c %s "$1" 2> /dev/null || echo 0; }

start_kelvaro server --max-per-address 100000 --write-rate 0 --db "$tmp/log.sqlite3"
healthz=$(per_second get.lua /healthz)
(while :; do size "$tmp/log.sqlite3-wal"; sleep 0.2; done) > "$tmp/sizes" &
started+=("$!")
appends=$(per_second append.lua 1)
kill "${started[-1]}"
largest=$(sort -n "$tmp/sizes" | tail -n 1)
database=$(size "$tmp/log.sqlite3")
echo "appends $appends/s, healthz $healthz/s: appends / healthz $(ratio "$appends" "$healthz");" \
  "largest log $largest bytes: / budget $(ratio "$largest" "$budget"), / database $(ratio "$largest" "$database")"
printf '{"appends_per_second":%s,"healthz_per_second":%s,"largest_log":%s,"database":%s,"budget":%s}\n' \
  "$appends" "$healthz" "$largest" "$database" "$budget" > "$build/bench/sqlite_log.json"
