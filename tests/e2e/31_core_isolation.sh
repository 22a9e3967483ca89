# The core apart from the service: it holds none of the service's handles (the
# service stops and starts again while it runs), core control never stalls the
# other routes, paths that are not local disk files are refused without blocking,
# and capture goes on past invalid UTF-8.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}

post_start() { curl -s "$1" --max-time 30 -X POST -H 'Content-Type:' --data-binary "$2" -w '|%{http_code}' "$CONTROL_URL/start"; }
logs() { curl -s "$CONTROL_URL/logs"; }
logs_have() { [[ "$(logs)" == *"$1"* ]]; }
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
rejection() { echo "The SHA256 hash of the program requesting execution is: $1. The helper program only allows execution of applications with the SHA256 hash: $digest."; }
json() { local s=${1//\\/\\\\}; printf '["%s","%s"]' "$s" "$2"; }
# Linux process IDs of test cores in this run's prefix whose command line has $1.
cores_with() {
  local pid
  for pid in $(pgrep -f "lumenwick_test_core\\.exe.*$1"); do
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && printf '%s ' "$pid"
  done
}
# logs_within_on FD [SECONDS]: GET /logs on the open connection FD is answered
# 200 within SECONDS (1); its body is read away by its length.
logs_within_on() {
  local fd=$1 limit=${2:-1} status line length=0
  printf 'GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
  if ! IFS= read -r -t "$limit" status <&"$fd"; then echo "    no reply within $limit s" >&2; return 1; fi
  while IFS= read -r -t 5 line <&"$fd" && [ "$line" != $'\r' ]; do
    [[ "${line,,}" == content-length:* ]] && length=$(tr -dc 0-9 <<<"$line")
  done
  [ "$length" -gt 0 ] && IFS= read -r -N "$length" -t 5 _ <&"$fd"
  [[ "$status" == "HTTP/1.1 200"* ]] || { echo "    saw: $status" >&2; return 1; }
}
port_free() { [ -z "$(ss -Hltn "sport = :$PORT")" ]; }
# ping_within PROTO: ping answers within 1 s; prints what it saw otherwise.
ping_within() {
  local out
  out=$(curl -s "$1" --max-time 1 -w '|%{http_code}|%{time_total}' "$BASE_URL/ping")
  [[ "$out" == "$digest|200|"* ]] && return 0
  echo "    ping $1 saw: $out" >&2; return 1
}

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts" start_service
digest=$(curl -s "$BASE_URL/ping")

# -- the service stops and starts again while its core runs
exec 7<>/dev/tcp/127.0.0.1/$PORT   # a keep-alive client, open while the core is created
check "a core starts" eq "$(post_start --http1.1 "[\"$CORE_JSON\",\"--sample isolation\"]")" "|200"
check "it greets" wait_until 20 logs_have "arg=[--sample isolation]"
core=$(cores_with 'sample isolation')
check "one such core runs" bash -c '[ -n "$0" ]' "$core"
exec 7<&- 7>&-
t0=$SECONDS
check "sc stop reaches STOPPED within 10 s with the core running" bash -c '
  source "$0"; w sc stop "$SERVICE" >/dev/null 2>&1; wait_until 10 service_state_is STOPPED' "$E2E_ROOT/tests/e2e/lib.sh"
echo "    (stopped after $((SECONDS - t0)) s)"
check "the port is free at once" port_free
check "the old core still runs" eq "$(cores_with 'sample isolation')" "$core"
check "sc start works again" start_service
check "and the old core runs on" eq "$(cores_with 'sample isolation')" "$core"
kill $core 2>/dev/null

# -- refused paths answer at once and open nothing
pipe='\\.\pipe\lumenwick-never-writes'
wine "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" "pipe:$pipe" >/dev/null 2>&1 &
pipe_server=$!
ln -sf /dev/zero "$INSTALL_DIR_UNIX/zero.exe"
truncate -s 2G "$INSTALL_DIR_UNIX/sparse.exe"
sleep 1
for path in "$pipe" 'C:\lumenwick\zero.exe' 'C:\lumenwick\sparse.exe' 'C:\lumenwick\COM1' 'C:\dir\nul.exe' \
            '\\127.0.0.1\c$\lumenwick\lumenwick_test_core.exe' "$CORE_WIN:stream" "\\\\?\\$CORE_WIN" 'lumenwick_test_core.exe'; do
  t0=$(date +%s%N)
  out=$(post_start --http1.1 "$(json "$path" x)")
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  # A link from Linux to a device is refused as a link before anything is read.
  if [ "$path" == 'C:\lumenwick\zero.exe' ]; then
    check "$path is refused as a link" contains "$out" "the core file $path is a link"
  else
    check "$path gets the empty-digest rejection" eq "$out" "$(rejection '')|200"
  fi
  check "  within 5 s (took $ms ms)" test "$ms" -lt 5000
done

# -- processors + 8 concurrent starts on the never-writing pipe, and starts that
# keep start checks busy (a file held open for writing is retried for about 1.5 s), while
# ping answers within 1 s on both protocols
cp "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" "$INSTALL_DIR_UNIX/held.exe"
wine "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" 'hold:C:\lumenwick\held.exe' >/dev/null 2>&1 &
holder=$!
sleep 1
n=$(( $(nproc) + 8 ))
# Logs on one keep-alive connection through the relay, whose caller the first
# request identifies before the load: the later ones measure core control's
# effect on logs, not the lookup of a new caller behind the starts' lookups.
exec 8<>/dev/tcp/127.0.0.1/$RELAY_PORT
check "logs on a kept connection, before the load" logs_within_on 8 30
results=$(mktemp -d)
for i in $(seq 4); do
  { post_start --http1.1 "$(json 'C:\lumenwick\held.exe' x)"; echo; } > "$results/held-$i" &
done
for i in $(seq "$n"); do
  proto=--http1.1; [ $((i % 2)) -eq 0 ] && proto=--http2-prior-knowledge
  { post_start $proto "$(json "$pipe" x)"; echo; } > "$results/pipe-$i" &
done
sleep 0.5
for round in 1 2 3; do
  check "ping over HTTP/1.1 within 1 s (round $round)" ping_within --http1.1
  check "ping over HTTP/2 within 1 s (round $round)" ping_within --http2-prior-knowledge
  check "logs within 1 s (round $round)" logs_within_on 8
done
wait_for_starts() { [ "$(cat "$results"/* | grep -c '|')" -eq $((n + 4)) ]; }
check "every start was answered" wait_until 30 wait_for_starts
check "every pipe start got the empty-digest rejection" eq "$(cat "$results"/pipe-* | sort -u)" "$(rejection '')|200"
check "the held file got it too, after its retries" eq "$(cat "$results"/held-* | sort -u)" "$(rejection '')|200"
rm -rf "$results"
exec 8<&- 8>&-
kill $holder $pipe_server 2>/dev/null

# -- capture goes on past an invalid UTF-8 line; control characters are escaped in helper.log
bytes=$(printf 'bad \xff line\n[ipc-out] a\rb\n' | od -An -tx1 | tr -d ' \n')
check "a core with an invalid line starts" eq "$(post_start --http1.1 "[\"$CORE_JSON\",\"lines:$bytes\"]")" "|200"
check "the invalid line arrives with U+FFFD" wait_until 20 logs_have $'bad \xef\xbf\xbd line\n'
check "later lines reach /logs" wait_until 20 logs_have $'later line 3\n'
check "the logs keep the carriage return" logs_have $'[ipc-out] a\rb\n'
check "helper.log gets it escaped" wait_until 20 log_has $'\t[ipc-out] a\\x0db'
curl -s -X POST "$CONTROL_URL/stop" >/dev/null
rm -f "$INSTALL_DIR_UNIX/zero.exe" "$INSTALL_DIR_UNIX/sparse.exe" "$INSTALL_DIR_UNIX/held.exe"

check "sc stop ends in STOPPED" stop_service
