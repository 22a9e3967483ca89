# Strangers cannot shape what the desktop client gets: an unidentified start
# head is answered 403 before any of its body is sent, and the connection is
# closed; while unidentified connections flood the service with 1 MiB start
# bodies and with lookups (every one a new connection), the relay's kept
# connection (an identified caller) has all its starts and logs answered.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
ROUNDS=5
GATE_PY="$E2E_ROOT/tests/e2e/caller_gate.py"

lines_of() { grep -c -- "$2" <<<"$1"; }
flood_count() { sed -n "s/^flood $2 //p" <<<"$1"; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts (and the relay listens)" start_service

head=$(timeout 60 python3 "$GATE_PY" refused-head "$BASE_URL" 2>&1)
check "an unidentified start head is answered 403 with none of its body sent" contains "$head" "HTTP/1.1 403 Forbidden"
check "with the reason" contains "$head" "body: the caller could not be identified: no process is named as the owner"
check "and Connection: close" contains "$head" "connection: close"
check "then the service closes the connection" contains "$head" $'\nclosed'
check "helper.log names the refused start" \
  grep -qF "[caller] start refused to an unidentified caller at 127.0.0.1:" "$HELPER_LOG"

out=$(timeout 400 python3 "$GATE_PY" flood "$BASE_URL" "$CONTROL_URL" "$CORE_JSON" "$ROUNDS" 2>&1)
echo "$out" | grep -E '^(client|flood)' | cut -c1-160 | sed 's/^/    /'
check "the kept connection's first logs read is served" contains "$out" "client first-logs 200"
check "all $ROUNDS starts during the flood launch the core" eq "$(lines_of "$out" "^client start 200 ''$")" "$ROUNDS"
check "all $ROUNDS logs reads during the flood are served" eq "$(lines_of "$out" '^client logs 200 ')" "$ROUNDS"
check "no request of the kept connection failed" eq "$(lines_of "$out" '^client .* error ')" 0
check "the flood was refused as unidentified" bash -c '[ "${0:-0}" -gt 0 ]' "$(flood_count "$out" 403)"
check "and never served" eq "$(flood_count "$out" 200)" ""
check "helper.log names the starts through the relay" \
  grep -qF "[caller] start by S-1-5-21-0-0-0-1000 (pid" "$HELPER_LOG"
check "stop through the relay" eq "$(curl -s --max-time 30 -X POST -w '|%{http_code}' "$CONTROL_URL/stop")" "|200"
check "sc stop ends in STOPPED" stop_service
