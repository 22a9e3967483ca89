# Authority through the core, and the core's argument. The test core forwards a
# port to the service as a local proxy core would: under Wine the core is a
# Windows program of the prefix, so its connections have an owner PID, the
# core's, and what comes through it must be treated as unidentified. Then each
# form of argument, through the relay (an administrator under Wine, so the
# per-user part of the rule is only in the native tables): network and device
# paths and links planted from Linux are refused, and a refusal leaves the
# running core alone; a plain drive path and a text that is no path are passed.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
FORWARD_PORT=47996
FORWARD_URL="http://127.0.0.1:$FORWARD_PORT"

# "body|status" of a request; $1 the URL, the rest curl's options.
ask() { local url=$1; shift; curl -s --max-time 30 "$@" -w '|%{http_code}' "$url"; }
escaped() { local s=${1//\\/\\\\}; printf '%s' "${s//\"/\\\"}"; }
# start URL ARG [CURL OPTIONS...]: the test core with this argument.
start() { local url=$1 arg=$2; shift 2; ask "$url/start" "$@" -X POST -H 'Content-Type: application/json' \
  --data-binary "[\"$(escaped "$CORE_WIN")\",\"$(escaped "$arg")\"]"; }
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
log_lines() { grep -cF -- "$1" "$HELPER_LOG" 2>/dev/null; }
core_pids() { prefix_pids 'lumenwick_test_core\.exe'; }
forwarding() { [ -n "$(ss -Hltn "sport = :$FORWARD_PORT")" ]; }
logs_have() { [[ "$(ask "$CONTROL_URL/logs")" == *"$1"*"|200" ]]; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts (and the relay listens)" start_service
digest=$(curl -s "$BASE_URL/ping")

# -- the core as a forwarder
check "the forwarding core is started through the relay" eq "$(start "$CONTROL_URL" "forward:$FORWARD_PORT")" "|200"
check "it listens on $FORWARD_PORT" wait_until 20 forwarding
core=$(core_pids)
check "one core runs" bash -c '[ -n "$0" ] && [ "$(wc -w <<<"$0")" -eq 1 ]' "$core"
check "ping through the core is served" eq "$(ask "$FORWARD_URL/ping")" "$digest|200"
through="the caller could not be identified: the connection comes through the core: the connection's owner (PID "
for proto in --http1.1 --http2-prior-knowledge; do
  check "stop through the core ($proto) is refused" contains "$(ask "$FORWARD_URL/stop" $proto -X POST)" "is the core"
  check "logs through the core ($proto) are refused" contains "$(ask "$FORWARD_URL/logs" $proto)" "$through"
  check "start through the core ($proto) is refused" contains "$(start "$FORWARD_URL" "--sample forwarded" $proto)" \
    "so it carries the core's identity, not the requester's|403"
done
check "the same stop through the core is 403" contains "$(ask "$FORWARD_URL/stop" -X POST)" "|403"
check "the forwarding core still runs" eq "$(core_pids)" "$core"
check "and still forwards" eq "$(ask "$FORWARD_URL/ping")" "$digest|200"
for action in start stop logs; do
  check "helper.log has the refused $action, saying it came through the core" \
    bash -c 'grep -F "[caller] $0 refused to an unidentified caller" "$1" | grep -qF "through the core"' \
    "$action" "$HELPER_LOG"
done
check "the relay still reads the logs" logs_have "forwarding $FORWARD_PORT"

# Another process of the core's file, started apart from the service, is taken
# for the core as well.
TWIN_PORT=47997
wine "$CORE_WIN" "forward:$TWIN_PORT" < /dev/null > "$WINEPREFIX/twin.out" 2>&1 &
twin=$!
twin_listens() { [ -n "$(ss -Hltn "sport = :$TWIN_PORT")" ]; }
only_the_core() { [ "$(core_pids)" == "$core" ]; }
check "a second process of the core's file forwards" wait_until 20 twin_listens
check "stop through it is refused: it runs the core's file" contains \
  "$(ask "http://127.0.0.1:$TWIN_PORT/stop" -X POST)" "runs the core's file, so it carries the core's identity, not the requester's|403"
kill "$twin" 2>/dev/null
check "the second process has ended" wait_until 20 only_the_core

# The next instance of the service takes the forwarding core back, and knows it
# for the core as well.
check "sc stop ends in STOPPED with the core running" stop_service
check "the service starts again" start_service
check "  and takes the core back" wait_until 10 grep -qF "was taken back" "$HELPER_LOG"
check "stop through the taken-back core is refused" contains "$(ask "$FORWARD_URL/stop" -X POST)" "is the core"
check "which still runs" eq "$(core_pids)" "$core"

# -- the argument's forms, while the forwarding core runs
for arg in '\\server\share\core.json' '//server/share/core.json' '\\?\UNC\server\share\core.json' \
           '\\.\UNC\server\share\core.json'; do
  check "$arg is refused as a network path" eq "$(start "$CONTROL_URL" "$arg")" \
    "the core's argument $arg: it is a network path, which the core (running as SYSTEM) would open as this computer's account on another host; keep the core's configuration in a folder of your own, for example in your user profile|200"
done
for arg in '\\.\pipe\lumenwick' '\\?\GLOBALROOT\Device\Null' '\\.\C:\cfg\core.json' '\??\C:\cfg\core.json'; do
  check "$arg is refused as a device path" contains "$(start "$CONTROL_URL" "$arg")" \
    "the core's argument $arg: it is a device path, not a file on a local disk;"
done
mkdir -p "$WINEPREFIX/drive_c/cfg" "$WINEPREFIX/drive_c/cfg-real"
echo '{}' > "$WINEPREFIX/drive_c/cfg/core.json"
echo '{}' > "$WINEPREFIX/drive_c/cfg-real/core.json"
ln -sfn cfg-real "$WINEPREFIX/drive_c/cfg-link"
ln -sfn ../cfg-real/core.json "$WINEPREFIX/drive_c/cfg/linked.json"
check "a folder link on the way is refused" contains "$(start "$CONTROL_URL" 'C:\cfg-link\core.json')" \
  "the core's argument C:\\cfg-link\\core.json: its folder C:\\cfg-link is a link (a junction, symbolic link or mount point), which can lead elsewhere;"
check "a file link is refused" contains "$(start "$CONTROL_URL" 'C:\cfg\linked.json')" \
  "its file C:\\cfg\\linked.json is a link"
check "a missing folder is refused" contains "$(start "$CONTROL_URL" 'C:\nowhere\core.json')" \
  "the core's argument C:\\nowhere\\core.json: a folder on its way is missing or cannot be opened, or it is not a file|200"
check "a stream is refused" contains "$(start "$CONTROL_URL" 'C:\cfg\core.json:x')" "it is not a plain local file path"
check "the forwarding core was left alone by every refusal" eq "$(core_pids)" "$core"
check "each refusal is one [caller] line" eq "$(log_lines "not launched: the core's argument \\\\server\\share\\core.json:")" 1
check "  naming the caller" \
  log_has "as an administrator: not launched: the core's argument C:\\cfg-link\\core.json: its folder C:\\cfg-link is a link"

# -- what is passed
check "a plain drive path is passed" eq "$(start "$CONTROL_URL" 'C:\cfg\core.json')" "|200"
check "  to the core as it is" wait_until 20 logs_have 'arg=[C:\cfg\core.json]'
check "  which replaced the forwarding core" bash -c '! grep -qw "$0" <<<"$1"' "$core" "$(core_pids)"
check "the same path in the \\\\?\\ form is passed" eq "$(start "$CONTROL_URL" '\\?\C:\cfg\core.json')" "|200"
check "a file yet to be made in an existing folder is passed" eq "$(start "$CONTROL_URL" 'C:\cfg\new.json')" "|200"
check "an argument that is no path is passed" eq "$(start "$CONTROL_URL" '--sample plain')" "|200"
check "  to the core as it is" wait_until 20 logs_have 'arg=[--sample plain]'
check "stop through the relay" eq "$(ask "$CONTROL_URL/stop" -X POST)" "|200"

check "sc stop ends in STOPPED" stop_service
