#!/usr/bin/env bash
# The Debian packages as an operator gets them: CPack builds both from BUILD, the server's is
# unpacked into a temporary root (dpkg -x, nothing is installed on this machine), its files are
# where the unit and the README say, the unpacked server starts and answers, and systemd accepts
# the unit where systemd-analyze is present.   usage: package_test.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/kelvaro-package-test.XXXXXX)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2> /dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# gzip: quicker than the default for the sanitizer build's large binaries.
# (The packages land in packages/ below the folder cpack runs in.)
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/cpack" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip) > "$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
server_deb=$(ls "$tmp"/packages/kelvaro-server_*.deb 2> /dev/null | head -n 1)
app_deb=$(ls "$tmp"/packages/kelvaro_*.deb 2> /dev/null | head -n 1)
[ -n "$server_deb" ] || { cat "$tmp/cpack.log" >&2; fail "no kelvaro-server package"; }
[ -n "$app_deb" ] || { cat "$tmp/cpack.log" >&2; fail "no kelvaro package"; }

# What each package says of itself: its name and the libraries it needs.
control=$(dpkg-deb -f "$server_deb" Package Depends)
grep -q '^Package: kelvaro-server$' <<< "$control" || fail "server package: $control"
for lib in libsqlite3 libpq libssl; do
  grep -q "$lib" <<< "$control" || fail "the server package does not depend on $lib: $control"
done
[ "$(dpkg-deb -f "$app_deb" Package)" = kelvaro ] || fail "app package: $(dpkg-deb -f "$app_deb" Package)"
dpkg-deb -c "$app_deb" | grep '\./usr/bin/kelvaro$' > /dev/null || fail "the app package has no /usr/bin/kelvaro"

root="$tmp/root"
dpkg -x "$server_deb" "$root"
for f in usr/bin/kelvaro-server usr/bin/kelvaro-render; do
  [ -x "$root/$f" ] || fail "$f is missing or not executable"
done
for f in usr/lib/systemd/system/kelvaro-server.service usr/lib/systemd/system/kelvaro-server.socket \
  usr/share/doc/kelvaro-server/README.md \
  usr/share/doc/kelvaro-server/nginx-kelvaro.conf; do
  [ -f "$root/$f" ] || fail "$f is missing"
done
# The browser app goes in when the build had it to bake in.
site=$(sed -n 's/^KELVARO_WEB_SITE:PATH=//p' "$build/CMakeCache.txt")
web=()
if [ -n "$site" ] && [ -f "$site/index.html" ]; then
  for f in index.html kelvaro.js kelvaro.wasm; do
    [ -f "$root/usr/share/kelvaro/web/$f" ] || fail "the browser app's $f is missing"
  done
  web=(--web "$root/usr/share/kelvaro/web")
fi
unit="$root/usr/lib/systemd/system/kelvaro-server.service"
for line in 'ExecStart=/usr/bin/kelvaro-server' 'DynamicUser=yes' 'StateDirectory=kelvaro' \
  'ProtectSystem=strict' 'NoNewPrivileges=yes'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done

# The unpacked server runs from its root: it starts on a fresh database and answers.
"$root/usr/bin/kelvaro-server" --host 127.0.0.1 --port 0 --db "$tmp/db.sqlite3" "${web[@]}" \
  > "$tmp/server.out" 2> "$tmp/server.log" &
server_pid=$!
port=""
for _ in $(seq 300); do
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$tmp/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/server.log" >&2; fail "the unpacked server did not start"; }
exec 3<> "/dev/tcp/127.0.0.1/$port"
printf 'GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
status=$(head -n 1 <&3)
exec 3>&-
[[ "$status" == "HTTP/1.1 200"* ]] || fail "the unpacked server answered $status"
kill -TERM "$server_pid"; wait "$server_pid" || fail "the unpacked server did not exit cleanly"
server_pid=""

# systemd's own reading of the unit, beside the machine's own units; its ExecStart names the
# unpacked binary, which systemd checks for.
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$tmp/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" > "$tmp/unit/kelvaro-server.service"
  cp "$root/usr/lib/systemd/system/kelvaro-server.socket" "$tmp/unit/"
  systemd-analyze verify "$tmp/unit/kelvaro-server.service" "$tmp/unit/kelvaro-server.socket" \
    > "$tmp/verify.log" 2>&1 ||
    { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify refused the unit"; }
  if grep -v '^$' "$tmp/verify.log" | grep . > /dev/null; then
    cat "$tmp/verify.log" >&2; fail "systemd-analyze verify had more to say"
  fi
  # The sandboxing as systemd rates it: 0 is a service that can reach nothing, 10 one that can
  # reach everything; below 2 is what it calls good.
  exposure=$(systemd-analyze security --offline=yes "$tmp/unit/kelvaro-server.service" 2>&1 |
    sed -n 's/.*Overall exposure level for kelvaro-server.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
  awk -v e="$exposure" 'BEGIN { exit !(e < 2.0) }' || fail "the unit's exposure level is $exposure, not below 2"
else
  echo "package_test: no systemd-analyze here; the unit was not verified"
fi
echo "package_test: both packages build; the server's installs and runs from $(basename "$server_deb")"
