# The helper log against the installed service, whatever happens around it:
#   a marker whose proxy text holds a line feed and a forged entry stays one line,
#   escaped; helper.log, then its whole folder, deleted from Linux while the service
#   runs come back with the next lines; a start after the service process was
#   killed says the previous run did not stop cleanly, a start after a stop does
#   not; an entry held open at the data directory's path sends the log to the
#   SYSTEM-only folder, with a line saying why.
# shellcheck disable=SC2154  # client_start sets NAME_pid

source "$(dirname "${BASH_SOURCE[0]}")/watchdog_lib.sh"
CORE_JSON=${INSTALL_DIR_WIN//\\/\\\\}'\\lumenwick_test_core.exe'
UNCLEAN=$'\t[helper] the previous run did not stop cleanly'
# GetSystemDirectoryW is C:\windows\system32 under Wine.
FALLBACK_LOG="$WINEPREFIX/drive_c/windows/system32/config/systemprofile/AppData/Local/Lumenwick/helper.log"
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
log_count() { grep -cF -- "$1" "$HELPER_LOG" 2>/dev/null; true; }
is_real_dir() { [ -d "$1" ] && [ ! -L "$1" ]; }
start_core() {  # ARG: "body|status" of the start request
  curl -s -X POST -H 'Content-Type: application/json' --data-binary "{\"path\":\"$CORE_JSON\",\"arg\":\"$1\"}" -w '|%{http_code}' "$CONTROL_URL/start"
}

watchdog_reset
install_service
check "service starts" start_service
check "a first start says nothing of an unclean end" eq "$(log_count "$UNCLEAN")" 0

# 1. A marker cannot forge a log line: the watchdog's observation shows the text
# with its line feed escaped, on its own line.
PORT_A=47121
forged=$'127.0.0.1:'$PORT_A$'\n2026-01-01T00:00:00.000Z\t[scm] forged line'
check "a client with a line feed in its proxy text starts" client_start A --port $PORT_A --proxy "$forged"
observed=$'\t[watchdog] observed alive: sid='"$SID pid=$A_pid proxy=127.0.0.1:$PORT_A"'\x0a2026-01-01T00:00:00.000Z'$'\t[scm] forged line'
check "the observation is logged as one escaped line" wait_until 80 grep -qF -- "$observed" "$HELPER_LOG"
check "no line begins with the forged time" bash -c '! grep -q "^2026-01-01T00:00:00.000Z" "$0"' "$HELPER_LOG"
check "nor is a line the forged entry" bash -c '! grep -qx "\[scm\] forged line" "$0"' "$HELPER_LOG"
client_kill "$A_pid"

# 2. The log follows a file that lost its name (checked about once a second):
# lines of a core writing ten a second land in a fresh helper.log.
check "helper.log is deleted from Linux" rm "$HELPER_LOG"
check "a core writing ten lines a second starts" eq "$(start_core ipc-out-rate:50:1000)" "|200"
check "a fresh helper.log gets its later lines" wait_until 20 log_has $'\t[ipc-out] rate 0000000050 '
check "and is a file of its own" eq "$(stat -c %h "$HELPER_LOG")" 1
check "the data directory and helper.log are deleted from Linux" rm -rf "$DATA_DIR_UNIX"
check "another such core starts" eq "$(start_core ipc-out-rate:50:1000)" "|200"
check "the data directory is made again" wait_until 20 is_real_dir "$DATA_DIR_UNIX"
check "with a helper.log holding the core's later lines" wait_until 20 log_has $'\t[ipc-out] rate 0000000050 '
curl -s -o /dev/null -X POST "$CONTROL_URL/stop"

# 3. A killed service leaves its run marker: the next start says so, once.
check "the service process is killed" eval 'w taskkill /F /IM lumenwick_helper.exe >/dev/null'
check "and gone" wait_until 15 service_process_gone
# Wine's service manager still counts a killed service as running: a stop request
# (answered by nobody) lets it see the process gone.
service_state_is RUNNING && sc_loud stop "$SERVICE" >/dev/null 2>&1
wait_until 15 service_state_is STOPPED
check "sc start starts it again" start_service
check "the start says the previous run did not stop cleanly" wait_until 10 log_has "$UNCLEAN"
check "once" eq "$(log_count "$UNCLEAN")" 1
check "sc stop ends in STOPPED" stop_service
PROBE=$'\t[startup-pipe-probe] begin'
count_above() { [ "$(log_count "$1")" -gt "$2" ]; }
probes=$(log_count "$PROBE")
check "started again after a stop" start_service
check "the new start is logged" wait_until 20 count_above "$PROBE" "$probes"
check "no new unclean-end line after a normal stop" eq "$(log_count "$UNCLEAN")" 1
check "sc stop ends in STOPPED" stop_service

# 4. An entry at the data directory's path that another program holds open without
# delete sharing cannot be moved aside: the log goes to the SYSTEM-only folder.
rm -rf "$DATA_DIR_UNIX" "$(dirname "$FALLBACK_LOG")"
printf 'not a folder' > "$DATA_DIR_UNIX"
holder_out=$(mktemp)
wine "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" "hold:$DATA_DIR_WIN" > "$holder_out" 2>&1 &
holder=$!
check "another program holds the entry" wait_until 20 grep -q '^holding' "$holder_out"
check "the service starts" start_service
fallback_has() { grep -qF -- "$1" "$FALLBACK_LOG" 2>/dev/null; }
check "the fallback log says why" wait_until 20 fallback_has \
  "[helper-log] the data directory $DATA_DIR_WIN cannot be made trusted: this log is in C:\\windows\\system32\\config\\systemprofile\\AppData\\Local\\Lumenwick"
check "and what could not be moved" fallback_has "[helper-log] Lumenwick distrusted (not a directory); it could not be moved aside: "
check "the start-up probe is logged there" wait_until 20 fallback_has "$PROBE"
check "the held entry is untouched" eq "$(cat "$DATA_DIR_UNIX")" "not a folder"
check "sc stop ends in STOPPED" stop_service
w taskkill /F /IM lumenwick_test_core.exe >/dev/null 2>&1; kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
rm -f "$holder_out" "$DATA_DIR_UNIX"
w reg add "$SETTINGS" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null
