#!/usr/bin/env bash
# Compares the control server (one I/O thread, ping route) with nginx (one
# worker, `return 200` with a 64-character body) on loopback: HTTP/1.1
# keep-alive through wrk, h2c prior knowledge through h2load. Prints req/s of
# both and their ratio; the goal is a ratio of at least 1.0 on every row.
#
# Each row is measured ROUNDS times (5), ours and nginx in turn, and the best
# of each is kept: on a shared machine other work only ever lowers a figure,
# and there three rounds still left the ratios swinging by 10-20%.
#
#   bench/control_server/run.sh            build (native-release) and measure
#   DURATION=10 ROUNDS=7 H2_REQUESTS=400000 bench/control_server/run.sh
#   SERVER_CPU=2 CLIENT_CPUS=4-7 ...       pin servers and load generators
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/native-release}
duration=${DURATION:-5}
rounds=${ROUNDS:-5}
h2_requests=${H2_REQUESTS:-200000}
server_pin=()
client_pin=()
[ -n "${SERVER_CPU:-}" ] && server_pin=(taskset -c "$SERVER_CPU")
[ -n "${CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$CLIENT_CPUS")

for tool in nginx wrk h2load curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake --preset native-release -B "$build" >/dev/null 2>&1 || cmake --preset native-release -B "$build"
cmake --build "$build" --target bench_control_server >/dev/null
ours_exe=$build/bench/control_server/bench_control_server

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Fresh ephemeral ports: a fixed port may still have TIME_WAIT entries from a previous run.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)
body=3f0a9c4e5b6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8

mkdir -p "$work/nginx/tmp"
user_line=""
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
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type "text/plain; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_h1_port;
    location / { return 200 "$body"; }
  }
  server {
    listen 127.0.0.1:$nginx_h2_port http2;
    location / { return 200 "$body"; }
  }
}
CONF

"${server_pin[@]}" "$ours_exe" "$ours_port" & pids+=($!)
"${server_pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" & pids+=($!)

wait_for() {
  for _ in $(seq 50); do
    curl -fs "http://127.0.0.1:$1/ping" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_for "$ours_port"
wait_for "$nginx_h1_port"
[ "$(curl -fs --http2-prior-knowledge "http://127.0.0.1:$ours_port/ping")" = "$body" ] || { echo "ours: wrong h2c reply" >&2; exit 1; }
[ "$(curl -fs --http2-prior-knowledge "http://127.0.0.1:$nginx_h2_port/ping")" = "$body" ] || { echo "nginx: wrong h2c reply" >&2; exit 1; }

wrk_rate() {  # connections threads port
  "${client_pin[@]}" wrk -c "$1" -t "$2" -d "${duration}s" "http://127.0.0.1:$3/ping" |
    awk '/^Requests\/sec:/ {print $2} /Non-2xx/ {print "non-2xx replies" > "/dev/stderr"; exit 1}'
}
h2load_rate() {  # clients streams port
  local out
  out=$("${client_pin[@]}" h2load -n "$h2_requests" -c "$1" -m "$2" -t 1 "http://127.0.0.1:$3/ping")
  echo "$out" | grep -q "status codes: $h2_requests 2xx" || { echo "h2load: not every reply was 2xx" >&2; echo "$out" >&2; exit 1; }
  echo "$out" | awk '/^finished in/ {gsub(",", "", $4); print $4}'
}

measure() {  # name measure-command args-before-port...
  local name=$1
  shift
  local ours=0 theirs=0 value
  for _ in $(seq "$rounds"); do
    value=$("$@" "$ours_port");  ours=$(awk -v a="$ours" -v b="$value" 'BEGIN {print (b > a) ? b : a}')
    value=$("$@" "$nginx_port"); theirs=$(awk -v a="$theirs" -v b="$value" 'BEGIN {print (b > a) ? b : a}')
  done
  printf '%-30s %14.0f %14.0f %8.2f\n' "$name" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')"
}

printf '%-30s %14s %14s %8s\n' "row" "ours req/s" "nginx req/s" "ratio"
nginx_port=$nginx_h1_port
measure "http/1.1 keep-alive, 1 conn" wrk_rate 1 1
measure "http/1.1 keep-alive, 50 conn" wrk_rate 50 4
nginx_port=$nginx_h2_port
measure "h2c -c1 -m1" h2load_rate 1 1
measure "h2c -c10 -m10" h2load_rate 10 10

# Resident memory of both servers after the load above (nginx: its single process).
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
ours_rss=$(rss_kib "${pids[0]}")
nginx_rss=$(rss_kib "${pids[1]}")
printf '%-30s %11s KiB %10s KiB %8.2f\n' "resident memory after load" "$ours_rss" "$nginx_rss" \
  "$(awk -v a="$ours_rss" -v b="$nginx_rss" 'BEGIN {print a / b}')"
