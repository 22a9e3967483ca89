# Core process control against the installed service: start edge cases over
# HTTP/1.1 and HTTP/2, the recent lines and the logs route, the mirror into
# helper.log, stop.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}

# post_start PROTO BODY [CONTENT-TYPE]: "body|status" of POST /start; no Content-Type unless given.
post_start() {
  curl -s "$1" -X POST -H "Content-Type:${3:+ $3}" --data-binary "$2" -w '|%{http_code}' "$CONTROL_URL/start"
}
# The logs body with a "|" after it, so that its final line feed survives $(...).
logs() { curl -s "$CONTROL_URL/logs"; echo '|'; }
core_pids() { prefix_pids 'lumenwick_test_core\.exe'; }
cores_running() { local pids; pids=$(core_pids); set -- $pids; echo $#; }
logs_have() { [[ "$(logs)" == *"$1"* ]]; }
log_has() { grep -qF -- "$1" "$HELPER_LOG" 2>/dev/null; }
rejection() { echo "The SHA256 hash of the program requesting execution is: $1. The helper program only allows execution of applications with the SHA256 hash: $digest."; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts" start_service
digest=$(curl -s "$BASE_URL/ping")

check "the first logs entry is the start-up marker" eq "$(logs)" $'[helper] startup marker VN_HELPER_PORT=47992\n|'
head=$(curl -s -D - -o /dev/null "$CONTROL_URL/logs" | tr -d '\r')
check "logs content type is exactly text/plain" contains "$head" $'Content-Type: text/plain\n'

# Over the 1 MiB a connection may hold of request bodies.
big_body="$WINEPREFIX/big_body"  # goes with the prefix
head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' 'a' > "$big_body"

mkdir -p "$INSTALL_DIR_UNIX/other"
printf 'abc' > "$INSTALL_DIR_UNIX/other/not-the-core.exe"
abc=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad

for proto in --http1.1 --http2-prior-knowledge; do
  echo "  -- $proto"
  check "start without Content-Type launches the core" \
    eq "$(post_start $proto "{\"path\":\"$CORE_JSON\",\"arg\":\"--sample $proto\"}")" "|200"
  check "the core's greeting reaches the logs" wait_until 20 logs_have "arg=[--sample $proto]"
  check "its [ipc-out] line reaches the logs" wait_until 20 logs_have $'\n\n[ipc-out] sample core ready\n'
  check "its [ipc-out] line reaches helper.log" wait_until 20 log_has $'Z\t[ipc-out] sample core ready'
  check "one core runs" eq "$(cores_running)" 1
  first=$(core_pids)

  check "text/plain is 415" eq "$(post_start $proto '["a","b"]' text/plain)" \
    "The request's content-type is not supported|415"
  check "a 2 MiB text/plain body is 415, judged before it is read" \
    eq "$(curl -s $proto -X POST -H 'Content-Type: text/plain' --data-binary "@$big_body" -w '|%{http_code}' "$CONTROL_URL/start")" \
    "The request's content-type is not supported|415"
  check "missing arg is 400 with its position" eq "$(post_start $proto '{"path":"x"}' application/json)" \
    'Request body deserialize error: missing field `arg` at line 1 column 12|400'
  check "null arg is 400" eq "$(post_start $proto '{"path":"x","arg":null}')" \
    'Request body deserialize error: invalid type: null, expected a string at line 1 column 22|400'
  check "one-element array is 400" eq "$(post_start $proto '["x"]')" \
    'Request body deserialize error: invalid length 1, expected struct StartParams with 2 elements at line 1 column 5|400'
  check "trailing text is 400" contains "$(post_start $proto '["x","y"] z')" "at line 1 column 11|400"

  check "a mismatching file is rejected with its digest" \
    eq "$(post_start $proto '{"path":"C:\\lumenwick\\other\\not-the-core.exe","arg":"x"}' 'Application/JSON; charset=utf-8')" \
    "$(rejection $abc)|200"
  for path in '' 'C:\\lumenwick\\other' 'C:\\lumenwick\\missing.exe'; do
    check "path \"$path\" is rejected with an empty digest" \
      eq "$(post_start $proto "{\"path\":\"$path\",\"arg\":\"x\",\"extra\":\"ignored\"}")" "$(rejection '')|200"
  done
  check "the core kept running through the rejections" eq "$(core_pids)" "$first"

  check "a second start replaces the core" eq "$(post_start $proto "[\"$CORE_JSON\",\"again\"]")" "|200"
  check "the new core greets" wait_until 20 logs_have "arg=[again]"
  check "only one core runs" eq "$(cores_running)" 1
  check "and it is not the first" bash -c '[ "$0" != "$1" ]' "$(core_pids)" "$first"

  check "stop answers 200 with an empty body" eq "$(curl -s $proto -X POST -w '|%{http_code}' "$CONTROL_URL/stop")" "|200"
  check "no core runs after stop" eq "$(cores_running)" 0
  check "a second stop answers the same" eq "$(curl -s $proto -X POST -w '|%{http_code}' "$CONTROL_URL/stop?now")" "|200"
  check "stop with a 2 MiB body answers the same, its body discarded" \
    eq "$(curl -s $proto -X POST -H 'Content-Type:' --data-binary "@$big_body" -w '|%{http_code}' "$CONTROL_URL/stop")" "|200"
done

# 150 lines: the logs keep only the last 100, in order, one empty line between entries.
check "a chatty core starts" eq "$(post_start --http1.1 "[\"$CORE_JSON\",\"ipc-out:150\"]")" "|200"
check "its last line arrives" wait_until 20 logs_have $'[ipc-out] line 150\n|'
expected=$(for i in $(seq 51 150); do printf '[ipc-out] line %d\n\n' "$i"; done)
check "logs hold lines 51 to 150" eq "$(logs)" "$expected"$'\n|'
check "logs read twice are the same" eq "$(logs)" "$(logs)"
check "mirrored lines reach helper.log" log_has $'\t[ipc-out] line 1'
curl -s -X POST "$CONTROL_URL/stop" >/dev/null

check "sc stop ends in STOPPED" stop_service
