# The logs and the HTTP/1.1 doors against the installed service:
#   a flood of refused requests from curl (unidentified) while the relay starts the
#   core: the start's line is in audit.log and in helper.log, and the refusals are
#   one line, then one count per interval;
#   a core whose output, and a caller whose image name, hold U+2028 and U+202E:
#   helper.log shows them escaped (a byte of the core's that is not UTF-8 is made
#   U+FFFD as the line is read; the escaping of such bytes is table-tested);
#   a coding list in Transfer-Encoding and a folded header line: 400, then the
#   connection closes;
#   a stop with a form's Content-Type: 415, and the core still runs;
#   the data directory on a small volume that the core's output fills: once space is
#   back, one line says how many lines could not be written, and why.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
AUDIT_LOG="$DATA_DIR_UNIX/audit.log"
FLOOD_REQUESTS=10000

ask() { local url=$1; shift; curl -s --max-time 30 "$@" -w '|%{http_code}' "$url"; }
start_core() { ask "$CONTROL_URL/start" -X POST -H 'Content-Type: application/json' --data-binary "[\"$CORE_JSON\",\"$1\"]"; }
stop_core() { ask "$CONTROL_URL/stop" -X POST; }
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
count() { grep -cF -- "$2" "$1" 2>/dev/null; true; }
core_runs() { [ -n "$(prefix_pids 'lumenwick_test_core\.exe')" ]; }
no_core_runs() { ! core_runs; }
relay_pid() { sed -n 's/^listening on 127\.0\.0\.1:[0-9]*, pid \([0-9]*\).*/\1/p' "$WINEPREFIX/relay-$1.out" | tr -d '\r' | head -n 1; }
# raw_exchange REQUEST: what the service answers to these bytes on a new connection,
# then "|closed" when it closed the connection within 10 s, or "|open".
raw_exchange() {
  python3 - "$PORT" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
got = b""
try:
    while True:
        part = s.recv(65536)
        if not part:
            print(got.decode("latin-1") + "|closed")
            break
        got += part
except socket.timeout:
    print(got.decode("latin-1") + "|open")
PY
}

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts (and the relay listens)" start_service
relay=$(relay_pid "$RELAY_PORT")
started="[caller] start by S-1-5-21-0-0-0-1000 (pid $relay, C:\\lumenwick\\lumenwick_relay.exe) as an administrator: the core was launched"

# 1. A flood of refusals beside a real start. curl sends its stops on one kept
# connection, as fast as the service answers them.
refused_stop="[caller] stop refused to an unidentified caller at 127.0.0.1:"
urls=()
for ((i = 0; i < FLOOD_REQUESTS; i++)); do urls+=("$BASE_URL/stop"); done
flood_out=$(mktemp)
flood_start=$SECONDS
curl -s --max-time 120 -X POST -o /dev/null -w '%{http_code}\n' "${urls[@]}" > "$flood_out" &
flood=$!
check "the flood is being refused" wait_until 60 has "$HELPER_LOG" "$refused_stop"
check "the relay's start is served during the flood" eq "$(start_core '--sample flood')" "|200"
wait "$flood"
flood_seconds=$((SECONDS - flood_start))
check "every flood request was answered 403" eq "$(grep -c '403$' "$flood_out")" "$FLOOD_REQUESTS"
rm -f "$flood_out"
check "the start is in audit.log" has "$AUDIT_LOG" "$started"
check "and in helper.log" has "$HELPER_LOG" "$started"
check "audit.log has no refusal" eq "$(count "$AUDIT_LOG" "refused")" 0
# The refusals helper.log tells of: each first line counts one, each count line its N.
told_refusals() {
  local lines firsts counts
  lines=$(grep -F -- "$refused_stop" "$HELPER_LOG")
  firsts=$(grep -vc ' more like it in the last 10 s$' <<<"$lines")
  counts=$(sed -n 's/.* and \([0-9]*\) more like it in the last 10 s$/\1/p' <<<"$lines" | awk '{ s += $1 } END { print s + 0 }')
  echo $((firsts + counts))
}
all_refusals_told() { [ "$(told_refusals)" -eq "$FLOOD_REQUESTS" ]; }
check "within an interval of the flood's end, every refusal is told" wait_until 30 all_refusals_told
check "by one count per interval after the first line" bash -c "[ $(grep -cF ' more like it in the last 10 s' "$HELPER_LOG") -ge 1 ]"
check "in a few lines, not one per request" bash -c "[ $(count "$HELPER_LOG" "$refused_stop") -le 20 ]"
echo "    $FLOOD_REQUESTS refused stops (about $flood_seconds s on one connection) told in $(count "$HELPER_LOG" "$refused_stop") lines of helper.log"
check "the core runs" wait_until 20 core_runs

# 2. The core's output with a line separator, a right-to-left override and a byte
# that is not UTF-8 ("[ipc-out] a", U+2028, "b", U+202E, "c", 0xFF, "d"): the two
# characters escaped; the byte was made U+FFFD when the line was read.
check "stop through the relay" eq "$(stop_core)" "|200"
check "a core writing the odd characters starts" eq "$(start_core 'bytes:5b6970632d6f75745d2061e280a862e280ae63ff640a')" "|200"
check "helper.log shows them escaped" wait_until 20 has "$HELPER_LOG" $'\t''[ipc-out] a\u2028b\u202ec'$'\xEF\xBF\xBD''d'
# A caller whose image name holds the same two characters.
odd_relay=lumenwick_relay$'\xE2\x80\xA8\xE2\x80\xAE'exe.gpj.exe
cp "$INSTALL_DIR_UNIX/lumenwick_relay.exe" "$INSTALL_DIR_UNIX/$odd_relay"
odd_out="$WINEPREFIX/relay-odd.out"
wine "$INSTALL_DIR_WIN\\$odd_relay" 47995 < /dev/null > "$odd_out" 2>&1 &
odd_pid=$!
check "a relay with that image name listens" wait_until 30 grep -q "listening on 127.0.0.1:47995" "$odd_out"
check "a stop through it is served" eq "$(ask http://127.0.0.1:47995/stop -X POST)" "|200"
check "helper.log names its image escaped" wait_until 20 has "$HELPER_LOG" 'C:\lumenwick\lumenwick_relay\u2028\u202eexe.gpj.exe) as an administrator'
check "and no such character raw" bash -c '! LC_ALL=C grep -qaP "\xE2\x80[\xA8\xAE]" "$0"' "$HELPER_LOG"
kill "$odd_pid" 2>/dev/null; wait "$odd_pid" 2>/dev/null

# 3. Framing that another parser could read otherwise: 400, and the connection closes.
for request in \
  'POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n' \
  'GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Folded: one\r\n two\r\n\r\n'; do
  reply=$(raw_exchange "$request")
  check "400 for ${request%%\\r\\n\\r\\n*}" contains "$reply" "HTTP/1.1 400 Bad Request"
  check "and the connection closes" contains "$reply" "|closed"
done
check "a chunked body alone is still served" contains \
  "$(raw_exchange 'POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n0\r\n\r\n')" \
  "HTTP/1.1 200 OK"

# 4. A stop with a form's Content-Type, even from the identified relay: 415.
check "the sample core starts" eq "$(start_core '--sample form')" "|200"
check "and runs" wait_until 20 core_runs
for type in 'application/x-www-form-urlencoded' 'multipart/form-data; boundary=x' 'Text/Plain;charset=utf-8'; do
  check "stop with $type is 415" eq "$(ask "$CONTROL_URL/stop" -X POST -H "Content-Type: $type" --data-binary 'a=b')" \
    "The request's content-type is not supported|415"
done
check "the core still runs" core_runs
check "a stop without a Content-Type still stops it" eq "$(stop_core)" "|200"
check "the core has ended" wait_until 20 no_core_runs
check "sc stop ends in STOPPED" stop_service

# 5. A full disk: the data directory on a 1.5 MiB volume, filled by the core's
# mirrored output (3 MB). Once space is back, the next line says what was lost.
rm -rf "$DATA_DIR_UNIX"
mkdir -p "$DATA_DIR_UNIX"
trap 'umount "$DATA_DIR_UNIX" 2>/dev/null' EXIT
check "a small volume is mounted at the data directory" mount -t tmpfs -o size=1536k tmpfs "$DATA_DIR_UNIX"
check "the service starts on it" start_service
check "a core writing 3 MB of lines starts" eq "$(start_core 'ipc-out-rate:30000:2000000')" "|200"
volume_full() { [ "$(df --output=avail -B1 "$DATA_DIR_UNIX" | tail -n 1)" -lt 4096 ]; }
check "the volume fills" wait_until 60 volume_full
check "the core has written all its lines" wait_until 60 bash -c "grep -q 'rate done' <<<\"\$(curl -s --max-time 10 '$CONTROL_URL/logs')\""
check "space is given back" rm -f "$DATA_DIR_UNIX/helper.log.1"
check "stop through the relay" eq "$(stop_core)" "|200"
lost_line() { grep -qE $'\t''\[helper-log\] [0-9]+ lines could not be written: Disk full\. \(os error 112\)$' "$HELPER_LOG"; }
check "helper.log says how many lines could not be written, and why" wait_until 20 lost_line
echo "    $(grep -ao '\[helper-log\] [0-9]* lines could not be written: .*' "$HELPER_LOG" | head -n 1)"
line_of() { grep -nF -- "$1" "$HELPER_LOG" | head -n 1 | cut -d: -f1; }
check "before the stop's line" bash -c "[ $(line_of 'lines could not be written') -lt $(line_of '[caller] stop by') ]"
check "sc stop ends in STOPPED" stop_service
umount "$DATA_DIR_UNIX"
trap - EXIT
