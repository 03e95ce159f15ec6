#!/usr/bin/env bash
# Opening a canvas of 100,000 strokes in the app's classes (fetch from kelvaro-server on SQLite,
# read, draw) beside nginx sending the same reply bytes as a file and our reader on them,
# everything on 127.0.0.1 and bounded in time. nginx runs from a configuration in a temporary
# folder, never as a system service.   usage: bench/display_open.sh BUILD
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
strokes=${KELVARO_BENCH_OPEN_STROKES:-100000} rounds=${KELVARO_BENCH_OPEN_ROUNDS:-3}
server="$build/bin/kelvaro-server"
fill="$build/bench-bin/kelvaro-bench-fill"
open="$build/bench-bin/kelvaro-bench-open"
need_built "$server" "$fill" "$open"
need_tools nginx curl

bench_begin open

"$fill" --db "$tmp/open.sqlite3" open@1 "$strokes"
start_kelvaro server --db "$tmp/open.sqlite3"

mkdir -p "$tmp/www"
curl -s --max-time 60 -H 'Content-Type: text/plain; charset=utf-8' -H 'Expect:' \
  --data-binary 'open@1: get_strokes: ' -o "$tmp/www/strokes.txt" "http://127.0.0.1:$server_port/"
nginx_port=$(free_port)
cat > "$tmp/nginx.conf" << CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$nginx_port;
    default_type text/plain;
    location / { root $tmp/www; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
started+=("$!")
wait_for_port "$nginx_port"

# The fetch alone, for the table: what the server's reply takes of the whole.
times=()
for i in 1 2 3; do
  times+=("$(curl -s --max-time 60 -H 'Content-Type: text/plain; charset=utf-8' -H 'Expect:' \
    --data-binary 'open@1: get_strokes: ' -o /dev/null -w '%{time_total}' "http://127.0.0.1:$server_port/")")
done
echo "get_strokes from kelvaro-server alone (curl, median of 3): $(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p) s"
KELVARO_PROFILE="$tmp/profile" timeout 600 "$open" "http://127.0.0.1:$server_port/" \
  "http://127.0.0.1:$nginx_port/strokes.txt" open@1 "$strokes" "$rounds"
