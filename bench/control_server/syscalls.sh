#!/usr/bin/env bash
# System calls per one-request connection (GET /ping with "Connection:
# close", the client reading to the end), counted by strace -c -f for the
# control server and for nginx (one worker, as in run.sh): the counts of a
# run with CONNECTIONS (2000) such connections, less those of a run with
# none, divided by CONNECTIONS. Also a keep-alive connection of one request
# that the client closes.
#   bench/control_server/syscalls.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/native-release}
connections=${CONNECTIONS:-2000}
for tool in strace nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
cmake --preset native-release -B "$build" >/dev/null 2>&1 || cmake --preset native-release -B "$build"
cmake --build "$build" --target bench_control_server >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

nginx_conf() {  # port
  mkdir -p "$work/nginx/tmp"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$1; location / { return 200 "3f0a9c4e5b6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8"; } }
}
CONF
}

# count SERVER MODE N: prints "name calls" per system call of the server over N connections.
count() {
  local server=$1 mode=$2 n=$3 port trace
  port=$(free_port)
  trace=$work/trace
  case $server in
    ours) strace -c -f -o "$trace" "$build/bench/control_server/bench_control_server" "$port" & ;;
    nginx) nginx_conf "$port"; strace -c -f -o "$trace" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" & ;;
  esac
  local tracer=$!
  python3 - "$port" "$mode" "$n" <<'PY'
import socket, sys, time
port, mode, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        break
    except OSError:
        time.sleep(0.1)
close = b"Connection: close\r\n" if mode == "close" else b""
request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + b"\r\n"
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    got = b""
    while not got.endswith(b"e7f8"):  # the body's end
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    if mode == "close":
        while s.recv(4096):
            pass
    s.close()
PY
  sleep 0.3
  kill "$(pgrep -P "$tracer" | head -n 1)"
  wait "$tracer" || true
  awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" {print $NF, ($4 ~ /^[0-9]+$/) ? $4 : $3}' "$trace"
}

per_connection() {  # server mode
  count "$1" "$2" 0 > "$work/base"
  count "$1" "$2" "$connections" > "$work/loaded"
  awk -v n="$connections" 'NR == FNR {base[$1] = $2; next} {d = ($2 - base[$1]) / n; if (d >= 0.05) printf "  %-16s %6.2f\n", $1, d; total += d}
       END {printf "  %-16s %6.2f\n", "total", total}' "$work/base" "$work/loaded" | sort -k2 -nr
}

for mode in close keep-alive; do
  for server in ours nginx; do
    echo "$server, one request per connection ($mode), system calls per connection:"
    per_connection "$server" "$mode"
  done
done
