#!/usr/bin/env bash
# Ping latency of the installed service under Wine while START_REQUESTS (32) start
# requests wait for core control, against idle ping latency in the same run. Each
# queued start names a file that another program holds open for writing, so each
# keeps core control busy for its whole 2 s retry: the queue lasts about a minute.
# Prints p50 and p99 of PINGS (100) pings per protocol and their ratios.
# Usage: run.sh; needs a Windows build in build/windows.
set -uo pipefail  # no -e: a failed ping shows as a missing figure, not an abort
root=$(cd "$(dirname "$0")/../.." && pwd)
starts=${START_REQUESTS:-32}
pings=${PINGS:-100}
source "$root/bench/wine_service.sh" bench-core-prefix "$@"

service_in_fresh_prefix
digest=$(curl -s "$BASE_URL/ping")

# latencies PROTO: one ping time in ms per line, sorted.
latencies() {
  for _ in $(seq "$pings"); do
    curl -s "$1" -o /dev/null --max-time 10 -w '%{time_total}\n' "$BASE_URL/ping"
  done | awk '{printf "%.3f\n", $1 * 1000}' | sort -n
}
percentile() { awk -v p="$1" '{a[NR]=$1} END {i=int(NR*p/100+0.999); if (i<1) i=1; print a[i]}'; }

declare -A figures
measure() {  # label
  local proto
  for proto in --http1.1 --http2-prior-knowledge; do
    local sorted; sorted=$(latencies $proto)
    figures[$1,$proto,50]=$(percentile 50 <<<"$sorted")
    figures[$1,$proto,99]=$(percentile 99 <<<"$sorted")
  done
}

echo "[bench] idle ping latency, $pings pings per protocol"
measure idle

printf 'abc' > "$INSTALL_DIR_UNIX/held.exe"
wine "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" 'hold:C:\lumenwick\held.exe' >/dev/null 2>&1 &
holder=$!
sleep 1
echo "[bench] $starts start requests on a file held open for writing"
replies=$(mktemp -d)
start_pids=()
for i in $(seq "$starts"); do
  curl -s -o "$replies/$i" --max-time 300 -X POST -H 'Content-Type:' --data-binary '["C:\\lumenwick\\held.exe","x"]' \
    "$CONTROL_URL/start" &
  start_pids+=($!)
done
answered() { find "$replies" -type f -size +0 | wc -l; }
sleep 1
t0=$SECONDS
before=$(answered)
measure queued
after=$(answered)
queued_for=$((SECONDS - t0))
kill "$holder" 2>/dev/null || true
wait "${start_pids[@]}" 2>/dev/null || true

printf '\n%-28s %12s %12s %8s\n' "ping latency" "idle ms" "queued ms" "ratio"
for proto in --http1.1 --http2-prior-knowledge; do
  for p in 50 99; do
    a=${figures[idle,$proto,$p]}; b=${figures[queued,$proto,$p]}
    printf '%-28s %12s %12s %8s\n' "${proto#--} p$p" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')"
  done
done
echo "(the queued pings took $queued_for s; of the $starts starts of about 2 s each, $before were answered before and $after after them)"
rm -rf "$replies"
stop_service
wineserver -k 2>/dev/null || true
