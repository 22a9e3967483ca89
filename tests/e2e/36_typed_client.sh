# The typed client of docs/examples (types generated from docs/openapi.yaml) against
# the installed service: from Linux node it is unidentified, so /v1/logs refuses it
# with the problem document of an unidentified caller; through the relay it follows
# the core's numbered lines with a cursor and long polls on one kept connection.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}
client_dir=$(mktemp -d)
trap 'rm -rf "$client_dir"' EXIT
client() { timeout 120 node "$client_dir/build/follow_logs.js" "$@"; }
core_runs() { [ -n "$(prefix_pids 'lumenwick_test_core\.exe')" ]; }
no_core_runs() { ! core_runs; }

check "the client's types are generated and it compiles" bash "$E2E_ROOT/scripts/typed-client.sh" "$client_dir"
install_service
check "service starts (and the relay listens)" start_service

out=$(client refused "$BASE_URL" caller-unidentified 2>&1)
check "node, unidentified: refused with the code caller-unidentified" contains "$out" \
  "refused 403 caller-unidentified: the caller could not be identified: "

check "the core starts (a numbered line every 100 ms)" eq "$(curl -s --max-time 60 -o /dev/null -w '%{http_code}' \
  -X POST -H 'Content-Type: application/json' --data-binary "[\"$CORE_JSON\",\"lines:\"]" "$CONTROL_URL/start")" 200
out=$(client follow "$CONTROL_URL" 5 "later line" 2>&1)
echo "$out" | sed 's/^/    /'
check "through the relay it follows five numbered lines, one seq after another" eq \
  "$(grep -c ' core run [0-9]*: later line [0-9]*$' <<<"$out")" 5

check "the core stops" eq "$(curl -s --max-time 60 -o /dev/null -w '%{http_code}' -X POST "$CONTROL_URL/stop")" 200
check "the core has ended" wait_until 20 no_core_runs
check "sc stop ends in STOPPED" stop_service
