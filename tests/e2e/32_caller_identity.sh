# Who is calling: start, stop and logs act only for a caller the service can
# identify. Under Wine that is a Windows program of the prefix (the relay on
# $CONTROL_URL); curl from Linux is listed with no owner and refused, while its
# ping and pipe-probe are served. A relay run as a child whose Administrators
# group is deny-only is still allowed, as an interactive user. Every start,
# stop and refusal leaves one [caller] line in helper.log.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
RESTRICTED_PORT=47994
RESTRICTED_URL="http://127.0.0.1:$RESTRICTED_PORT"

# "body|status" of a request; $1 the URL, the rest curl's options.
ask() { local url=$1; shift; curl -s --max-time 30 "$@" -w '|%{http_code}' "$url"; }
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
log_lines() { grep -cF -- "$1" "$HELPER_LOG" 2>/dev/null; }
# The Windows PID a relay printed when it began to listen.
relay_pid() { sed -n 's/^listening on 127\.0\.0\.1:[0-9]*, pid \([0-9]*\).*/\1/p' "$WINEPREFIX/relay-$1.out" | tr -d '\r' | head -n 1; }
# logs_have URL TEXT [CURL OPTIONS...]: the logs read through URL contain TEXT.
logs_have() { local url=$1 text=$2; shift 2; [[ "$(ask "$url/logs" "$@")" == *"$text"*"|200" ]]; }
core_runs() { [ -n "$(prefix_pids 'lumenwick_test_core\.exe')" ]; }
no_core_runs() { ! core_runs; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts (and the relay listens)" start_service
digest=$(curl -s "$BASE_URL/ping")
check "curl's ping is served" eq "${#digest}" 64
check "curl's pipe-probe is served" contains "$(ask "$BASE_URL/pipe-probe" --max-time 10)" '|200'

unidentified="the caller could not be identified: no process is named as the owner of the connection from 127.0.0.1:"
for proto in --http1.1 --http2-prior-knowledge; do
  check "curl's start ($proto) is refused as unidentified" contains \
    "$(ask "$BASE_URL/start" $proto -X POST --data-binary "[\"$CORE_JSON\",\"from curl\"]")" "$unidentified"
  check "curl's stop ($proto) is refused" contains "$(ask "$BASE_URL/stop" $proto -X POST)" "(PID 0)|403"
  check "curl's logs ($proto) are refused" contains "$(ask "$BASE_URL/logs" $proto)" "(PID 0)|403"
done
check "no core was started for curl" no_core_runs
for action in start stop logs; do
  check "helper.log names curl's refused $action" log_has "[caller] $action refused to an unidentified caller at 127.0.0.1:"
done

# The relay: a Windows program, found as the owner of its own connection.
relay=$(relay_pid "$RELAY_PORT")
relay_image="C:\\lumenwick\\lumenwick_relay.exe"
check "the relay said its PID" bash -c '[ -n "$0" ]' "$relay"
check "start through the relay launches the core" \
  eq "$(ask "$CONTROL_URL/start" -X POST -H 'Content-Type: application/json' --data-binary "[\"$CORE_JSON\",\"--sample relay\"]")" "|200"
check "the core runs" wait_until 20 core_runs
check "helper.log names the relay's start, PID and image" \
  log_has "[caller] start by S-1-5-21-0-0-0-1000 (pid $relay, $relay_image) as an administrator: the core was launched"
check "logs through the relay over HTTP/2" wait_until 20 logs_have "$CONTROL_URL" "arg=[--sample relay]" --http2-prior-knowledge
check "curl still may not read them" contains "$(ask "$BASE_URL/logs")" "|403"
check "nor stop the core" contains "$(ask "$BASE_URL/stop" -X POST)" "|403"
check "which still runs" core_runs
check "stop through the relay" eq "$(ask "$CONTROL_URL/stop" -X POST)" "|200"
check "the core has ended" wait_until 20 no_core_runs
check "helper.log names the relay's stop" \
  log_has "[caller] stop by S-1-5-21-0-0-0-1000 (pid $relay, $relay_image) as an administrator: the core was stopped"
check "an allowed logs request leaves no line" eq "$(log_lines '[caller] logs by')" 0

# A relay whose Administrators group is deny-only: allowed as an interactive user.
check "the restricted relay listens" start_relay "$RESTRICTED_PORT" --restricted
restricted=$(relay_pid "$RESTRICTED_PORT")
check "it is another process than the first relay" bash -c '[ -n "$0" ] && [ "$0" != "$1" ]' "$restricted" "$relay"
check "start through the restricted relay" \
  eq "$(ask "$RESTRICTED_URL/start" -X POST -H 'Content-Type: application/json' --data-binary "[\"$CORE_JSON\",\"--sample restricted\"]")" "|200"
check "helper.log says it was allowed as an interactive user with Administrators deny-only" \
  log_has "[caller] start by S-1-5-21-0-0-0-1000 (pid $restricted, $relay_image) as an interactive user (Administrators deny-only): the core was launched"
check "logs through the restricted relay" wait_until 20 logs_have "$RESTRICTED_URL" "arg=[--sample restricted]"
check "stop through the restricted relay" eq "$(ask "$RESTRICTED_URL/stop" -X POST)" "|200"
check "helper.log names its stop" \
  log_has "[caller] stop by S-1-5-21-0-0-0-1000 (pid $restricted, $relay_image) as an interactive user (Administrators deny-only): the core was stopped"

check "sc stop ends in STOPPED" stop_service
