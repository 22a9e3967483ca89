# The proxy residue watchdog with real timing (first check 60 s after start, then 30 s
# after each check), in one service run, with the stand-in client as the desktop client:
#   Startup with no client seen, the client alive, the client killed with its port
#   closed (pending, then cleaned after confirmation), and another program listening
#   on the client's port while no core runs.
# shellcheck disable=SC2154  # client_start sets NAME_pid

source "$(dirname "${BASH_SOURCE[0]}")/watchdog_lib.sh"
PORT_A=47101              # below Linux's ephemeral range, so nothing else lands there
PORT_B=47102

watchdog_reset
install_service
check "service starts" start_service
started=$SECONDS

# 1. Nothing seen yet: the Startup check says so and touches nothing.
check "Startup check about 60 s after start" wait_until 80 watchdog_has "bail(Startup): no-prior-observation-or-stale"
check "the first check came no sooner than 60 s" test $((SECONDS - started)) -ge 58

# 2. The client runs with its proxy on: every check renews the observation.
check "stand-in client A starts" client_start A --port $PORT_A
check "client A set ProxyEnable" eq "$(reg_value ProxyEnable)" "REG_DWORD 0x1"
check "client A is observed" wait_until 45 watchdog_has "observed alive: sid=$SID pid=$A_pid proxy=127.0.0.1:$PORT_A"
check "and found alive" wait_until 5 watchdog_has "bail(Periodic): gui-alive"

# 3. Killed, its port closed: pending, then switched off 30 s later.
client_kill "$A_pid"
check "residue is suspected" wait_until 45 watchdog_has "pending(Periodic): residue suspected, awaiting 30s confirmation"
check "and cleaned after confirmation" wait_until 45 watchdog_matches \
  "cleaned ProxyEnable=0 \(after-confirmation\): observed alive [0-9]+ms ago pid=$A_pid"
pending_line=$(line_of "pending(Periodic)")
cleaned_line=$(line_of "cleaned ProxyEnable=0")
gap=$(( $(line_ms "$cleaned_line") - $(line_ms "$pending_line") ))
check "confirmation came 30 s after the pending line" test "$gap" -ge 30000 -a "$gap" -lt 32000
age=$(sed -n 's/.*observed alive \([0-9]*\)ms ago.*/\1/p' <<<"$cleaned_line")
observed_line=$(grep -F $'\t[watchdog] observed alive: ' "$HELPER_LOG" | tail -n 1)
expected_age=$(( $(line_ms "$cleaned_line") - $(line_ms "$observed_line") ))
check "the age is that of the last observation" test $((age - expected_age)) -ge -50 -a $((age - expected_age)) -le 50
check "ProxyEnable is a DWORD 0" eq "$(reg_value ProxyEnable)" "REG_DWORD 0x0"
check "ProxyServer is unchanged" eq "$(reg_value ProxyServer)" "REG_SZ 127.0.0.1:$PORT_A"
check "the marker is gone" test ! -e "$MARKER"

# 4. Another program on the client's port and no core: not residue; the user is forgotten.
check "stand-in client B starts, listening" client_start B --port $PORT_B --listen
check "client B is observed" wait_until 45 watchdog_has "observed alive: sid=$SID pid=$B_pid proxy=127.0.0.1:$PORT_B"
client_kill "$B_pid"
listen_on "$PORT_B" 120
squatter=$listener_pid
check "alien owner on the port" wait_until 45 watchdog_has "bail(Periodic): alien-owner-on-same-port"
check "then the user is forgotten" wait_until 45 watchdog_has "bail(Periodic): no-prior-observation-or-stale"
check "the proxy is left on" eq "$(reg_value ProxyEnable)" "REG_DWORD 0x1"
kill $squatter 2>/dev/null; wait $squatter 2>/dev/null

check "no cleanup failed" bash -c '! grep -qF "cleanup failed" "$0"' "$HELPER_LOG"
check "exactly one cleaned line" eq "$(watchdog_lines | grep -c 'cleaned ProxyEnable=0')" 1
check "service stops" stop_service
w reg add "$SETTINGS" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null
