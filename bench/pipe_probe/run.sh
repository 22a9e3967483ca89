#!/usr/bin/env bash
# Route-level probe figure under Wine: GET /pipe-probe on the installed service
# (request to reply, median of RUNS), against the raw named-pipe echo of
# bench_pipe_probe.exe and against GET /ping, all measured in this run.
# Usage: run.sh [RUNS]; needs a Windows build in build/windows (or E2E_BUILD).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-50}
source "$root/bench/wine_service.sh" bench-probe-prefix "$@"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Median of RUNS request times in ms; every reply must contain WANT.
time_route() {
  local path=$1 want=$2 out
  for _ in $(seq "$runs"); do
    out=$(curl -s -w '|%{time_total}' "$BASE_URL/$path")
    [[ "${out%|*}" == *"$want"* ]] || { echo "unexpected reply: ${out%|*}" >&2; exit 1; }
    awk -v s="${out##*|}" 'BEGIN {printf "%.3f\n", s * 1000}'
  done | median
}

service_in_fresh_prefix
probe=$(time_route pipe-probe '"ok":true')
ping=$(time_route ping '')
stop_service
raw=$(wine "$E2E_BUILD/bench/pipe_probe/bench_pipe_probe.exe" "$runs" 2>/dev/null | tr -d '\r' |
  awk -F'  +' '/fresh pipe/ {print $2}' | awk '{print $1}')

printf '\n%-48s %10s %10s\n' "figure (median of $runs)" "ms" "ratio"
printf '%-48s %10s %10s\n' "raw echo, fresh pipe + server thread" "$raw" "1.00"
printf '%-48s %10s %10s\n' "GET /ping (HTTP round trip alone)" "$ping" \
  "$(awk -v a="$ping" -v b="$raw" 'BEGIN {printf "%.2f", a / b}')"
printf '%-48s %10s %10s\n' "GET /pipe-probe (request to reply)" "$probe" \
  "$(awk -v a="$probe" -v b="$raw" 'BEGIN {printf "%.2f", a / b}')"
WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true
