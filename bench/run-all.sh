#!/usr/bin/env bash
# Every benchmark, each printing its figures and ratios against a reference
# measured in the same run. Builds what they need (native-release, windows).
# IDLE_SECONDS (default 600) sets the idle-CPU window of the service benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "[bench] building native-release and windows"
cmake --preset native-release >/dev/null && cmake --build --preset native-release -j "$(nproc)"
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$(nproc)"
for b in control_server watchdog pipe_probe core_control caller helper_log; do
  if [ -x "bench/$b/run.sh" ] || [ -f "bench/$b/run.sh" ]; then
    printf '\n==== bench/%s ====\n' "$b"
    bash "bench/$b/run.sh"
  fi
done
printf '\n==== bench/control_server: hostile loads, native and the Windows build under Wine ====\n'
bash bench/control_server/abuse.sh
bash bench/control_server/wine.sh
printf '\n==== bench/control_server: system calls per connection, and a minimal blocking server under Wine ====\n'
bash bench/control_server/syscalls.sh
bash bench/control_server/wine_blocking.sh
printf '\n==== bench/service ====\n'
bash bench/service/run.sh "${IDLE_SECONDS:-600}" 5
printf '\n==== bench/service: what the helper costs a desktop user ====\n'
bash bench/service/desktop.sh
