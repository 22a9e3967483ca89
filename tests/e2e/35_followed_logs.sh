# The log a client follows (GET /v1/logs) and the typed routes' problem documents,
# against the installed service:
#   curl (unidentified under Wine) gets the 403 as a problem document whose code
#   says why; a POST is 405 with Allow, also a problem document;
#   through the relay, a form's Content-Type is 415, a bad cursor 400, each with its code;
#   the entries after a cursor: the start-up marker as the helper's, then none
#   after the last; a long poll with nothing new ends with an empty page; one
#   that waits is answered by the core's first lines, as the core's;
#   the plain /logs still answers its text.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}

# ask URL [CURL ARGS...]: "BODY|STATUS|CONTENT-TYPE".
ask() { local url=$1; shift; curl -s --max-time 90 "$@" -w '|%{http_code}|%{content_type}' "$url"; }
body_of() { printf '%s' "${1%|*|*}"; }
status_of() { local rest=${1%|*}; printf '%s' "${rest##*|}"; }
type_of() { printf '%s' "${1##*|}"; }
json() { jq -r "$2" <<<"$1"; }
core_runs() { [ -n "$(prefix_pids 'lumenwick_test_core\.exe')" ]; }
no_core_runs() { ! core_runs; }

# expect_problem NAME REPLY STATUS CODE: a problem document of this status and code.
expect_problem() {
  local name=$1 reply=$2 status=$3 code=$4 body
  body=$(body_of "$reply")
  check "$name: $status" eq "$(status_of "$reply")" "$status"
  check "$name: application/problem+json" eq "$(type_of "$reply")" "application/problem+json"
  check "$name: code $code" eq "$(json "$body" .code)" "$code"
  check "$name: status member" eq "$(json "$body" .status)" "$status"
  check "$name: a detail" not_contains "$(json "$body" .detail)" "null"
}

# The reference's code enum is the service's list of codes, in its order.
reference_codes=$(python3 -c 'import sys, yaml; print(" ".join(yaml.safe_load(open(sys.argv[1]))["components"]["schemas"]["ProblemCode"]["enum"]))' \
  "$E2E_ROOT/docs/openapi.yaml")
service_codes=$(sed -n 's/^inline constexpr std::string_view [A-Z_]* = "\([a-z-]*\)";$/\1/p' "$E2E_ROOT/src/route/problem.hpp" | xargs)
check "the reference's ProblemCode enum is the service's codes" eq "$reference_codes" "$service_codes"

install_service
check "service starts (and the relay listens)" start_service

# 1. Refusals as problem documents.
reply=$(ask "$BASE_URL/v1/logs")
expect_problem "curl on /v1/logs" "$reply" 403 caller-unidentified
check "the detail is the plain route's text" contains "$(json "$(body_of "$reply")" .detail)" \
  "the caller could not be identified: "
check "the plain /logs keeps its text 403" eq "$(status_of "$(ask "$BASE_URL/logs")")|$(type_of "$(ask "$BASE_URL/logs")")" \
  "403|text/plain; charset=utf-8"
headers=$(curl -s --max-time 30 -D - -o /dev/null -X POST "$BASE_URL/v1/logs" | tr -d '\r')
check "a POST on /v1/logs is 405 with Allow: GET" contains "$headers" $'\nAllow: GET\n'
expect_problem "a POST on /v1/logs" "$(ask "$BASE_URL/v1/logs" -X POST)" 405 method-not-allowed
expect_problem "a form's type on /v1/logs" "$(ask "$CONTROL_URL/v1/logs" -H 'Content-Type: text/plain' --data-binary x -X GET)" \
  415 unsupported-media-type
expect_problem "a cursor that is no number" "$(ask "$CONTROL_URL/v1/logs?after=x")" 400 bad-request

# 2. The cursor.
reply=$(ask "$CONTROL_URL/v1/logs")
check "through the relay: 200 application/json" eq "$(status_of "$reply")|$(type_of "$reply")" "200|application/json"
page=$(body_of "$reply")
check "the start-up marker is the helper's first entry" eq "$(json "$page" '.entries[0] | "\(.seq) \(.source) \(.run)"')" \
  "1 helper 0"
check "the marker's text" eq "$(json "$page" '.entries[0].text')" "[helper] startup marker VN_HELPER_PORT=47992"
next=$(json "$page" .next)
check "next is the last entry's seq" eq "$next" "$(json "$page" '.entries[-1].seq')"
page=$(body_of "$(ask "$CONTROL_URL/v1/logs?after=$next")")
check "after the last entry: none, next unchanged, nothing missed" eq \
  "$(json "$page" '"\(.entries | length) \(.next) \(.missed)"')" "0 $next 0"

# 3. Long polls: with nothing new one ends empty at its wait; one that is waiting
# when the core starts is answered by the core's lines.
page=$(body_of "$(ask "$CONTROL_URL/v1/logs?after=$next&wait=1")")
check "a poll with nothing new ends with an empty page" eq "$(json "$page" '"\(.entries | length) \(.next)"')" "0 $next"
poll_out=$(mktemp)
ask "$CONTROL_URL/v1/logs?after=$next&wait=60" > "$poll_out" &
poll=$!
check "the core starts (a numbered line every 100 ms)" eq \
  "$(status_of "$(ask "$CONTROL_URL/start" -X POST -H 'Content-Type: application/json' --data-binary "[\"$CORE_JSON\",\"lines:\"]")")" 200
wait "$poll"
reply=$(cat "$poll_out")
rm -f "$poll_out"
check "the poll is answered 200" eq "$(status_of "$reply")" 200
page=$(body_of "$reply")
check "with entries from just after the cursor" eq "$(json "$page" '.entries[0].seq')" "$((next + 1))"
check "seq grows by one per entry" eq "$(json "$page" '[.entries | to_entries[] | .value.seq - .key] | unique | length')" 1
check "the core's greeting is among them, as the core's" eq \
  "$(json "$page" '[.entries[] | select(.text | contains("lines:")) | .source] | first')" "core"
check "every entry has its time" eq "$(json "$page" '[.entries[].time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z$")] | all')" true
later=$(json "$page" .next)
page=$(body_of "$(ask "$CONTROL_URL/v1/logs?after=$later&wait=30")")
check "the next poll brings the next numbered line" contains "$(json "$page" '[.entries[].text] | join(" ")')" "later line"
check "the plain /logs shows the same lines as text" contains "$(body_of "$(ask "$CONTROL_URL/logs")")" "later line"

check "the core stops" eq "$(status_of "$(ask "$CONTROL_URL/stop" -X POST)")" 200
check "the core has ended" wait_until 20 no_core_runs
check "sc stop ends in STOPPED" stop_service
