# A core outlives the service by design; the next instance takes it back: after a
# service restart and after a crash, stop ends the old core and start replaces it,
# and a record whose core has gone is discarded. One helper.log line says which.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
RECORD="$DATA_DIR_UNIX/core.record"

core_pids() { prefix_pids 'lumenwick_test_core\.exe'; }
cores_running() { local pids; pids=$(core_pids); set -- $pids; echo $#; }
start_core() {
  curl -s -X POST -H 'Content-Type: application/json' --data-binary "[\"$CORE_JSON\",\"$1\"]" -w '|%{http_code}' \
    "$CONTROL_URL/start"
}
stop_core() { curl -s -X POST -w '|%{http_code}' "$CONTROL_URL/stop"; }
logs_have() { [[ "$(curl -s "$CONTROL_URL/logs")" == *"$1"* ]]; }
# The Windows PID in the greeting of the core started with ARG.
greeting_pid() { curl -s "$CONTROL_URL/logs" | sed -nE "s/^Hello from the Lumenwick test core: pid=([0-9]+) .*arg=\[$1\]$/\1/p" | tail -n 1; }
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
log_count() { grep -cF -- "$1" "$HELPER_LOG" 2>/dev/null; }
taken_back() { echo "[helper] the core that an earlier run left running (PID $1) was taken back; its output can no longer be captured"; }
discarded() { echo "[helper] the recorded core (PID $1) no longer runs; its record was discarded"; }
no_core() { [ "$(cores_running)" -eq 0 ]; }
helper_gone() { [ -z "$(prefix_pids 'lumenwick_helper\.exe')" ]; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts" start_service

echo "  -- a service restart with a core running"
check "a core starts" eq "$(start_core restart-1)" "|200"
check "it greets" wait_until 20 logs_have "arg=[restart-1]"
pid=$(greeting_pid restart-1)
check "it is recorded" test -s "$RECORD"
check "sc stop ends in STOPPED" stop_service
check "the core runs on" eq "$(cores_running)" 1
check "service starts again" start_service
check "the log says the core was taken back" wait_until 10 log_has "$(taken_back "$pid")"
check "and so does audit.log" grep -qF -- "$(taken_back "$pid")" "$DATA_DIR_UNIX/audit.log"
check "stop ends the old core" eq "$(stop_core)" "|200"
check "no core runs" eq "$(cores_running)" 0
check "its record is gone" test ! -e "$RECORD"

echo "  -- a crash (taskkill /F, then sc start) with a core running"
check "a core starts" eq "$(start_core crash-1)" "|200"
check "it greets" wait_until 20 logs_have "arg=[crash-1]"
pid=$(greeting_pid crash-1)
w taskkill /F /IM lumenwick_helper.exe >/dev/null
check "the service process is gone" wait_until 15 helper_gone
check "the core runs on" eq "$(cores_running)" 1
w sc start "$SERVICE" >/dev/null
check "the service answers again" wait_until 30 ping_answers
check "the log says the core was taken back" wait_until 10 log_has "$(taken_back "$pid")"
first=$(core_pids)
check "start replaces it" eq "$(start_core crash-2)" "|200"
check "the new core greets" wait_until 20 logs_have "arg=[crash-2]"
check "one core runs" eq "$(cores_running)" 1
check "and it is not the old one" bash -c '[ "$0" != "$1" ]' "$(core_pids)" "$first"

echo "  -- a record whose core has gone"
pid=$(greeting_pid crash-2)
check "sc stop ends in STOPPED" stop_service
for p in $(core_pids); do kill -9 "$p"; done
check "the core is gone" wait_until 10 no_core
check "service starts again" start_service
check "the log says the record was discarded" wait_until 10 log_has "$(discarded "$pid")"
check "and nothing was taken back" eq "$(log_count "(PID $pid) was taken back")" 0
check "audit.log holds no discarded record" eq "$(grep -cF -- "$(discarded "$pid")" "$DATA_DIR_UNIX/audit.log")" 0
check "the record is gone" test ! -e "$RECORD"
check "stop answers 200 with no core" eq "$(stop_core)" "|200"

check "sc stop ends in STOPPED" stop_service
