#!/usr/bin/env bash
# The server's SQLite appends (64 keep-alive connections, wrk, for SECONDS, to 16 canvases)
# beside two references measured in the same round: the same server's GET /healthz, and SQLite
# alone doing the writer's statements (kelvaro-bench-sqlite-bare: 64 threads, one append per
# commit; and one thread, 64 appends per commit), each on a fresh database in the same folder.
# ROUNDS rounds (3 unless KELVARO_BENCH_ROUNDS says); prints each ratio's median and spread,
# and the write-ahead log's largest size under the appends against its budget (4 MiB) and
# against the database. Everything on 127.0.0.1.   usage: bench/sqlite_appends.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${KELVARO_BENCH_SECONDS:-10}
server="$build/bin/kelvaro-server"
bare="$build/bench-bin/kelvaro-bench-sqlite-bare"
need_built "$server" "$bare"
need_tools wrk
bench_begin sqlite-appends
export KELVARO_BENCH_LUA="$here/server"

per_second() {
  wrk -t8 -c64 -d"${seconds}s" --timeout 5s -s "$here/server/$1" "http://127.0.0.1:$server_port/" -- "$2" |
    grep '^{' | tail -n 1 | sed -n 's/.*"per_second":\([0-9.]*\).*/\1/p'
}
bare_per_second() {
  "$bare" "$tmp/bare-$1-$round.sqlite3" "$1" "$seconds" 64 | sed -n 's/.*"per_second":\([0-9.]*\).*/\1/p'
}

size() { stat -c %s "$1" 2> /dev/null || echo 0; }
budget=$((4 << 20))
largest=0 database=0
appends=() healthz=() threads=() batched=()
to_healthz=() to_threads=() to_batched=()
for round in $(seq "$rounds"); do
  echo "sqlite_appends.sh: round $round of $rounds (${seconds}s each: healthz, appends, bare threads, bare batched)"
  start_kelvaro server --max-per-address 100000 --write-rate 0 --db "$tmp/server-$round.sqlite3"
  healthz+=("$(per_second get.lua /healthz)")
  db="$tmp/server-$round.sqlite3"
  (while :; do size "$db-wal"; sleep 0.2; done) > "$tmp/sizes" &
  sampler=$!
  started+=("$sampler")
  appends+=("$(per_second append.lua "$round")")
  kill "$sampler"
  wait "$sampler" 2> /dev/null || true
  round_largest=$(sort -n "$tmp/sizes" | tail -n 1)
  if [ "$round_largest" -gt "$largest" ]; then largest=$round_largest database=$(size "$db"); fi
  kill -TERM "$server_pid"
  wait "$server_pid" || { echo "sqlite_appends.sh: kelvaro-server did not exit cleanly" >&2; exit 1; }
  threads+=("$(bare_per_second threads)")
  batched+=("$(bare_per_second batched)")
  to_healthz+=("$(ratio "${appends[-1]}" "${healthz[-1]}")")
  to_threads+=("$(ratio "${appends[-1]}" "${threads[-1]}")")
  to_batched+=("$(ratio "${appends[-1]}" "${batched[-1]}")")
done

echo "SQLite appends $(spread "${appends[@]}")/s, healthz $(spread "${healthz[@]}")/s," \
  "bare SQLite 64 threads $(spread "${threads[@]}")/s, one thread in batches of 64 $(spread "${batched[@]}")/s"
echo "appends / healthz $(spread "${to_healthz[@]}") (target >= 0.25);" \
  "appends / bare threads $(spread "${to_threads[@]}") (target >= 1.0);" \
  "appends / bare batched $(spread "${to_batched[@]}") (target >= 0.7)"
echo "largest log $largest bytes: / budget $(ratio "$largest" "$budget"), / database $(ratio "$largest" "$database")"
list() { local IFS=,; echo "[$*]"; }
mkdir -p "$build/bench"
printf '{"appends":%s,"healthz":%s,"bare_threads":%s,"bare_batched":%s,"to_healthz":%s,"to_threads":%s,"to_batched":%s,"largest_log":%s,"database":%s,"budget":%s}\n' \
  "$(list "${appends[@]}")" "$(list "${healthz[@]}")" "$(list "${threads[@]}")" "$(list "${batched[@]}")" \
  "$(list "${to_healthz[@]}")" "$(list "${to_threads[@]}")" "$(list "${to_batched[@]}")" \
  "$largest" "$database" "$budget" > "$build/bench/sqlite_appends.json"
