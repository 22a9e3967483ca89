# Service lifecycle, ping over HTTP/1.1 and HTTP/2, the 405 ranking and its Allow, bind failure.

exit_codes() { sc_query | awk '/WIN32_EXIT_CODE/ {w=$3} /SERVICE_EXIT_CODE/ {s=$3} END {print w, s}'; }

# Started from a console, the exe refuses and logs nothing.
rm -rf "$WINEPREFIX/drive_c/ProgramData/Lumenwick" "$DATA_DIR_UNIX"
install_service
wine "$INSTALL_DIR_UNIX/lumenwick_helper.exe" 2>"$WINEPREFIX/console.err" >/dev/null; console_rc=$?
console_err=$(tr -d '\r' < "$WINEPREFIX/console.err")
check "console start exits with 1" eq "$console_rc" 1
check "console start prints Error:" contains "${console_err:0:7}" "Error: "
check "console start writes no log" test ! -e "$WINEPREFIX/drive_c/ProgramData/Lumenwick/helper.log" -a ! -e "$HELPER_LOG"

check "service starts and answers ping" start_service
digest=$(curl -s "$BASE_URL/ping")
check "ping returns 64 lowercase hex digits" bash -c '[[ "$0" =~ ^[0-9a-f]{64}$ ]]' "$digest"
# The test build allows the project's own sample core.
check "ping returns the sample core's digest" eq "$digest" "$(sha256sum < "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" | cut -c1-64)"
check "POST /ping over HTTP/2" eq "$(curl -s --http2-prior-knowledge -X POST "$BASE_URL/ping")" "$digest"
check "DELETE /ping/anything over HTTP/1.1" eq "$(curl -s -X DELETE "$BASE_URL/ping/anything")" "$digest"
check "nghttp GET /ping" eq "$(nghttp "$BASE_URL/ping" 2>/dev/null)" "$digest"
head=$(curl -s -D - -o /dev/null "$BASE_URL/ping" | tr -d '\r')
check "reply has a date header" contains "${head,,}" $'\ndate: '
check "reply has no server header" not_contains "${head,,}" $'\nserver:'
check "ping content type" contains "$head" "Content-Type: text/plain; charset=utf-8"

# Each 405 names the path's methods in Allow (none for a path no route has).
for req in "GET /start POST" "GET /stop POST" "GET /" "GET /unknown" "POST /unknown" "PUT /logs GET" \
  "OPTIONS /ping GET, HEAD, POST, PUT, PATCH, DELETE"; do
  set -- $req
  method=$1 path=$2; shift 2
  for proto in --http1.1 --http2-prior-knowledge; do
    out=$(curl -s $proto -X "$method" -w '|%{http_code}|%header{allow}' "$BASE_URL$path")
    out=${out%$'\r'}  # curl 7.88 gives an empty field's value as a CR, over HTTP/2 too
    check "$method $path ($proto) is 405 with Allow: $*" eq "$out" "HTTP method not allowed|405|$*"
  done
done
check "foreign Host is refused" eq "$(curl -s -H 'Host: example.com' -w '|%{http_code}' "$BASE_URL/ping")" "Request host is not allowed|403"
check "foreign Origin is refused" eq "$(curl -s -H 'Origin: http://evil.example' -w '|%{http_code}' "$BASE_URL/ping")" "Cross-origin requests are not allowed|403"
for origin in "file://" "null" "http://localhost"; do
  check "Origin $origin is refused" eq "$(curl -s -H "Origin: $origin" -w '|%{http_code}' "$BASE_URL/ping")" "Cross-origin requests are not allowed|403"
done
check "HTTP/2 with a foreign :authority beside a loopback host is refused" \
  eq "$(nghttp -H ':authority: evil.example' -H "host: 127.0.0.1:$PORT" "$BASE_URL/ping" 2>/dev/null)" \
  "Request host is not allowed"
check "an absolute-form target is routed by its path" \
  eq "$(curl -s --request-target "http://127.0.0.1:$PORT/ping" "$BASE_URL/")" "$digest"
check "an absolute-form target with a foreign authority is refused" \
  eq "$(curl -s --request-target "http://evil.example/ping" -w '|%{http_code}' "$BASE_URL/")" \
  "Request host is not allowed|403"

check "a normal start logs no [scm] line (but Wine's unknown failure actions flag)" eq "$(scm_lines "$HELPER_LOG")" ""
check "sc stop ends in STOPPED" stop_service
check "normal stop exit codes are 0 0" eq "$(exit_codes)" "0 0"
check "port is closed after stop" bash -c '! curl -s --max-time 2 -o /dev/null "$0/ping"' "$BASE_URL"

# A Linux process holding the port: the service stops with a service-specific 1, never Running.
python3 - "$PORT" <<'PY' &
import socket, sys, time
s = socket.socket()
# Lets the bind pass the service's TIME_WAIT connections; a live listener still conflicts.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
time.sleep(40)
PY
holder=$!
sleep 0.5
w sc start "$SERVICE" >/dev/null
check "bind failure stops the service" wait_until 30 service_state_is STOPPED
check "bind failure exit codes are 1066 1" eq "$(exit_codes)" "1066 1"
check "bind failure is logged" grep -qE $'\t\\[scm\\] service body failed: bind 127\\.0\\.0\\.1:47992 failed: error creating server listener: .+ \\(os error 10048\\)$' "$HELPER_LOG"
kill $holder 2>/dev/null; wait $holder 2>/dev/null || true
