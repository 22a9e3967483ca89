#!/usr/bin/env bash
# What identifying the caller adds, under Wine: the installed service, reached
# through the relay (a Windows program, so its connections are identified), on
# new connections. A ping needs no identity; a first logs request on a
# connection looks its caller up; a second logs request on the same connection
# uses what the first found. Prints medians of RUNS (30) each and the added
# latency against the ping measured in the same run.
# Usage: run.sh; needs a Windows build in build/windows.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${RUNS:-30}
source "$root/bench/wine_service.sh" bench-caller-prefix "$@"

service_in_fresh_prefix

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { awk '{printf "%.1f\n", $1 * 1000}'; }
# times URL...: time_total of each transfer of one curl (one connection), one per line.
times() {
  local args=() url
  for url in "$@"; do args+=(-o /dev/null "$url"); done  # -o belongs to one URL
  curl -s --max-time 30 -w '%{time_total}\n' "${args[@]}"
}

declare -A figure
for kind in ping logs; do
  figure[$kind]=$(for _ in $(seq "$runs"); do times "$CONTROL_URL/$kind" | head -n 1; done | ms | median)
done
# The second transfer of a connection reuses it: time_total counts from its own start.
figure[again]=$(for _ in $(seq "$runs"); do times "$CONTROL_URL/logs" "$CONTROL_URL/logs" | tail -n 1; done | ms | median)
figure[ping_again]=$(for _ in $(seq "$runs"); do times "$CONTROL_URL/ping" "$CONTROL_URL/ping" | tail -n 1; done | ms | median)
rows=$(ss -Htan | wc -l)

printf '\n%-44s %10s %10s %8s\n' "median of $runs, through the relay" "ms" "added ms" "ratio"
row() { printf '%-44s %10s %10s %8s\n' "$1" "$2" "$(awk -v a="$2" -v b="$3" 'BEGIN {printf "%.1f", a - b}')" \
  "$(awk -v a="$2" -v b="$3" 'BEGIN {printf "%.2f", a / b}')"; }
row "ping, new connection (reference)" "${figure[ping]}" "${figure[ping]}"
row "logs, new connection (caller looked up)" "${figure[logs]}" "${figure[ping]}"
row "ping, second on a connection (reference)" "${figure[ping_again]}" "${figure[ping_again]}"
row "logs, second on a connection (remembered)" "${figure[again]}" "${figure[ping_again]}"
echo "(TCP sockets in the namespace while measuring: $rows)"
stop_service
wineserver -k 2>/dev/null || true
