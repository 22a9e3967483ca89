# The watchdog's confirmation with real timing (first check 60 s after start, then 30 s
# after each check), in one service run, with the stand-in client as the desktop client:
#   the client dies, comes back during the confirmation wait and dies again right after
#   that check: its second death gets a pending line of its own and is switched off
#   only 30 s later; then a proxy the registry names still answers while the port the
#   marker names is closed: the proxy is left on.
# shellcheck disable=SC2154  # client_start sets NAME_pid

source "$(dirname "${BASH_SOURCE[0]}")/watchdog_lib.sh"
PORT_A=47111    # below Linux's ephemeral range, so nothing else lands there
PORT_DEAD=47112
PORT_LIVE=47113
PENDING="pending(Periodic): residue suspected, awaiting 30s confirmation"

fails_before=$(grep -c fail "$E2E_RESULTS" || true)
watchdog_reset
install_service
check "service starts" start_service

# 1. Alive at the first check.
check "stand-in client A starts" client_start A --port $PORT_A
check "client A is observed at the Startup check" wait_until 80 watchdog_has "bail(Startup): gui-alive"

# 2. Dies: pending. Comes back before the confirmation, which finds it alive.
client_kill "$A_pid"
check "its death is suspected" wait_until 45 watchdog_has "$PENDING"
check "stand-in client A starts again" client_start A2 --port $PORT_A
check "the confirmation finds it back" wait_until 45 \
  watchdog_has "observed alive: sid=$SID pid=$A2_pid proxy=127.0.0.1:$PORT_A"

# 3. Dies right after that check: a fresh pending line, the switch-off 30 s after it.
client_kill "$A2_pid"
check "its second death is suspected anew" wait_until 45 eq_quiet 2 watchdog_count "$PENDING"
check "and not switched off on the old suspicion" bash -c '! grep -qF "cleaned ProxyEnable=0 (direct)" "$0"' "$HELPER_LOG"
check "then cleaned after confirmation" wait_until 45 watchdog_matches \
  "cleaned ProxyEnable=0 \(after-confirmation\): observed alive [0-9]+ms ago pid=$A2_pid"
second_pending=$(grep -F $'\t[watchdog] '"$PENDING" "$HELPER_LOG" | sed -n 2p)
cleaned_line=$(line_of "cleaned ProxyEnable=0")
gap=$(( $(line_ms "$cleaned_line") - $(line_ms "$second_pending") ))
check "the switch-off came 30 s after the second pending line" test "$gap" -ge 30000 -a "$gap" -lt 32000
check "ProxyEnable is 0" eq "$(reg_value ProxyEnable)" "REG_DWORD 0x0"
check "the marker is gone" test ! -e "$MARKER"

# 4. The registry names a live proxy and the marker's port is closed: not residue.
listen_on "$PORT_LIVE" 150
live=$listener_pid
proxy_b="http=127.0.0.1:$PORT_DEAD;https=127.0.0.1:$PORT_LIVE"
check "stand-in client B starts" client_start B --port $PORT_DEAD --proxy "$proxy_b"
check "client B is observed" wait_until 45 watchdog_has "observed alive: sid=$SID pid=$B_pid proxy=$proxy_b"
client_kill "$B_pid"
check "the live proxy is seen" wait_until 45 watchdog_has "bail(Periodic): alien-owner-on-same-port"
check "then the user is forgotten" wait_until 45 watchdog_has "bail(Periodic): no-prior-observation-or-stale"
check "ProxyEnable stays 1" eq "$(reg_value ProxyEnable)" "REG_DWORD 0x1"
check "nothing more was switched off" eq "$(watchdog_lines | grep -c 'cleaned ProxyEnable=0')" 1
kill "$live" 2>/dev/null; wait "$live" 2>/dev/null

check "no cleanup failed" bash -c '! grep -qF "cleanup failed" "$0"' "$HELPER_LOG"
check "service stops" stop_service
if [ "$(grep -c fail "$E2E_RESULTS" || true)" -gt "$fails_before" ]; then
  echo "    the watchdog's lines were:" >&2; watchdog_lines | sed 's/^/      /' >&2
fi
w reg add "$SETTINGS" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null
