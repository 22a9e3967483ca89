#!/usr/bin/env bash
# What the helper costs a desktop user all day, against tools/minimal_service (a
# service that only reports Running) in the same prefix and the same run: threads,
# private memory (anonymous; with the file pages it copied; clean pages of files
# only it maps, apart), resident memory,
# context switches and CPU a minute (per thread), the mappings holding most, and
# the wakes (moments some thread ran) with the threads each one woke. First idle,
# then with a core running. Also the start, first-line and stop latencies on one
# kept connection through the relay, as the desktop client has them.
# Usage: desktop.sh [SECONDS] [RUNS]: each window lasts SECONDS (default 90, three
# watchdog checks); HELPER_EXE replaces the installed helper (to measure another build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-90}
runs=${2:-5}
source "$root/bench/wine_service.sh" bench-desktop-prefix "$@"
tool="$root/bench/service/desktop.py"

e2e_prefix
install_service
[ -n "${HELPER_EXE:-}" ] && cp "$HELPER_EXE" "$INSTALL_DIR_UNIX/lumenwick_helper.exe"
w sc create LumenwickMinimalService binPath= "$INSTALL_DIR_WIN\\lumenwick_minimal_service.exe" >/dev/null
w sc start LumenwickMinimalService >/dev/null
start_service
helper=$(prefix_pids 'lumenwick_helper.exe' | awk '{print $1}')
minimal=$(prefix_pids 'lumenwick_minimal_service.exe' | awk '{print $1}')
[ -n "$helper" ] && [ -n "$minimal" ] || { echo "[bench] a service process was not found" >&2; exit 1; }
sleep 10  # start-up work (the start-up pipe probe, recovery settings) ends

results=$(mktemp)
echo "[bench] idle, $seconds s (load: $(uptime | sed 's/.*load/load/'))"
python3 "$tool" sample idle "$seconds" "$helper" "$minimal" | tee -a "$results"

echo "[bench] start, first line and stop on one kept connection through the relay, $runs runs"
core='C:\lumenwick\lumenwick_test_core.exe'
python3 "$tool" latency "$runs" "$core"

curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data-binary "[\"${core//\\/\\\\}\",\"desktop-bench\"]" "$CONTROL_URL/start"
sleep 5
echo "[bench] a core running, $seconds s"
python3 "$tool" sample core "$seconds" "$helper" | tee -a "$results"
curl -s -o /dev/null -X POST "$CONTROL_URL/stop"

field() { awk -v label="$1" -v name="$2" -v key="$3" '$1 == "summary" && $2 == label && $3 ~ name {
  for (i = 4; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' "$results"; }
printf '\n  %-22s %10s %10s %10s\n' "" "helper" "with core" "minimal"
for key in threads private_mb with_copies_mb only_mapped_mb resident_mb switches_per_min cpu_ms_per_min wakes threads_per_wake; do
  printf '  %-22s %10s %10s %10s\n' "$key" "$(field idle helpe "$key")" "$(field core helpe "$key")" \
    "$(field idle minim "$key")"
done
summary() {  # label name
  echo "threads $(field "$1" "$2" threads), private $(field "$1" "$2" private_mb) MB" \
    "(with copied file pages $(field "$1" "$2" with_copies_mb) MB), switches $(field "$1" "$2" switches_per_min)/min"
}
echo "desktop: $(summary idle helpe) (minimal service: $(summary idle minim)); with a core: $(summary core helpe)"
rm -f "$results"
stop_service
w sc stop LumenwickMinimalService >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
