#!/usr/bin/env bash
# Builds the helper for Windows, installs it as a service in a Wine prefix,
# starts it and shows it answering. Safe to run again: it reinstalls the build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
say() { printf '[run] %s\n' "$*"; }

say "checking and installing dependencies"
bash scripts/setup.sh

say "building for Windows x64 (mingw-w64, static; a few minutes the first time)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

export WINEPREFIX=${WINEPREFIX:-$here/build/run-prefix}
export E2E_BUILD=$here/build/windows
# The same install and start steps as the end-to-end tests and the benchmarks.
# shellcheck source=wine-service.sh
source scripts/wine-service.sh
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "making the Wine prefix $WINEPREFIX"
  bash scripts/wine-prefix.sh "$WINEPREFIX"
else
  say "reusing the Wine prefix $WINEPREFIX"
  wineserver -p >/dev/null 2>&1 || true
fi

say "installing the service LumenwickHelperService"
service_absent || stop_service >/dev/null 2>&1 || true
install_service

say "starting it"
start_service || { say "the service did not start"; exit 1; }
sc_query

say "GET /ping over HTTP/1.1:"
curl -s -i http://127.0.0.1:47992/ping; echo
say "GET /ping over HTTP/2 (prior knowledge):"
curl -s -i --http2-prior-knowledge http://127.0.0.1:47992/ping; echo

# Start, stop and logs act only for a caller the service can identify: a Windows
# program, here the relay that start_service runs on $CONTROL_URL.
say "starting the sample core (POST /start), reading its output (GET /logs), stopping it (POST /stop), through the relay on $CONTROL_URL:"
curl -s -w ' -> %{http_code}\n' -X POST -H 'Content-Type: application/json' \
  --data '{"path":"C:\\lumenwick\\lumenwick_test_core.exe","arg":"--sample"}' "$CONTROL_URL/start"
sleep 1
curl -s "$CONTROL_URL/logs"
curl -s -w ' -> %{http_code}\n' -X POST "$CONTROL_URL/stop"
say "the same start straight from Linux (curl, whose process the service cannot identify):"
curl -s -w ' -> %{http_code}\n' -X POST --data '["C:\\lumenwick\\lumenwick_test_core.exe","x"]' http://127.0.0.1:47992/start
say "GET /pipe-probe:"
curl -s http://127.0.0.1:47992/pipe-probe; echo

log="$WINEPREFIX/drive_c/users/Public/Lumenwick/helper.log"
cat <<MSG

The service is running in the Wine prefix $WINEPREFIX.
  helper log:  $log
$(sed 's/^/    /' "$log" 2>/dev/null)
  status:      WINEPREFIX=$WINEPREFIX wine sc query LumenwickHelperService
  stop:        WINEPREFIX=$WINEPREFIX wine sc stop LumenwickHelperService
  remove:      WINEPREFIX=$WINEPREFIX wine sc delete LumenwickHelperService
  relay:       $CONTROL_URL forwards to the service (start, stop and logs for curl)
  end Wine:    WINEPREFIX=$WINEPREFIX wineserver -k
MSG
