#!/usr/bin/env bash
# What running the server for real costs its clients, each as a ratio to a reference measured in
# the same run, everything on 127.0.0.1:
#  - the p99 of GET /healthz (kelvaro-bench-probe: KELVARO_BENCH_PROBES requests, 1000, each on
#    a new connection) while GET /metrics is scraped every 100 ms, against the same probe with
#    nobody scraping (target: at most 1.2);
#  - appends a second (wrk, 16 keep-alive connections, KELVARO_BENCH_SECONDS each, 10) while
#    `kelvaro-server backup` copies the database, one copy after another, against appends on the
#    same server with no backup, before and after (target: at least 0.8). The database holds one
#    canvas of big strokes, KELVARO_BENCH_BACKUP_MB megabytes (1024), made by a bounded loop.
# Prints a table; writes BUILD/bench/ops.json.   usage: bench/ops.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
probes=${KELVARO_BENCH_PROBES:-1000}
seconds=${KELVARO_BENCH_SECONDS:-10}
megabytes=${KELVARO_BENCH_BACKUP_MB:-1024}
server="$build/bin/kelvaro-server"
fill="$build/bench-bin/kelvaro-bench-fill"
probe="$build/bench-bin/kelvaro-bench-probe"
need_built "$server" "$fill" "$probe"
need_tools wrk curl

bench_begin ops
export KELVARO_BENCH_LUA="$here/server"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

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
healthz quiet
( while :; do curl -s -o /dev/null "http://127.0.0.1:$port/metrics"; sleep 0.1; done ) &
scraper=$!; started+=("$scraper")
healthz scraped
kill "$scraper"; wait "$scraper" 2> /dev/null || true
metrics_bytes=$(curl -s "http://127.0.0.1:$port/metrics" | wc -c)

echo "ops.sh: appends for ${seconds}s each: alone, beside backups of the $db_mb MB database, alone"
appends alone_before
backups=0
( n=0; while :; do "$server" backup --db "$tmp/db.sqlite3" "$tmp/copy.sqlite3" > /dev/null
    n=$((n + 1)); echo "$n" > "$tmp/backups"; done ) &
backer=$!; started+=("$backer")
appends backing_up
kill "$backer"; wait "$backer" 2> /dev/null || true
backups=$(cat "$tmp/backups" 2> /dev/null || echo 0)
appends alone_after
alone=$(awk -v a="${result[alone_before]}" -v b="${result[alone_after]}" 'BEGIN { printf "%.1f", (a + b) / 2 }')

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
