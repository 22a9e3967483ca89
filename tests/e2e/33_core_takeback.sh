# A core outlives the service by design; the next instance takes it back: after a
# service restart and after a crash, stop ends the old core and start replaces it,
# and a record whose core has gone is discarded. One helper.log line says which.
# The core's job gives the core back where the record cannot: the service killed as
# its core appears (before or after the record, before or after the core runs), a
# record that cannot be read, a record that could not be written on a full disk.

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
# log_count_after LINES TEXT: as log_count, in the lines after the first LINES (PIDs are reused).
log_count_after() { tail -n "+$(($1 + 1))" "$HELPER_LOG" | grep -cF -- "$2"; }
taken_back() { echo "[helper] the core that an earlier run left running (PID $1) was taken back; its output can no longer be captured"; }
discarded() { echo "[helper] the recorded core (PID $1) no longer runs; its record was discarded"; }
no_core() { [ "$(cores_running)" -eq 0 ]; }
at_most_one_core() { [ "$(cores_running)" -le 1 ]; }
helper_gone() { [ -z "$(prefix_pids 'lumenwick_helper\.exe')" ]; }
from_job() { echo "$(taken_back "$1"); it was found in the core's job, but $2"; }
# The service killed (as a crash would), then started again by the SCM.
crash_and_restart() {
  local p
  for p in $(prefix_pids 'lumenwick_helper\.exe'); do kill -9 "$p"; done
  wait_until 15 helper_gone || { echo "    the killed service process is still there" >&2; return 1; }
  w sc start "$SERVICE" >/dev/null
  wait_until 30 ping_answers || { echo "    the service did not answer after sc start" >&2; return 1; }
}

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

echo "  -- killed as its core appears, again and again"
# The kill lands a little later each time: before the record, before the core runs, after.
# The core is spotted by its own argument (unique to this run), with pgrep alone: the
# prefix check that core_pids makes would come too late.
KILLS=${TAKEBACK_KILLS:-18}
DELAYS=(0 0.005 0.02 0.1 0.4 1)
outcomes=$(mktemp)
for i in $(seq 1 "$KILLS"); do
  helper=$(prefix_pids 'lumenwick_helper\.exe')
  start_core "kill-$i-$$" > /dev/null &
  starter=$!
  appeared=0
  for _ in $(seq 1 3000); do
    if pgrep -f "lumenwick_test_core\.exe.*kill-$i-$$" > /dev/null; then appeared=1; break; fi
  done
  [ "$appeared" -eq 1 ] && sleep "${DELAYS[$((i % ${#DELAYS[@]}))]}"
  kill -9 $helper
  seen=$(wc -l < "$HELPER_LOG")
  crashed=0; crash_and_restart && crashed=1
  kill "$starter" 2>/dev/null; wait "$starter" 2>/dev/null
  if [ "$appeared" -ne 1 ] || [ "$crashed" -ne 1 ]; then
    check "kill $i: the core appeared ($appeared) and the service came back ($crashed)" false
    prefix_processes
    break
  fi
  check "kill $i: at most one core runs after the restart" at_most_one_core
  check "kill $i: stop answers 200" eq "$(stop_core)" "|200"
  if ! wait_until 10 no_core; then
    check "kill $i: stop ended every core" false
    echo "    still running: $(core_pids)" >&2; tail -n 8 "$HELPER_LOG" >&2
    break
  fi
  # What the restart found, for the summary below.
  found=$(tail -n "+$((seen + 1))" "$HELPER_LOG")
  case $found in
    *"left suspended"*) echo suspended ;;
    *"there was no core record"*) echo unrecorded ;;
    *"was taken back"*) echo recorded ;;
    *) echo none ;;
  esac >> "$outcomes"
done
check "every kill was followed by a restart whose stop ended every core" eq "$(wc -l < "$outcomes")" "$KILLS"
echo "    what the restarts found: $(sort "$outcomes" | uniq -c | tr -s ' \n' ' ')"
rm -f "$outcomes"

echo "  -- a record that cannot be read, with a core running"
check "a core starts" eq "$(start_core unreadable-1)" "|200"
check "it greets" wait_until 20 logs_have "arg=[unreadable-1]"
pid=$(greeting_pid unreadable-1)
check "sc stop ends in STOPPED" stop_service
head -c 40 /dev/urandom > "$RECORD"
check "service starts again" start_service
check "the log says the record was unreadable" wait_until 10 log_has \
  "[helper] the core record was discarded unread: it is not a core record"
check "and that the core was taken back from its job" log_has "$(from_job "$pid" "its record could not be used")"
check "stop ends it" eq "$(stop_core)" "|200"
check "no core runs" wait_until 10 no_core
check "the unreadable record is gone" test ! -e "$RECORD"

echo "  -- a core in the job whose file has changed since (another version's core)"
# The record names the core exactly; only the image's digest differs (a byte appended
# in place: the same file, the same file index).
check "a core starts" eq "$(start_core changed-1)" "|200"
check "it greets" wait_until 20 logs_have "arg=[changed-1]"
pid=$(greeting_pid changed-1)
check "sc stop ends in STOPPED" stop_service
seen=$(wc -l < "$HELPER_LOG")
core_file="$INSTALL_DIR_UNIX/lumenwick_test_core.exe"
size=$(stat -c %s "$core_file")
printf 'x' >> "$core_file"
check "service starts again" start_service
check "the log says it was ended as a core that is not the verified one" wait_until 10 log_has \
  "[helper] a process in the core's job (PID $pid) is not the verified core (another version's core, or its file has changed); it was ended"
check "nothing was taken back" eq "$(log_count_after "$seen" "(PID $pid) was taken back")" 0
check "no core runs" wait_until 10 no_core
check "its record is gone" test ! -e "$RECORD"
truncate -s "$size" "$core_file"

echo "  -- a record that names another program exactly"
# Another program (the test core's copy with another digest), started outside the job,
# says how a record would name it; the record is written as the service would.
other_file="$INSTALL_DIR_UNIX/other_program.exe"
cp "$core_file" "$other_file" && printf 'x' >> "$other_file"
other_out="$WINEPREFIX/other-program.out"
wine "$INSTALL_DIR_WIN\\other_program.exe" record-line < /dev/null > "$other_out" 2>&1 &
other=$!
other_record() { local line; line=$(grep -a -m 1 '^lumenwick-core 1 ' "$other_out") || return 1; echo "${line%$'\r'}"; }
other_record_ready() { other_record > /dev/null; }
check "the other program says how a record names it" wait_until 20 other_record_ready
other_pid=$(other_record | cut -d' ' -f3)
check "sc stop ends in STOPPED" stop_service
seen=$(wc -l < "$HELPER_LOG")
other_record > "$RECORD"
check "service starts again" start_service
check "the log says the recorded process is not the core" wait_until 10 log_has \
  "[helper] the recorded process (PID $other_pid) is not the verified core; it was left alone and its record discarded"
check "nothing was taken back" eq "$(log_count_after "$seen" "(PID $other_pid) was taken back")" 0
check "stop answers 200" eq "$(stop_core)" "|200"
check "and leaves the other program running" test -n "$(prefix_pids 'other_program\.exe')"
check "the record is gone" test ! -e "$RECORD"
for p in $(prefix_pids 'other_program\.exe'); do kill -9 "$p"; done
wait "$other" 2>/dev/null

echo "  -- a full data directory at a start, then a restart with space back"
check "sc stop ends in STOPPED" stop_service
mkdir -p "$DATA_DIR_UNIX"
mount -t tmpfs -o size=1536k tmpfs "$DATA_DIR_UNIX"
trap 'umount "$DATA_DIR_UNIX" 2>/dev/null' EXIT
check "service starts on the small volume" start_service
dd if=/dev/zero of="$DATA_DIR_UNIX/filler" bs=4k 2>/dev/null
check "the volume is full" eq "$(df --output=avail "$DATA_DIR_UNIX" | tail -n 1 | tr -d ' ')" 0
check "a start still answers 200 with the empty body" eq "$(start_core full-1)" "|200"
check "its core greets" wait_until 20 logs_have "arg=[full-1]"
pid=$(greeting_pid full-1)
check "the recent lines say it was not recorded" logs_have "[helper] the core was not recorded: "
check "and that its job keeps it" logs_have "; a later run takes it back from the core's job, but will not know who started it"
check "one core runs" eq "$(cores_running)" 1
check "sc stop ends in STOPPED" stop_service
check "the core runs on" eq "$(cores_running)" 1
rm -f "$DATA_DIR_UNIX/filler"
check "service starts again with space back" start_service
check "the log says the core was taken back from its job" wait_until 10 log_has \
  "$(from_job "$pid" "there was no core record")"
check "one core runs" eq "$(cores_running)" 1
check "a start replaces it" eq "$(start_core full-2)" "|200"
check "the new core greets" wait_until 20 logs_have "arg=[full-2]"
check "one core runs" eq "$(cores_running)" 1
check "stop ends it" eq "$(stop_core)" "|200"
check "no core runs" wait_until 10 no_core

check "sc stop ends in STOPPED" stop_service
umount "$DATA_DIR_UNIX"
