# What a client can know of the core: GET /v1/status through none, running, exited
# by itself, stopped and replaced, and after a service restart (taken back: its
# output is not captured, its run is the same); the run of every launch as the
# Lumenwick-Run field of /start and /v1/start; /v1/stop's outcome; a status request
# that waits until the core exits; each end as one [helper] line in helper.log and
# in /logs. Sent through the relay, as the routes act only for an identified caller.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
# While this file exists, a core started with exit-when-gone runs.
ALIVE_UNIX="$WINEPREFIX/drive_c/lumenwick-alive"
ALIVE_JSON='C:\\lumenwick-alive'
WAIT_OUT="$WINEPREFIX/status-wait.out"

status() { curl -s --max-time 70 "$CONTROL_URL/v1/status$1"; }
# member JSON PATH: the member at PATH ("core.state"), as Python prints it (None, True, 3).
member() { python3 -c 'import json,sys; d=json.loads(sys.argv[1])
for k in sys.argv[2].split("."): d=d[k]
print(d)' "$1" "$2" 2>/dev/null; }
core_is() { [ "$(member "$(status)" "core.$1")" == "$2" ]; }
# Response head and body of a start; $1 the route, $2 the core's argument.
start_head() {
  curl -s -D - --max-time 30 -X POST -H 'Content-Type: application/json' \
    --data-binary "[\"$CORE_JSON\",\"$2\"]" "$CONTROL_URL$1" | tr -d '\r'
}
run_field() { sed -n 's/^[Ll]umenwick-[Rr]un: //p' <<< "$1"; }
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
logs_have() { [[ "$(curl -s --max-time 30 "$CONTROL_URL/logs")" == *"$1"* ]]; }
core_pid() { member "$(status)" core.pid; }
ended_line() { echo "[helper] the core (PID $1, run $2) $3"; }
wait_done() { [ -s "$WAIT_OUT" ]; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts (and the relay listens)" start_service

first=$(status)
check "no core yet: state none, run 0" eq "$(member "$first" core.state) $(member "$first" core.run)" "none 0"
check "the service names its API and version" eq "$(member "$first" service.api)" 1
check "and its PID" bash -c '[ "$0" -gt 0 ]' "$(member "$first" service.pid)"
check "curl is refused the status as any unidentified caller" \
  contains "$(curl -s -w '|%{http_code}' "$BASE_URL/v1/status")" "|403"

echo "  -- running, then replaced"
head=$(start_head /start "--sample one")
check "/start answers 200 with the empty body" contains "$head" "HTTP/1.1 200"
check "and names its run" eq "$(run_field "$head")" 1
running=$(status)
check "the core runs as run 1" eq "$(member "$running" core.state) $(member "$running" core.run)" "running 1"
check "started by the asking caller" eq "$(member "$running" core.started_by)" you
check "its output is captured" eq "$(member "$running" core.output_captured)" True
first_pid=$(member "$running" core.pid)

typed=$(start_head /v1/start "--sample two")
body=$(tail -n 1 <<< "$typed")
check "/v1/start says launched, with its run" eq "$(member "$body" outcome) $(member "$body" run)" "launched 2"
check "and names it in the field too" eq "$(run_field "$typed")" 2
check "run 2 runs" core_is run 2
check "the replaced core's end is in helper.log" wait_until 20 log_has "$(ended_line "$first_pid" 1 "was replaced by a new one")"
check "and in /logs" logs_have "$(ended_line "$first_pid" 1 "was replaced by a new one")"

echo "  -- stopped"
second_pid=$(core_pid)
stopped=$(curl -s --max-time 30 -X POST "$CONTROL_URL/v1/stop")
check "/v1/stop says stopped, the run and its exit code" \
  eq "$(member "$stopped" outcome) $(member "$stopped" run) $(member "$stopped" exit_code)" "stopped 2 1"
after=$(status)
check "the status says exited by a stop" \
  eq "$(member "$after" core.state) $(member "$after" core.ended_by) $(member "$after" core.exit_code)" "exited stop 1"
check "with the time it ended" bash -c '[[ "$0" == 20*Z ]]' "$(member "$after" core.ended_at)"
check "helper.log has the stop" log_has "$(ended_line "$second_pid" 2 "was stopped with exit code 1")"
again=$(curl -s --max-time 30 -X POST "$CONTROL_URL/v1/stop")
check "a second stop says none-running" eq "$(member "$again" outcome) $(member "$again" run)" "none-running 2"
check "the plain stop answers as ever" eq "$(curl -s -w '|%{http_code}' -X POST "$CONTROL_URL/stop")" "|200"

echo "  -- exited by itself, while a status request waits for it"
touch "$ALIVE_UNIX"
check "a core that runs until a file is gone starts" eq "$(run_field "$(start_head /start "exit-when-gone:$ALIVE_JSON")")" 3
check "it runs" core_is state running
: > "$WAIT_OUT"
curl -s --max-time 70 "$CONTROL_URL/v1/status?after=3&state=running&wait=60" > "$WAIT_OUT" &
waiter=$!
exit_pid=$(core_pid)
rm -f "$ALIVE_UNIX"
check "it is answered once the core has exited" wait_until 30 wait_done
wait "$waiter"
waited=$(cat "$WAIT_OUT")
check "exit code 3, ended by itself, run 3" \
  eq "$(member "$waited" core.exit_code) $(member "$waited" core.ended_by) $(member "$waited" core.run)" "3 itself 3"
check "helper.log has the exit" log_has "$(ended_line "$exit_pid" 3 "exited by itself with exit code 3")"
check "and /logs" logs_have "$(ended_line "$exit_pid" 3 "exited by itself with exit code 3")"
check "a wait beyond 60 s is refused" contains "$(curl -s -w '|%{http_code}' "$CONTROL_URL/v1/status?after=3&wait=61")" "|400"

check "exit:3 starts as run 4" eq "$(run_field "$(start_head /start exit:3)")" 4
check "and is seen to exit" wait_until 20 core_is state exited
quick=$(status)
check "with exit code 3, by itself" eq "$(member "$quick" core.exit_code) $(member "$quick" core.ended_by)" "3 itself"

echo "  -- taken back after a service restart"
h2=$(curl -s -D - --max-time 30 --http2-prior-knowledge -X POST -H 'Content-Type: application/json' \
  --data-binary "[\"$CORE_JSON\",\"--sample kept\"]" "$CONTROL_URL/v1/start" | tr -d '\r')
check "over HTTP/2 too the launch names its run" eq "$(run_field "$h2")" 5
check "sc stop ends in STOPPED" stop_service
check "service starts again" start_service
back=$(status)
check "the core is taken back with its run" eq "$(member "$back" core.state) $(member "$back" core.run)" "running 5"
check "its output is not captured" eq "$(member "$back" core.output_captured)" False
check "the next launch is run 6" eq "$(run_field "$(start_head /start "--sample next")")" 6
check "stop through the relay" eq "$(curl -s -w '|%{http_code}' -X POST "$CONTROL_URL/stop")" "|200"

check "sc stop ends in STOPPED" stop_service
