#!/usr/bin/env bash
# The installed service under Wine against the control server's hostile loads:
# resident memory before, while and after 1,000 idle connections, twice, for
# the service (which holds at most 256 of them) and for the Windows build of
# the benchmark server (which holds all), then abuse.sh's loads against the
# service with the slowest fresh ping. Wine's sockets make a round trip to the wineserver for each
# operation, so accept bursts are far slower here than on Windows: the
# timing goals are measured on the native build (abuse.sh without arguments);
# this shows the Windows build's memory and its behaviour under the loads.
#   bench/control_server/wine.sh        needs a Windows build in build/windows
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/native-release}
source "$root/bench/wine_service.sh" bench-prefix "$@"
ulimit -n 8192

cmake --preset native-release -B "$build" >/dev/null 2>&1 || cmake --preset native-release -B "$build"
cmake --build "$build" --target abuse_load >/dev/null
load=$build/bench/control_server/abuse_load

service_in_fresh_prefix
pid=$(pgrep -f 'lumenwick_helper.exe' | head -n 1)

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# memory_rounds NAME PID PORT: 1,000 idle connections against it, twice.
memory_rounds() {
  local name=$1 pid=$2 port=$3 out before loaded round
  out=$(mktemp)
  for round in 1 2; do
    before=$(rss_kib "$pid")
    "$load" "$port" 4 idle 1000 > "$out" & local load_pid=$!
    sleep 3
    loaded=$(rss_kib "$pid")
    wait "$load_pid"
    sleep 2
    printf '%s, 1,000 idle connections, round %s: before %s KiB, held %s KiB, after %s KiB (%+d KiB); %s\n' \
      "$name" "$round" "$before" "$loaded" "$(rss_kib "$pid")" "$(( $(rss_kib "$pid") - before ))" "$(cat "$out")"
  done
  rm -f "$out"
}
memory_rounds "installed service" "$pid" 47992

# The Windows build of the benchmark server, with room for all 1,000 as run.sh gives the native one,
# on a port of its own (the relay has 47993).
cp "$E2E_BUILD/bench/control_server/bench_control_server.exe" "$WINEPREFIX/drive_c/"
wine 'C:\bench_control_server.exe' 47995 4096 >/dev/null 2>&1 &
for _ in $(seq 100); do curl -fs http://127.0.0.1:47995/ping >/dev/null 2>&1 && break; sleep 0.1; done
bench_pid=$(pgrep -f 'bench_control_server.exe' | head -n 1)
memory_rounds "benchmark server (Windows build)" "$bench_pid" 47995
kill "$bench_pid" 2>/dev/null || true

# Starts go through the relay, as the desktop client's would come from an identified caller.
START_URL=$CONTROL_URL bash "$root/bench/control_server/abuse.sh" 47992 "$pid"
stop_service
wineserver -k 2>/dev/null || true
