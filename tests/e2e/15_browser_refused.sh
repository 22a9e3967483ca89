# A browser's requests are refused before routing, over both protocols: an
# Origin of any form (a sandboxed frame on any site sends "null", and a Blob
# body carries no Content-Type, which the start route takes), and a
# Sec-Fetch-Site of cross-site (a link or an <img>, with no Origin). A native
# client's request, with neither, is served.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
REFUSED="Cross-origin requests are not allowed|403"

core_pids() { prefix_pids 'lumenwick_test_core\.exe'; }
cores_running() { local pids; pids=$(core_pids); set -- $pids; echo $#; }
logs_have() { [[ "$(curl -s "$CONTROL_URL/logs")" == *"$1"* ]]; }
# start PROTO ARG [CURL-ARGS...]: "body|status" of a POST /start of the test core with ARG, no Content-Type.
start() {
  local proto=$1 arg=$2; shift 2
  curl -s "$proto" -X POST -H 'Content-Type:' "$@" --data-binary "{\"path\":\"$CORE_JSON\",\"arg\":\"$arg\"}" \
    -w '|%{http_code}' "$CONTROL_URL/start"
}

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts" start_service
digest=$(curl -s "$BASE_URL/ping")

for proto in --http1.1 --http2-prior-knowledge; do
  echo "  -- $proto"
  check "a start with Origin: null and no Content-Type is refused" \
    eq "$(start $proto "page $proto" -H 'Origin: null')" "$REFUSED"
  check "a start with Origin: file:// is refused" eq "$(start $proto "file $proto" -H 'Origin: file://')" "$REFUSED"
  check "a start marked cross-site is refused" \
    eq "$(start $proto "site $proto" -H 'Sec-Fetch-Site: cross-site')" "$REFUSED"
  check "no core runs after them" eq "$(cores_running)" 0
  refused_greetings=$(curl -s "$CONTROL_URL/logs" | grep -E "arg=\[(page|file|site) " || true)
  check "nor did one greet" eq "$refused_greetings" ""
  check "GET /ping marked cross-site is refused" \
    eq "$(curl -s $proto -H 'Sec-Fetch-Site: cross-site' -w '|%{http_code}' "$BASE_URL/ping")" "$REFUSED"
  check "GET /ping marked same-site is refused" \
    eq "$(curl -s $proto -H 'Sec-Fetch-Site: same-site' -w '|%{http_code}' "$BASE_URL/ping")" "$REFUSED"
  check "GET /ping with Origin: null is refused" \
    eq "$(curl -s $proto -H 'Origin: null' -w '|%{http_code}' "$BASE_URL/ping")" "$REFUSED"
  check "GET /ping with neither field is served" eq "$(curl -s $proto -w '|%{http_code}' "$BASE_URL/ping")" "$digest|200"
  check "GET /ping marked as the user's own navigation is served" \
    eq "$(curl -s $proto -H 'Sec-Fetch-Site: none' -w '|%{http_code}' "$BASE_URL/ping")" "$digest|200"
  # The same start without the browser's field does run the core: the refusals above were the guard's.
  check "the same start with neither field launches the core" eq "$(start $proto "native $proto")" "|200"
  check "its greeting reaches the logs" wait_until 20 logs_have "arg=[native $proto]"
  check "one core runs" eq "$(cores_running)" 1
  check "stop answers 200" eq "$(curl -s $proto -X POST -w '|%{http_code}' "$CONTROL_URL/stop")" "|200"
  check "no core runs after stop" eq "$(cores_running)" 0
done

check "sc stop ends in STOPPED" stop_service
