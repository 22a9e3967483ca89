#!/usr/bin/env bash
# Holds each hostile load of the control server's caps against a server and
# prints its resident memory (idle, peak under the load, after) and the
# slowest time a fresh client waited for GET /ping meanwhile. The goals: peak
# within idle + 32 MiB, every fresh ping answered within 1 s.
#
#   bench/control_server/abuse.sh               the native benchmark server (native-release)
#   bench/control_server/abuse.sh PORT PID      an already running server, e.g. the
#                                               installed service under Wine (PID: its process)
#   SECONDS_PER_LOAD=10 ...
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/native-release}
hold=${SECONDS_PER_LOAD:-10}
ulimit -n 8192

cmake --preset native-release -B "$build" >/dev/null 2>&1 || cmake --preset native-release -B "$build"
cmake --build "$build" --target bench_control_server abuse_load >/dev/null
load=$build/bench/control_server/abuse_load

server_pid=""
if [ $# -eq 2 ]; then
  port=$1 pid=$2
else
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$build/bench/control_server/bench_control_server" "$port" & server_pid=$! pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do curl -fs "http://127.0.0.1:$port/ping" >/dev/null 2>&1 && break; sleep 0.1; done
fi

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }

run_load() {  # name abuse_load-arguments...
  local name=$1; shift
  local idle peak=0 slowest=0 rss t
  idle=$(rss_kib)
  "$load" "$port" "$hold" "$@" > "$work/load.out" & local load_pid=$!
  local end=$((SECONDS + hold))
  while [ $SECONDS -lt $end ]; do
    rss=$(rss_kib); [ "$rss" -gt "$peak" ] && peak=$rss
    t=$(curl -s -o /dev/null --max-time 5 -w '%{time_total}' "http://127.0.0.1:$port/ping" || echo 5)
    slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
    sleep 0.3
  done
  wait "$load_pid"
  sleep 1
  printf '%-34s idle %7s KiB  peak %7s KiB (+%6.1f MiB)  after %7s KiB  slowest ping %5.3f s  %s\n' \
    "$name" "$idle" "$peak" "$(awk -v a="$peak" -v b="$idle" 'BEGIN {print (a - b) / 1024}')" "$(rss_kib)" "$slowest" \
    "$(cat "$work/load.out")"
}

work=$(mktemp -d)
run_load "2000 idle connections" idle 2000
run_load "300 x HTTP/1.1 1 MB unfinished" h1-bodies 300 1000000
run_load "3 x 100 HTTP/2 1 MiB unfinished" h2-bodies 3 100 1048576
rm -rf "$work"
