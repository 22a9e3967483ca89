# Shared by the watchdog scenarios (source after lib.sh): the helper log's watchdog
# lines, the user's Internet Settings, and the stand-in client as the desktop client.
# shellcheck disable=SC2034  # its variables are for the scenarios that source it

CLIENT_EXE="$INSTALL_DIR_UNIX/standin_client.exe"
SETTINGS='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
MARKER="$DATA_DIR_UNIX/proxy_owner.json"
SID=S-1-5-21-0-0-0-1000  # Wine's console user

watchdog_lines() { grep -F $'\t[watchdog] ' "$HELPER_LOG" 2>/dev/null | cut -f2; }
watchdog_has() { watchdog_lines | grep -qxF -- "[watchdog] $1"; }
watchdog_matches() { watchdog_lines | grep -qE -- "^\[watchdog\] $1\$"; }
watchdog_count() { watchdog_lines | grep -cF -- "[watchdog] $1"; }
line_of() { grep -F $'\t[watchdog] '"$1" "$HELPER_LOG" | head -n 1; }
line_ms() { date -u -d "$(cut -f1 <<<"$1" | sed 's/T/ /; s/Z$//')" +%s%3N; }
reg_value() { w reg query "$SETTINGS" /v "$1" | awk -v n="$1" '$1 == n {print $2, $3; exit}'; }

# client_start NAME ARGS...: runs the stand-in client in the background; sets NAME_pid.
client_start() {
  local name=$1; shift
  local out; out=$(mktemp)
  wine "$CLIENT_EXE" "$DATA_DIR_WIN" "$@" > "$out" 2>/dev/null &
  wait_until 20 grep -q '^ready' "$out" || { echo "    stand-in client did not start" >&2; return 1; }
  printf -v "${name}_pid" '%s' "$(sed -n 's/^ready pid=\([0-9]*\).*/\1/p' "$out" | tr -d '\r')"
}
client_kill() { w taskkill /F /PID "$1" >/dev/null; sleep 1; }

# listen_on PORT SECONDS: a Linux program accepting and dropping connections on
# 127.0.0.1:PORT for at most SECONDS, in the background; sets listener_pid.
listen_on() {
  python3 - "$1" "$2" <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
end = time.time() + int(sys.argv[2])
s.settimeout(1)
while time.time() < end:
    try: s.accept()[0].close()
    except socket.timeout: pass
PY
  listener_pid=$!
}

# A clean start: no data directory, the proxy off, no configuration script.
watchdog_reset() {
  rm -rf "$DATA_DIR_UNIX"
  w reg add "$SETTINGS" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null
  w reg delete "$SETTINGS" /v AutoConfigURL /f >/dev/null 2>&1
}

# eq_quiet EXPECTED COMMAND...: the command prints EXPECTED (for wait_until; says nothing).
eq_quiet() { local want=$1; shift; [ "$("$@")" == "$want" ]; }
