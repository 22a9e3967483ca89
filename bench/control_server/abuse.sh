#!/usr/bin/env bash
# Holds each hostile load of the control server's caps against a server and
# prints its resident memory (idle, peak under the load, after) and the
# slowest time a fresh client waited for GET /ping and for POST /start
# meanwhile, against the same with no load (measured first, in the same run),
# and how many of those fresh requests were not served (503, or no reply).
# The goals: peak within idle + 32 MiB, every fresh ping and start served
# within 1 s.
#
#   bench/control_server/abuse.sh               the native benchmark server (native-release)
#   bench/control_server/abuse.sh PORT PID      an already running server, e.g. the
#                                               installed service under Wine (PID: its process)
#   SECONDS_PER_LOAD=10 ...
#   ONLY=trickled ...                           the loads whose name holds this text
#   START_URL=http://127.0.0.1:N ...            where the starts go (the service's relay)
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

# fresh_request ping|start: "STATUS SECONDS" of one request on a new connection.
fresh_request() {
  if [ "$1" == ping ]; then
    curl -s -o /dev/null --max-time 5 -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/ping" || echo "000 5"
  else
    curl -s -o /dev/null --max-time 5 -X POST -H 'Content-Type:' --data-binary '{}' \
      -w '%{http_code} %{time_total}\n' "${START_URL:-http://127.0.0.1:$port}/start" || echo "000 5"
  fi
}
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > a) ? b : a}'; }

# The slowest of 10 fresh pings and starts with no load.
reference_ping=0 reference_start=0
for _ in $(seq 10); do
  read -r _ t < <(fresh_request ping); reference_ping=$(max "$reference_ping" "$t")
  read -r _ t < <(fresh_request start); reference_start=$(max "$reference_start" "$t")
done
printf 'no load: slowest ping %5.3f s, slowest start %5.3f s\n' "$reference_ping" "$reference_start"

run_load() {  # name abuse_load-arguments...
  local name=$1; shift
  [[ "$name" == *"${ONLY:-}"* ]] || return 0
  local idle peak=0 slowest_ping=0 slowest_start=0 unserved=0 sent=0 rss status t kind
  idle=$(rss_kib)
  "$load" "$port" "$hold" "$@" > "$work/load.out" & local load_pid=$!
  sleep 1  # the load is in place
  local end=$((SECONDS + hold - 1))
  while [ $SECONDS -lt $end ]; do
    rss=$(rss_kib); [ "$rss" -gt "$peak" ] && peak=$rss
    for kind in ping start; do
      read -r status t < <(fresh_request $kind)
      sent=$((sent + 1))
      [[ "$status" == 503 || "$status" == 000 ]] && unserved=$((unserved + 1))
      if [ $kind == ping ]; then slowest_ping=$(max "$slowest_ping" "$t"); else slowest_start=$(max "$slowest_start" "$t"); fi
    done
    sleep 0.3
  done
  wait "$load_pid"
  sleep 1
  printf '%-34s idle %7s KiB  peak %7s KiB (+%6.1f MiB)  after %7s KiB  slowest ping %5.3f s (x%.1f)  start %5.3f s (x%.1f)  unserved %d of %d  %s\n' \
    "$name" "$idle" "$peak" "$(awk -v a="$peak" -v b="$idle" 'BEGIN {print (a - b) / 1024}')" "$(rss_kib)" \
    "$slowest_ping" "$(awk -v a="$slowest_ping" -v b="$reference_ping" 'BEGIN {print a / b}')" \
    "$slowest_start" "$(awk -v a="$slowest_start" -v b="$reference_start" 'BEGIN {print a / b}')" "$unserved" "$sent" \
    "$(cat "$work/load.out")"
}

work=$(mktemp -d)
run_load "2000 idle connections" idle 2000
run_load "300 x HTTP/1.1 1 MB unfinished" h1-bodies 300 1000000
run_load "3 x 100 HTTP/2 1 MiB unfinished" h2-bodies 3 100 1048576
run_load "258 x HTTP/1.1 trickled 100-byte start" trickle 258 100
rm -rf "$work"
