#!/usr/bin/env bash
# Web server benchmark. Builds the release vmtally and the load driver
# bench/mg_web_bench, installs Debian's nginx when it is missing, and starts
# both servers on free loopback ports with the same web root: vmtally from a
# fresh program directory with its default workers, nginx with one worker,
# no access log and its pid and error files in a temporary directory. The
# driver then keeps 64 connections busy with "GET /bench.html" (a 2.7 KB
# file) against each in turn and prints both rates and their ratio, then
# with "GET /getservervalue?value=version" of a signed-in administrator
# (cookies and CSRF token) against vmtally alone, and last with the
# administrator's POST /getpolldata of an overview page. Both
# servers are stopped when the script ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/rel}
seconds=${SECONDS_MEASURED:-10}

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx
  # The system's own nginx is not part of the run and must not hold port 80.
  $SUDO service nginx stop >/dev/null 2>&1 || true
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target vmtally vmtstartup mg_web_bench

work=$(mktemp -d /tmp/vmt_web_bench_XXXXXX)
# nginx started by root serves through an unprivileged worker: the web root
# must be readable by others.
chmod 755 "$work"
vmtally_pid=""
cleanup() {
  [ -n "$vmtally_pid" ] && kill "$vmtally_pid" 2>/dev/null && wait "$vmtally_pid" 2>/dev/null
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench_web: nothing listens on port $1" >&2
  cat "$work/vmtally.out" >&2 || true
  return 1
}

# The web root both servers serve.
program="$work/vmtally"
mkdir -p "$program/updates" "$program/utilities" \
  "$program/databases/default/main" "$program/databases/default/video"
cp "$build/vmtally" "$build/startup/vmtstartup" "$program/"
cp -r data/. "$program/"
root="$program/webclient"
python3 - "$root/bench.html" <<'PY'
import sys
row = "<p>Requests by host, user and category for the last hour of the day.</p>\n"
body = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n"
while len(body) + len(row) + len("</body></html>\n") <= 2700:
    body += row
body += "</body></html>\n"
body += " " * (2700 - len(body))
open(sys.argv[1], "w").write(body)
PY
length=$(stat -c %s "$root/bench.html")

vmtally_port=$(free_port)
# Plain HTTP: the comparison is of the servers, not of TLS.
sed -i "s/port = \"8080\"/port = \"$vmtally_port\"/; s/^\(      ip = \)\"0\.0\.0\.0\"/\1\"127.0.0.1\"/; s/mode = \"enable\"/mode = \"disable\"/" \
  "$program/settings_default/preferences.cfg"
admin_password="bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(cd "$program" && ./vmtstartup startup.txt admin "$admin_password" >/dev/null)
(cd "$program" && exec ./vmtally >"$work/vmtally.out" 2>&1) &
vmtally_pid=$!

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"

wait_for_port "$vmtally_port"
wait_for_port "$nginx_port"
"$build/bench/mg_web_bench" --seconds "$seconds" --path /bench.html --length "$length" \
  "vmtally=127.0.0.1:$vmtally_port" "nginx=127.0.0.1:$nginx_port"

# The JSON case: a routed request of a signed-in browser (its cookies and
# CSRF token), which nginx has no counterpart of. The browser sends the
# password in the stored-password codec's form (core/mg_password.h, the
# compiled default key).
encoded=$(python3 -c '
import sys
text = sys.argv[1].encode()
print("".join("%07x" % pow(int.from_bytes(text[i:i + 3], "little"), 65537, 24739553)
              for i in range(0, len(text), 3)))' "$admin_password")
login=$(curl -s -D - --data-urlencode user=admin --data-urlencode "password=$encoded" \
  "http://127.0.0.1:$vmtally_port/auth")
cookie() { printf '%s\n' "$login" | tr -d '\r' | sed -n "s/^Set-Cookie: $1=\([^;]*\).*/\1/p"; }
token=$(printf '%s\n' "$login" | sed -n 's/.*"CSRFToken": "\([0-9a-f]*\)".*/\1/p')
cookies="usernode=$(cookie usernode); usertype=$(cookie usertype); sessionid=$(cookie sessionid)"
json="/getservervalue?value=version"
json_length=$(curl -s -H "Cookie: $cookies" -H "X-CSRF-TOKEN: $token" "http://127.0.0.1:$vmtally_port$json" | wc -c)
"$build/bench/mg_web_bench" --seconds "$seconds" --path "$json" --length "$json_length" \
  --header "Cookie: $cookies" --header "X-CSRF-TOKEN: $token" "vmtally=127.0.0.1:$vmtally_port"

# The browser's poll as an administrator's overview page sends it: the
# session renewed, four watched settings paths, the status sections and
# both lists. Its figures change as the server runs, so any length passes.
poll="doAuth=1&changedPaths=preferences.server,preferences.alert_settings,schedule,databases"
poll="$poll&systemOverview=1&databaseOverview=1&logsourceinfo=default&listreports=1&listusers=1"
"$build/bench/mg_web_bench" --seconds "$seconds" --path /getpolldata --post "$poll" --length any \
  --header "Cookie: $cookies" --header "X-CSRF-TOKEN: $token" "vmtally=127.0.0.1:$vmtally_port"
