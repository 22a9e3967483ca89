#!/usr/bin/env bash
# Under Wine: the installed service's GET /ping against blocking_server.exe,
# a minimal blocking Winsock server (a thread per connection) that answers
# the same bytes, at 1 and 16 connections over HTTP/1.1 (wrk) and h2c
# (h2load, one stream per connection). A warm-up round, then ROUNDS (5)
# interleaved rounds; prints the median and range of req/s and the
# service against the minimal server. The goal: at least 0.9 on every row.
# The load generators are pinned as in run.sh; the Wine processes are not
# (the service's threads and the wineserver are started by Wine).
#   bench/control_server/wine_blocking.sh    needs a Windows build in build/windows
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
duration=${DURATION:-3}
rounds=${ROUNDS:-5}
source "$root/bench/wine_service.sh" bench-prefix "$@"
source "$root/bench/control_server/pinning.sh"
choose_cpus
ulimit -n 8192
for tool in wrk h2load curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -f "$E2E_BUILD/bench/control_server/blocking_server.exe" ] || { echo "no blocking_server.exe in $E2E_BUILD" >&2; exit 1; }

service_in_fresh_prefix
service_port=47992
blocking_port=47993
body=$(curl -fs "http://127.0.0.1:$service_port/ping")
cp "$E2E_BUILD/bench/control_server/blocking_server.exe" "$WINEPREFIX/drive_c/"
wine 'C:\blocking_server.exe' "$blocking_port" "$body" >/dev/null 2>&1 &
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$blocking_port/ping" >/dev/null 2>&1 && break; sleep 0.1; done
for port in $service_port $blocking_port; do
  [ "$(curl -fs "http://127.0.0.1:$port/ping")" = "$body" ] || { echo "port $port: wrong HTTP/1.1 reply" >&2; exit 1; }
  [ "$(curl -fs --http2-prior-knowledge "http://127.0.0.1:$port/ping")" = "$body" ] || { echo "port $port: wrong h2c reply" >&2; exit 1; }
done

threads_for() { local n=$1; ((n > client_cpu_count)) && n=$client_cpu_count; ((n > 4)) && n=4; echo "$n"; }
h1() {  # port connections: req/s
  "${client_pin[@]}" wrk -c "$2" -t "$(threads_for "$2")" -d "${duration}s" "http://127.0.0.1:$1/ping" |
    awk '/^Requests\/sec:/ {r = $2} /Non-2xx|Socket errors/ {bad = 1} END {if (bad || r == "") exit 1; print r}'
}
h2() {  # port connections: req/s
  "${client_pin[@]}" h2load -D "$duration" -c "$2" -m 1 -t "$(threads_for "$2")" "http://127.0.0.1:$1/ping" |
    awk '/^requests:/ {done = $6; ok = $8} /^finished in/ {gsub(",", "", $4); r = $4}
         END {if (done == 0 || ok != done) exit 1; print r}'
}
stats() { sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'; }

printf '%-18s %-26s %-26s %s\n' "req/s: median" "service (range)" "blocking server (range)" "service / blocking"
min=""
for row in "h1 1:h1:1" "h1 16:h1:16" "h2c 1:h2:1" "h2c 16:h2:16"; do
  IFS=: read -r name load connections <<<"$row"
  service=() blocking=()
  for round in $(seq 0 "$rounds"); do
    a=$("$load" "$service_port" "$connections") || { echo "$name: the load against the service failed" >&2; exit 1; }
    b=$("$load" "$blocking_port" "$connections") || { echo "$name: the load against the blocking server failed" >&2; exit 1; }
    ((round == 0)) && continue  # warm-up
    service+=("$a") blocking+=("$b")
  done
  read -r sm slo shi < <(printf '%s\n' "${service[@]}" | stats)
  read -r bm blo bhi < <(printf '%s\n' "${blocking[@]}" | stats)
  ratio=$(awk -v a="$sm" -v b="$bm" 'BEGIN {printf "%.2f", a / b}')
  printf '%-18s %8.0f (%7.0f-%7.0f)   %8.0f (%7.0f-%7.0f)   %s\n' "$name" "$sm" "$slo" "$shi" "$bm" "$blo" "$bhi" "$ratio"
  if [ -z "$min" ] || awk -v a="$ratio" -v b="$min" 'BEGIN {exit !(a < b)}'; then min=$ratio min_row=$name; fi
done
echo "min service/blocking: $min ($min_row)"
stop_service
wineserver -k 2>/dev/null || true
