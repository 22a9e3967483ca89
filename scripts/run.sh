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
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "making the Wine prefix $WINEPREFIX"
  bash scripts/wine-prefix.sh "$WINEPREFIX"
else
  say "reusing the Wine prefix $WINEPREFIX"
  wineserver -p >/dev/null 2>&1 || true
fi
w() { wine "$@" 2>/dev/null | tr -d '\r'; }

say "installing the service LumenwickHelperService"
w sc stop LumenwickHelperService >/dev/null 2>&1 || true
for _ in $(seq 50); do w sc query LumenwickHelperService | grep -q RUNNING || break; sleep 0.2; done
w sc delete LumenwickHelperService >/dev/null 2>&1 || true
mkdir -p "$WINEPREFIX/drive_c/lumenwick"
cp build/windows/src/lumenwick_helper.exe "$WINEPREFIX/drive_c/lumenwick/"
find build/windows/tools -name '*.exe' -exec cp {} "$WINEPREFIX/drive_c/lumenwick/" \; 2>/dev/null || true
w sc create LumenwickHelperService binPath= 'C:\lumenwick\lumenwick_helper.exe' >/dev/null

say "starting it"
w sc start LumenwickHelperService >/dev/null
for _ in $(seq 150); do
  w sc query LumenwickHelperService | grep -q RUNNING && break
  sleep 0.2
done
w sc query LumenwickHelperService
for _ in $(seq 50); do curl -s -o /dev/null --max-time 1 http://127.0.0.1:47992/ping && break; sleep 0.2; done

say "GET /ping over HTTP/1.1:"
curl -s -i http://127.0.0.1:47992/ping; echo
say "GET /ping over HTTP/2 (prior knowledge):"
curl -s -i --http2-prior-knowledge http://127.0.0.1:47992/ping; echo

say "starting the sample core (POST /start), reading its output (GET /logs), stopping it (POST /stop):"
curl -s -w ' -> %{http_code}\n' -X POST -H 'Content-Type: application/json' \
  --data '{"path":"C:\\lumenwick\\lumenwick_test_core.exe","arg":"--sample"}' http://127.0.0.1:47992/start
sleep 1
curl -s http://127.0.0.1:47992/logs
curl -s -w ' -> %{http_code}\n' -X POST http://127.0.0.1:47992/stop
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
  end Wine:    WINEPREFIX=$WINEPREFIX wineserver -k
MSG
