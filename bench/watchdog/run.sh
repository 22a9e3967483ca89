#!/usr/bin/env bash
# One assessment's cost: over the in-memory host in the native release build, and
# over the real registry and files under Wine; each program prints its figures
# against a reference measured in the same run (a file open, a bare registry read).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${NATIVE_BUILD:-$root/build/native-release}
windows=${WINDOWS_BUILD:-$root/build/windows}
cmake --preset native-release -B "$native" >/dev/null 2>&1
cmake --build "$native" --target bench_watchdog_assess >/dev/null
echo "[bench] native, in-memory host"
"$native/bench/watchdog/bench_watchdog_assess"
echo "[bench] Wine, real registry and files"
export WINEPREFIX=${WINEPREFIX:-$root/build/bench-watchdog-prefix}
bash "$root/scripts/wine-prefix.sh" "$WINEPREFIX"
"$root/scripts/wine-run" "$windows/bench/watchdog/bench_watchdog_system.exe"
wineserver -k 2>/dev/null || true
