#!/usr/bin/env bash
# Service-level figures under Wine, each against a reference measured in the same run:
#  - time from `sc start` to the first ping answer (median of RUNS starts);
#  - idle resident memory of the helper against a minimal service that only reports Running;
#  - CPU time of both while idle over IDLE_SECONDS (default 600, as the goal is stated for 10 minutes).
# Usage: run.sh [IDLE_SECONDS] [RUNS]; needs a Windows build in build/windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
idle=${1:-600}
runs=${2:-5}
source "$root/bench/wine_service.sh" bench-prefix "$@"

echo "[bench] fresh Wine prefix"
e2e_prefix
install_service
w sc create LumenwickMinimalService binPath= "$INSTALL_DIR_WIN\\lumenwick_minimal_service.exe" >/dev/null

linux_pid() { pgrep -f "$1" | head -n 1; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now_ms() { date +%s%3N; }

echo "[bench] time from sc start to the first ping answer, $runs starts"
times=()
for _ in $(seq "$runs"); do
  t0=$(now_ms)
  w sc start "$SERVICE" >/dev/null
  until ping_answers; do sleep 0.02; done
  times+=($(( $(now_ms) - t0 )))
  stop_service
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
t0=$(now_ms)
w sc start LumenwickMinimalService >/dev/null
until w sc query LumenwickMinimalService | grep -q RUNNING; do sleep 0.02; done
minimal_start=$(( $(now_ms) - t0 ))

start_service
sleep 5  # let start-up work (the start-up pipe probe) finish
helper=$(linux_pid 'lumenwick_helper.exe')
minimal=$(linux_pid 'lumenwick_minimal_service.exe')
helper_rss=$(rss_kib "$helper"); minimal_rss=$(rss_kib "$minimal")
echo "[bench] idle CPU over $idle s (both services running)"
h0=$(cpu_ticks "$helper"); m0=$(cpu_ticks "$minimal")
sleep "$idle"
h1=$(cpu_ticks "$helper"); m1=$(cpu_ticks "$minimal")
hz=$(getconf CLK_TCK)
helper_cpu=$(awk -v d=$((h1 - h0)) -v hz="$hz" 'BEGIN {printf "%.2f", d / hz}')
minimal_cpu=$(awk -v d=$((m1 - m0)) -v hz="$hz" 'BEGIN {printf "%.2f", d / hz}')

printf '\n%-44s %12s %12s %8s\n' "figure" "helper" "minimal" "ratio"
printf '%-44s %10s ms %10s ms %8s\n' "sc start -> answering (median of $runs)" "$median" "$minimal_start" \
  "$(awk -v a="$median" -v b="$minimal_start" 'BEGIN {printf "%.2f", a / (b ? b : 1)}')"
printf '%-44s %9s KiB %9s KiB %8s\n' "idle resident memory" "$helper_rss" "$minimal_rss" \
  "$(awk -v a="$helper_rss" -v b="$minimal_rss" 'BEGIN {printf "%.2f", a / b}')"
printf '%-44s %10s s %11s s %8s\n' "CPU time over $idle s idle" "$helper_cpu" "$minimal_cpu" \
  "$(awk -v a="$helper_cpu" -v b="$minimal_cpu" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}')"
echo "(start times in ms: ${times[*]})"

stop_service
w sc stop LumenwickMinimalService >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
