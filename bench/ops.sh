#!/usr/bin/env bash
# What running the server for real costs its clients, each as a ratio to a reference measured in
# the same run, everything on 127.0.0.1:
#  - the p99 of GET /healthz (kelvaro-bench-probe: KELVARO_BENCH_PROBES requests, 1000, each on
#    a new connection) while GET /metrics is scraped every 100 ms, against the same probe with
#    nobody scraping, KELVARO_BENCH_ROUNDS (3) of each in turn, averaged (target: at most 1.2);
#  - appends a second (wrk, 16 keep-alive connections) while `kelvaro-server backup` copies the
#    database, one copy after another, against appends on the same server with no backup:
#    as many windows of each in turn, KELVARO_BENCH_SECONDS (5) long, so that a machine whose
#    load changes meanwhile weighs on both alike (target: at least 0.8). The database holds one
#    canvas of big strokes, KELVARO_BENCH_BACKUP_MB megabytes (1024), made by a bounded loop.
# Prints a table; writes BUILD/bench/ops.json.   usage: bench/ops.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
probes=${KELVARO_BENCH_PROBES:-1000}
seconds=${KELVARO_BENCH_SECONDS:-5}
rounds=${KELVARO_BENCH_ROUNDS:-3}
megabytes=${KELVARO_BENCH_BACKUP_MB:-1024}
server="$build/bin/kelvaro-server"
fill="$build/bench-bin/kelvaro-bench-fill"
probe="$build/bench-bin/kelvaro-bench-probe"
need_built "$server" "$fill" "$probe"
need_tools wrk curl

bench_begin ops
export KELVARO_BENCH_LUA="$here/server"

# A stroke of 110,000 points is about 880 KB of text.
strokes=$(( megabytes * 1024 / 860 ))
echo "ops.sh: filling a database of about $megabytes MB ($strokes strokes) in $tmp"
"$fill" --db "$tmp/db.sqlite3" big@1 "$strokes" 110000 > /dev/null
db_mb=$(( $(stat -c %s "$tmp/db.sqlite3") / 1048576 ))
ln -s /dev/null "$tmp/server.log"
start_kelvaro server --db "$tmp/db.sqlite3" --max-per-address 100000 --write-rate 0 \
  --max-points 200000
port=$server_port

# appends NAME: appends a second for the window, into result[NAME].
declare -A result
appends() {
  local line
  line=$(wrk -t4 -c16 -d"${seconds}s" --timeout 5s -s "$here/server/append.lua" \
    "http://127.0.0.1:$port/" -- "$RANDOM$RANDOM" | grep '^{' | tail -n 1)
  [ -n "$line" ] || { echo "ops.sh: wrk gave no figures for $1" >&2; exit 1; }
  result[$1]=$(sed -n 's/.*"per_second":\([0-9.]*\).*/\1/p' <<< "$line")
}
# healthz NAME: the probe's p99 in milliseconds, into result[NAME].
healthz() {
  result[$1]=$("$probe" "$port" 127.0.0.1 "$probes" | awk '{print $4}')
}

# Some traffic first, so that the scrape carries every route's histogram.
appends warmup
echo "ops.sh: GET /healthz p99 over $probes probes, with and without a scrape every 100 ms"
quiet_sum=0; scraped_sum=0
for round in $(seq "$rounds"); do
  healthz quiet
  quiet_sum=$(awk -v a="$quiet_sum" -v b="${result[quiet]}" 'BEGIN { print a + b }')
  # One scraper on one kept-alive connection, as a monitoring server scrapes (a process a
  # scrape would weigh on the machine more than the scrape).
  scrapes=()
  for i in $(seq 3000); do scrapes+=(-o /dev/null "http://127.0.0.1:$port/metrics"); done
  curl -s --rate 10/s "${scrapes[@]}" &
  scraper=$!; started+=("$scraper")
  healthz scraped
  kill "$scraper"; wait "$scraper" 2> /dev/null || true
  scraped_sum=$(awk -v a="$scraped_sum" -v b="${result[scraped]}" 'BEGIN { print a + b }')
done
result[quiet]=$(awk -v a="$quiet_sum" -v n="$rounds" 'BEGIN { printf "%.3f", a / n }')
result[scraped]=$(awk -v a="$scraped_sum" -v n="$rounds" 'BEGIN { printf "%.3f", a / n }')
metrics_bytes=$(curl -s "http://127.0.0.1:$port/metrics" | wc -c)

echo "ops.sh: appends, $rounds rounds of ${seconds}s alone and ${seconds}s beside backups of the $db_mb MB database"
# backups_for SECONDS: backups one after another until the time is up (the last one cut there),
# each one counted in $tmp/backups.
echo 0 > "$tmp/backups"
backups_for() {
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    if timeout "$((end - SECONDS + 1))" "$server" backup --db "$tmp/db.sqlite3" "$tmp/copy.sqlite3" \
      > /dev/null 2>&1; then echo $(( $(cat "$tmp/backups") + 1 )) > "$tmp/backups"; fi
  done
}
alone_sum=0; backing_sum=0
for round in $(seq "$rounds"); do
  appends alone
  alone_sum=$(awk -v a="$alone_sum" -v b="${result[alone]}" 'BEGIN { print a + b }')
  backups_for "$seconds" &
  backer=$!; started+=("$backer")
  appends backing_up
  wait "$backer" || true
  backing_sum=$(awk -v a="$backing_sum" -v b="${result[backing_up]}" 'BEGIN { print a + b }')
done
backups=$(cat "$tmp/backups" 2> /dev/null || echo 0)
alone=$(awk -v a="$alone_sum" -v n="$rounds" 'BEGIN { printf "%.1f", a / n }')
result[backing_up]=$(awk -v a="$backing_sum" -v n="$rounds" 'BEGIN { printf "%.1f", a / n }')

printf '%-40s %12s %12s %8s\n' "figure" "value" "reference" "ratio"
printf '%-40s %12s %12s %8s\n' "healthz p99 ms, scraped every 100 ms" "${result[scraped]}" \
  "${result[quiet]}" "$(ratio "${result[scraped]}" "${result[quiet]}")"
printf '%-40s %12s %12s %8s\n' "appends/s during backups ($db_mb MB)" "${result[backing_up]}" \
  "$alone" "$(ratio "${result[backing_up]}" "$alone")"
echo "($backups backups finished in the window; the exposition is $metrics_bytes bytes)"
mkdir -p "$build/bench"
cat > "$build/bench/ops.json" << JSON
{
  "healthz_p99_scraped": {"p99_ms": ${result[scraped]}, "reference_ms": ${result[quiet]}, "ratio": $(ratio "${result[scraped]}" "${result[quiet]}")},
  "appends_during_backup": {"per_second": ${result[backing_up]}, "reference_per_second": $alone, "ratio": $(ratio "${result[backing_up]}" "$alone"), "database_mb": $db_mb, "backups": $backups}
}
JSON
