#!/usr/bin/env bash
# The installed service under Wine: the test core writes 100-byte "[ipc-out]" lines
# at a steady rate (its ipc-out-rate mode), and the lines that reach helper.log are
# counted, for a service built from BEFORE_REF (default: main) and for this tree's,
# one after the other in the same run and prefix. Prints, per rate, the share of
# lines missing from the log for each; the lowest rate with a loss is the figure.
# Usage: run.sh [RATES_MIB...]   (default 0.5 1 2 5 10); LINES (20000) per rate, so
# that what is written stays within the three log files.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rates=("$@"); [ ${#rates[@]} -eq 0 ] && rates=(0.5 1 2 5 10)
lines=${LINES:-20000}
source "$root/bench/wine_service.sh" bench-mirror-prefix "$@"

# The service from BEFORE_REF, built to allow this tree's test core.
before_src=${BEFORE_SRC:-$root/build/bench-mirror-before}
core_digest=$(sha256sum "$E2E_BUILD/tools/test_core/lumenwick_test_core.exe" | cut -d' ' -f1)
if [ ! -f "$before_src/CMakeLists.txt" ]; then
  rm -rf "$before_src"; mkdir -p "$before_src"
  git -C "$root" archive "${BEFORE_REF:-main}" | tar -x -C "$before_src"
  ln -s "$root/.cache" "$before_src/.cache"
fi
echo "[bench] building the service of ${BEFORE_REF:-main} (again only if the test core changed)"
(cd "$before_src" && cmake --preset windows -DALLOWED_CORE_DIGEST="$core_digest" >/dev/null &&
   cmake --build --preset windows -j "${LUMENWICK_JOBS:-6}" --target lumenwick_helper >/dev/null) || exit 1

echo "[bench] fresh Wine prefix"
e2e_prefix
CORE_JSON=${INSTALL_DIR_WIN//\\/\\\\}'\\lumenwick_test_core.exe'
log_files() { cat "$DATA_DIR_UNIX"/helper.log.2 "$DATA_DIR_UNIX"/helper.log.1 "$HELPER_LOG" 2>/dev/null; }
done_logged() { log_files | grep -qF $'\t[ipc-out] rate done'; }

# The two services take turns at each rate, so that a change in the machine's load
# during the run weighs on both alike.
declare -A lost
for rate in "${rates[@]}"; do
  for build in before after; do
    exe=$E2E_BUILD/src/lumenwick_helper.exe
    [ $build == before ] && exe=$before_src/build/windows/src/lumenwick_helper.exe
    install_service || exit 1
    cp "$exe" "$INSTALL_DIR_UNIX/lumenwick_helper.exe"
    rm -rf "$DATA_DIR_UNIX"
    start_service || exit 1
    bytes=$(awk -v r="$rate" 'BEGIN {printf "%d", r * 1048576}')
    started=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "{\"path\":\"$CORE_JSON\",\"arg\":\"ipc-out-rate:$lines:$bytes\"}" \
      -w '|%{http_code}' "$CONTROL_URL/start")
    [ "$started" == "|200" ] || echo "    ($build: the start was refused: $started)"
    wait_until 30 done_logged || echo "    ($build, $rate MiB/s: the last line did not reach the log within 30 s)"
    sleep 1  # what the mirror still holds
    got=$(log_files | grep -cF $'\t[ipc-out] rate 0')
    note=$(log_files | grep -F '[ipc-out-mirror]' | awk '{s += $3} END {print s + 0}')
    lost[$build,$rate]=$((lines - got))
    printf '  %-6s %5s MiB/s: %6d of %d lines missing from helper.log (%s reported dropped)\n' \
      $build "$rate" "${lost[$build,$rate]}" "$lines" "$note"
    curl -s -o /dev/null -X POST "$CONTROL_URL/stop"
    stop_service >/dev/null || exit 1
  done
done

first() {  # build: the lowest rate with a loss, or "none"
  local rate
  for rate in "${rates[@]}"; do [ "${lost[$1,$rate]}" -gt 0 ] && { echo "$rate MiB/s"; return; }; done
  echo "none up to ${rates[-1]} MiB/s"
}
echo "first loss of 100-byte [ipc-out] lines from the test core, $lines lines per rate, $(nproc) cores"
printf '  %-8s %s\n' before "$(first before)" after "$(first after)"
wineserver -k 2>/dev/null || true
