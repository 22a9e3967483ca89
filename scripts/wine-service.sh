# shellcheck shell=bash
# Installing, starting and stopping the service in a Wine prefix, and the relay
# through which identified requests reach it. Source it; the run command
# (scripts/run.sh), the benchmarks (bench/wine_service.sh) and the end-to-end
# scenarios (tests/e2e/lib.sh) all do. Every wait is bounded; a failure says
# what was seen. Its names began with the end-to-end tests: E2E_BUILD is the
# Windows build to install from (build/windows unless given), WINEPREFIX the
# prefix (build/e2e-prefix unless given).
# shellcheck disable=SC2034  # its variables are for the scripts that source it

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
E2E_BUILD=${E2E_BUILD:-$E2E_ROOT/build/windows}
export WINEPREFIX=${WINEPREFIX:-$E2E_ROOT/build/e2e-prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY

SERVICE=LumenwickHelperService
PORT=47992
BASE_URL="http://127.0.0.1:$PORT"
# Where start, stop and logs are sent: those routes act only for an identified
# caller, which a Linux client (curl) is not. The relay (tools/relay), a Windows
# program of the prefix, forwards this port to the service's, so its own
# connections are the ones the service sees and identifies.
RELAY_PORT=47993
CONTROL_URL=${CONTROL_URL:-http://127.0.0.1:$RELAY_PORT}
# Inside a service Wine sets ProgramData to C:\users\Public.
DATA_DIR_UNIX="$WINEPREFIX/drive_c/users/Public/Lumenwick"
DATA_DIR_WIN='C:\users\Public\Lumenwick'
HELPER_LOG="$DATA_DIR_UNIX/helper.log"
INSTALL_DIR_UNIX="$WINEPREFIX/drive_c/lumenwick"
INSTALL_DIR_WIN='C:\lumenwick'

w() { wine "$@" 2>/dev/null | tr -d '\r'; }

# wait_until SECONDS COMMAND...: polls every 0.2 s.
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while ! "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

sc_query() { w sc query "$SERVICE"; }
# sc with its own error lines on stderr (Wine's sc prints nothing else when a call
# fails); the exit status is sc's. Its output goes through files, not pipes: a Wine
# process that sc starts (services.exe, when it had died) inherits the streams and
# would hold a pipe open.
sc_loud() {
  local out rc=0
  out=$(mktemp -d)
  WINEDEBUG=-all,err+sc wine sc "$@" >"$out/1" 2>"$out/2" || rc=$?
  tr -d '\r' < "$out/1"
  tr -d '\r' < "$out/2" | sed -E '/wine32|multiarch|dpkg --add|apt-get install/d' >&2
  rm -rf "$out"
  return "$rc"
}
sc_state() { sc_query | awk '/STATE/ {print $4; exit}'; }
service_state_is() { [ "$(sc_state)" == "$1" ]; }
ping_answers() { curl -s -o /dev/null --max-time 2 "$BASE_URL/ping"; }

service_absent() { [[ "$(sc_loud query "$SERVICE" 2>&1)" == *"failed to open service 1060"* ]]; }

# Registers the service afresh and copies the service and the test programs into the
# prefix. A delete only marks the entry while any handle to it is open (the previous
# service process may still be exiting): a create then fails with 1072, marked for
# delete, the start runs the doomed entry, and it vanishes when that process closes its
# handles at its stop, so the stop can never be seen. Wait until the old one is gone.
install_service() {
  w sc delete "$SERVICE" >/dev/null 2>&1 || true
  if ! wait_until 30 service_absent; then
    echo "    the old $SERVICE entry is still there 30 s after sc delete:" >&2
    sc_loud query "$SERVICE" 2>&1 | sed 's/^/      /' >&2
    prefix_processes
    return 1
  fi
  mkdir -p "$INSTALL_DIR_UNIX"
  cp "$E2E_BUILD/src/lumenwick_helper.exe" "$INSTALL_DIR_UNIX/"
  find "$E2E_BUILD/tools" -name '*.exe' -exec cp {} "$INSTALL_DIR_UNIX/" \; 2>/dev/null || true
  sc_loud create "$SERVICE" binPath= "$INSTALL_DIR_WIN\\lumenwick_helper.exe" >/dev/null
}

# Starts the service and waits until it reports RUNNING and answers ping. Whatever
# answers on the port before the start is not ours: fail loudly instead of testing it.
start_service() {
  if ping_answers; then
    echo "    something already answers on $BASE_URL before the service was started" >&2
    service_state_is RUNNING && echo "    (it is this prefix's own service, still RUNNING)" >&2
    return 1
  fi
  w sc start "$SERVICE" >/dev/null
  if ! wait_until 30 service_state_is RUNNING || ! wait_until 15 ping_answers; then
    echo "    service did not come up; sc query says:" >&2; sc_loud query "$SERVICE" >&2
    wine_scm_note
    [ -f "$HELPER_LOG" ] && { echo "    helper.log:" >&2; cat "$HELPER_LOG" >&2; }
    return 1
  fi
  start_relay "$RELAY_PORT"
}

# start_relay PORT [ARGS...]: runs the relay on PORT in the background (unless
# something already listens there) and waits until it says it listens. Its
# output goes to $WINEPREFIX/relay-PORT.out.
start_relay() {
  local port=$1; shift
  [ -n "$(ss -Hltn "sport = :$port")" ] && return 0
  local out="$WINEPREFIX/relay-$port.out"
  : > "$out"
  wine "$INSTALL_DIR_WIN\\lumenwick_relay.exe" "$port" "$@" < /dev/null > "$out" 2>&1 &
  if ! wait_until 30 grep -q "listening on 127.0.0.1:$port" "$out"; then
    echo "    the relay on port $port did not listen within 30 s; it said:" >&2; sed 's/^/      /' "$out" >&2
    return 1
  fi
}

# Linux PIDs of this prefix's processes whose command line matches PATTERN (other
# prefixes run their own).
prefix_pids() {
  local pid environment
  for pid in $(pgrep -f -- "$1"); do
    environment=$(tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ")
    [[ $'\n'"$environment"$'\n' == *$'\n'"WINEPREFIX=$WINEPREFIX"$'\n'* ]] && printf '%s ' "$pid"
  done
  return 0
}

prefix_processes() {
  local pid
  echo "    this prefix's Wine processes (pid state threads command):" >&2
  for pid in $(prefix_pids .); do
    printf '      %s %s %s %s\n' "$pid" "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" \
      "$(ls "/proc/$pid/task" 2>/dev/null | wc -l)" "$(tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline")" >&2
  done
}

# Wine's services.exe takes SCM clients on a single RPC pipe listener. A client that
# connects and closes before rpcrt4 re-arms that listener kills it for good ("pipe listen
# error c00000b1", STATUS_PIPE_CLOSING, in wine-system.log): from then on every sc fails
# with "failed to open service manager" and prints nothing, and no control reaches the
# service. That is Wine's fault, not the service's: name it when it happened.
wine_scm_note() {
  grep -q "pipe listen error c00000b1" "$WINEPREFIX/wine-system.log" 2>/dev/null || return 0
  echo "    Wine's services.exe no longer accepts SCM clients (rpcrt4 pipe listen error c00000b1):" \
    "sc cannot reach the service manager; a Wine fault, not the service's" >&2
}

# What a stop that did not finish left behind: sc's own errors (an empty query means
# sc itself failed), this prefix's Wine processes and what their threads wait in.
stop_diagnostics() {
  echo "    sc stop exited with $1; its errors:" >&2; sed 's/^/      /' <<<"$2" >&2
  echo "    sc query (with its errors):" >&2
  sc_loud query "$SERVICE" 2>&1 | sed 's/^/      /' >&2
  prefix_processes
  local dump="$WINEPREFIX/stop-failure-backtraces.txt"
  WINEDEBUG=-all timeout 60 wine winedbg --command "bt all" > "$dump" 2>&1
  echo "    every thread's backtrace (winedbg bt all): $dump" >&2
  echo "    Wine's service manager and RPC errors (wine-system.log) end:" >&2
  tail -n 20 "$WINEPREFIX/wine-system.log" 2>/dev/null | tr -d '\r' | sed 's/^/      /' >&2
  [ -f "$HELPER_LOG" ] && { echo "    helper.log ends:" >&2; tail -n 20 "$HELPER_LOG" >&2; }
}

stop_service() {
  local err rc
  err=$(sc_loud stop "$SERVICE" 2>&1 >/dev/null); rc=$?
  if ! wait_until 30 service_state_is STOPPED; then
    echo "    service did not stop within 30 s" >&2
    wine_scm_note
    stop_diagnostics "$rc" "$err"
    return 1
  fi
  # Stopped is the last word: a process that lingers after it keeps its entry and its EXE.
  if ! wait_until 15 service_process_gone; then
    echo "    the service process still runs 15 s after it reported Stopped" >&2
    stop_diagnostics "$rc" "$err"
    return 1
  fi
}
service_process_gone() { [ -z "$(prefix_pids 'lumenwick_helper\.exe')" ]; }

# A fresh prefix for one run, with a warm wineserver.
e2e_prefix() {
  bash "$E2E_ROOT/scripts/wine-prefix.sh" "$WINEPREFIX"
}
