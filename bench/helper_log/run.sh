#!/usr/bin/env bash
# The output mirror's first loss by core output rate, before and after batches:
# in-process natively (release build) and under Wine, then the installed service
# under Wine with the test core as the writer (mirror_rate.sh, which also builds
# the service of BEFORE_REF, default main, for the "before" figures).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${NATIVE_BUILD:-$root/build/native-release}
windows=${WINDOWS_BUILD:-$root/build/windows}
cmake --preset native-release -B "$native" >/dev/null 2>&1
cmake --build "$native" --target bench_mirror_loss >/dev/null
echo "[bench] native, in process"
"$native/bench/helper_log/bench_mirror_loss" 1 64
echo "[bench] Wine, in process, the real log writer"
export WINEPREFIX=${WINEPREFIX:-$root/build/bench-mirror-prefix}
bash "$root/scripts/wine-prefix.sh" "$WINEPREFIX"
"$root/scripts/wine-run" "$windows/bench/helper_log/bench_mirror_loss.exe" 1 32
wineserver -k 2>/dev/null || true
echo "[bench] Wine, the installed service and the test core"
bash "$root/bench/helper_log/mirror_rate.sh"
