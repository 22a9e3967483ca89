#!/usr/bin/env bash
# Compares the control server (one I/O thread, ping route) with nginx (one
# worker, `return 200` with a 64-character body) and h2o (one thread, the same
# body as a static file) on loopback: HTTP/1.1 keep-alive through wrk (and
# h2load --h1 for 1,000 connections, which also times each connection's first
# byte), h2c prior knowledge through h2load (4 client threads where there are
# as many connections). Prints req/s and CPU time per request of each server
# from the same round, and ours against h2o and nginx; the goal is a ratio of
# at least 1.0 against h2o on every row. First memory: per idle connection
# while 1,000 are held, and resident memory after they have closed.
#
# Each row is measured ROUNDS times (5), the servers in turn, and the best
# round of each is kept: on a shared machine other work only ever lowers a
# figure, and there three rounds still left the ratios swinging by 10-20%.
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
h1_many_requests=${H1_MANY_REQUESTS:-400000}
server_pin=()
client_pin=()
[ -n "${SERVER_CPU:-}" ] && server_pin=(taskset -c "$SERVER_CPU")
[ -n "${CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$CLIENT_CPUS")
ulimit -n 8192

for tool in nginx h2o wrk h2load curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake --preset native-release -B "$build" >/dev/null 2>&1 || cmake --preset native-release -B "$build"
cmake --build "$build" --target bench_control_server abuse_load >/dev/null
ours_exe=$build/bench/control_server/bench_control_server
load=$build/bench/control_server/abuse_load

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
h2o_port=$(free_port)
body=3f0a9c4e5b6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8

mkdir -p "$work/nginx/tmp"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
worker_rlimit_nofile 8192;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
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

mkdir -p "$work/h2o/docs"
printf '%s' "$body" > "$work/h2o/docs/ping"
h2o_user=""
[ "$(id -u)" = 0 ] && h2o_user="user: root"
cat > "$work/h2o/h2o.conf" <<CONF
$h2o_user
num-threads: 1
max-connections: 4096
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $work/h2o/docs
CONF

# Above the service's cap of 256 connections, which would refuse most of the 1,000.
"${server_pin[@]}" "$ours_exe" "$ours_port" 4096 & pids+=($!)
"${server_pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" & pids+=($!)
"${server_pin[@]}" h2o -c "$work/h2o/h2o.conf" 2>"$work/h2o/stderr" & pids+=($!)
declare -A pid_of=([ours]=${pids[0]} [nginx]=${pids[1]} [h2o]=${pids[2]})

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
wait_for "$h2o_port"
for port in "$ours_port" "$nginx_h2_port" "$h2o_port"; do
  [ "$(curl -fs --http2-prior-knowledge "http://127.0.0.1:$port/ping")" = "$body" ] ||
    { echo "port $port: wrong h2c reply" >&2; exit 1; }
done

declare -A h1_port=([ours]=$ours_port [nginx]=$nginx_h1_port [h2o]=$h2o_port)
declare -A h2_port=([ours]=$ours_port [nginx]=$nginx_h2_port [h2o]=$h2o_port)
servers=(ours nginx h2o)

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# Each load prints "requests rate first-byte-max-ms" (first byte: 0 when not timed).
wrk_load() {  # connections threads port
  "${client_pin[@]}" wrk -c "$1" -t "$2" -d "${duration}s" "http://127.0.0.1:$3/ping" |
    awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} /Non-2xx/ {print "non-2xx replies" > "/dev/stderr"; exit 1}
         END {print n, r, 0}'
}
h2load_run() {  # requests clients streams port [h2load options]
  local n=$1 clients=$2 streams=$3 port=$4 out
  shift 4
  local threads=$((clients < 4 ? clients : 4))
  out=$("${client_pin[@]}" h2load "$@" -n "$n" -c "$clients" -m "$streams" -t "$threads" "http://127.0.0.1:$port/ping")
  echo "$out" | grep -q "status codes: $n 2xx" || { echo "h2load: not every reply was 2xx" >&2; echo "$out" >&2; exit 1; }
  echo "$out" | awk -v n="$n" '
    function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; return t * 1000 }
    /^finished in/ {gsub(",", "", $4); r = $4} /^time to 1st byte:/ {f = ms($5)} END {print n, r, f}'
}
h1_many_load() { h2load_run "$h1_many_requests" "$1" 1 "$2" --h1; }
h2_load() { h2load_run "$h2_requests" "$1" "$2" "$3"; }

# measure NAME PORTS LOAD ARGS...: best round of each server; fills best_rate, best_cpu, best_first.
declare -A best_rate best_cpu best_first
measure() {
  local name=$1 ports=$2
  shift 2
  local s before after requests rate first
  for s in "${servers[@]}"; do best_rate[$s]=0; done
  for _ in $(seq "$rounds"); do
    for s in "${servers[@]}"; do
      local -n port_map=$ports
      before=$(cpu_ticks "${pid_of[$s]}")
      read -r requests rate first < <("$@" "${port_map[$s]}")
      after=$(cpu_ticks "${pid_of[$s]}")
      if awk -v a="$rate" -v b="${best_rate[$s]}" 'BEGIN {exit !(a > b)}'; then
        best_rate[$s]=$rate
        best_cpu[$s]=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')
        best_first[$s]=$first
      fi
    done
  done
  printf '%-28s %10.0f %10.0f %10.0f %7.2f %7.2f   %6s %6s %6s\n' "$name" \
    "${best_rate[ours]}" "${best_rate[nginx]}" "${best_rate[h2o]}" \
    "$(awk -v a="${best_rate[ours]}" -v b="${best_rate[h2o]}" 'BEGIN {print a / b}')" \
    "$(awk -v a="${best_rate[ours]}" -v b="${best_rate[nginx]}" 'BEGIN {print a / b}')" \
    "${best_cpu[ours]}" "${best_cpu[nginx]}" "${best_cpu[h2o]}"
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
declare -A rss_before
for s in "${servers[@]}"; do rss_before[$s]=$(rss_kib "${pid_of[$s]}"); done

# Memory first, on fresh servers: 1,000 idle connections held for a few
# seconds, then closed; resident memory is shown again after all loads.
printf '%-28s %10s %10s %10s\n' "memory (KiB)" "ours" "nginx" "h2o"
declare -A rss_loaded per_connection rss_after
for s in "${servers[@]}"; do
  idle=$(rss_kib "${pid_of[$s]}")
  "${client_pin[@]}" "$load" "${h1_port[$s]}" 4 idle 1000 >/dev/null & load_pid=$!
  sleep 3
  rss_loaded[$s]=$(rss_kib "${pid_of[$s]}")
  wait "$load_pid"
  sleep 1
  per_connection[$s]=$(awk -v a="${rss_loaded[$s]}" -v b="$idle" 'BEGIN {printf "%.2f", (a - b) / 1000}')
  rss_after[$s]=$(rss_kib "${pid_of[$s]}")
done
printf '%-28s %10s %10s %10s\n' "resident before the loads" "${rss_before[ours]}" "${rss_before[nginx]}" "${rss_before[h2o]}"
printf '%-28s %10s %10s %10s\n' "per idle connection (1000)" "${per_connection[ours]}" "${per_connection[nginx]}" "${per_connection[h2o]}"
printf '%-28s %10s %10s %10s\n\n' "resident after they closed" "${rss_after[ours]}" "${rss_after[nginx]}" "${rss_after[h2o]}"
printf '%-28s %10s %10s %10s %7s %7s   %-20s\n' "" "req/s" "" "" "ours /" "ours /" "CPU us per request"
printf '%-28s %10s %10s %10s %7s %7s   %6s %6s %6s\n' "row" "ours" "nginx" "h2o" "h2o" "nginx" "ours" "nginx" "h2o"
measure "http/1.1 keep-alive, 1 conn" h1_port wrk_load 1 1
measure "http/1.1 keep-alive, 50 conn" h1_port wrk_load 50 4
measure "http/1.1 keep-alive, 1000" h1_port h1_many_load 1000
printf '%-28s %10.1f %10.1f %10.1f %7.2f %7.2f   (ms, slowest first byte of the best round)\n' "  first byte, 1000 conn" \
  "${best_first[ours]}" "${best_first[nginx]}" "${best_first[h2o]}" \
  "$(awk -v a="${best_first[ours]}" -v b="${best_first[h2o]}" 'BEGIN {print (b > 0) ? a / b : 0}')" \
  "$(awk -v a="${best_first[ours]}" -v b="${best_first[nginx]}" 'BEGIN {print (b > 0) ? a / b : 0}')"
measure "h2c -c1 -m1" h2_port h2_load 1 1
measure "h2c -c10 -m10" h2_port h2_load 10 10

printf '\n%-28s %10s %10s %10s\n' "resident after all loads" \
  "$(rss_kib "${pid_of[ours]}")" "$(rss_kib "${pid_of[nginx]}")" "$(rss_kib "${pid_of[h2o]}")"
