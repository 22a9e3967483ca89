# The start-up pipe probe in the helper log and the pipe-probe route.

probe_get() { curl -s "$@" "$BASE_URL/pipe-probe"; }
field() { jq -r ".$2" <<<"$1" 2>/dev/null; }
startup_lines() { grep -F $'\t[startup-pipe-probe] ' "$HELPER_LOG" 2>/dev/null; }
startup_done() { startup_lines | grep -qF $'\t[startup-pipe-probe] result '; }
# Milliseconds of a log line's "YYYY-MM-DDTHH:MM:SS.mmmZ" timestamp.
line_ms() { date -u -d "$(cut -f1 <<<"$1" | sed 's/T/ /; s/Z$//')" +%s%3N; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts" start_service

check "start-up probe result is logged" wait_until 10 startup_done
lines=$(startup_lines)
begin=$(sed -n 1p <<<"$lines")
result=$(sed -n 2p <<<"$lines")
check "begin line comes first" eq "$(cut -f2 <<<"$begin")" "[startup-pipe-probe] begin"
check "result line follows" contains "$(cut -f2 <<<"$result")" "[startup-pipe-probe] result {"
check "exactly two start-up lines" eq "$(wc -l <<<"$lines")" 2
check "result within about 1.5 s of begin" test $(( $(line_ms "$result") - $(line_ms "$begin") )) -le 2000
startup_json=${result#*$'\t'"[startup-pipe-probe] result "}
check "start-up probe succeeded" eq "$(field "$startup_json" ok)" true
check "start-up probe used counter 0" bash -c '[[ "$0" =~ ^\\\\\.\\pipe\\LumenwickPipeProbe_[0-9]+_0$ ]]' \
  "$(field "$startup_json" pipe_name)"
check "start-up JSON is compact and ordered" bash -c \
  '[[ "$0" =~ ^\{\"ok\":true,\"listener_ok\":true,\"client_connect_ok\":true,\"roundtrip_ok\":true,\"timed_out\":false,\"error_layer\":null,\"error\":null,\"pipe_name\":\"[^\"]+\"\}$ ]]' \
  "$startup_json"

head=$(curl -s -D - -o /tmp/pipe-probe-body.$$ "$BASE_URL/pipe-probe" | tr -d '\r')
first=$(cat /tmp/pipe-probe-body.$$); rm -f /tmp/pipe-probe-body.$$
check "GET /pipe-probe is 200" contains "$head" "HTTP/1.1 200"
check "GET /pipe-probe is JSON" contains "$head" $'\nContent-Type: application/json\n'
check "first request succeeds" eq "$(field "$first" ok)" true
check "first request's path ends in _1" bash -c '[[ "$0" == *_1 ]]' "$(field "$first" pipe_name)"
check "same process in both paths" eq "$(field "$first" pipe_name | sed 's/_1$//')" \
  "$(field "$startup_json" pipe_name | sed 's/_0$//')"

# Two requests at the same moment: one full result and one "busy". Each try uses
# one counter value; a pair that did not overlap is tried again.
pair_ok=false
for _ in 1 2 3; do
  out=$(curl -s --parallel --parallel-immediate --parallel-max 2 2>/dev/null \
    -w '\n' "$BASE_URL/pipe-probe" "$BASE_URL/pipe-probe")
  layers=$(jq -r '.error_layer // "none"' <<<"$out" | sort | tr '\n' ' ')
  if [ "$layers" == "busy none " ]; then pair_ok=true; break; fi
done
check "simultaneous requests: one full, one busy" eq "$pair_ok" true
busy=$(jq -c 'select(.error_layer == "busy")' <<<"$out")
check "busy reply" eq "$busy" \
  '{"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,"error_layer":"busy","error":"another pipe probe is still running","pipe_name":""}'
full_name=$(jq -r 'select(.error_layer == null) | .pipe_name' <<<"$out")
next=$(probe_get --http2-prior-knowledge)
check "HTTP/2 request succeeds" eq "$(field "$next" ok)" true
check "a busy answer used no counter value" eq "$(field "$next" pipe_name)" \
  "${full_name%_*}_$(( ${full_name##*_} + 1 ))"
check "POST /pipe-probe is 405" eq "$(curl -s -X POST -w '|%{http_code}' "$BASE_URL/pipe-probe")" \
  "HTTP method not allowed|405"
check "the route writes nothing to the log" eq "$(grep -ciE 'pipe-probe|PipeProbe' "$HELPER_LOG")" 2
check "sc stop ends in STOPPED" stop_service
