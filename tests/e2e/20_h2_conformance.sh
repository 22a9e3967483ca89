# HTTP/2 conformance: h2spec (RFC 7540 and RFC 7541 cases) against the installed
# service, each case one check.

H2SPEC="$E2E_ROOT/tools/h2spec/h2-conformance"
H2SPEC_CASES=146  # h2spec 2.0.0 without its strict cases
# HTTP/1.1 and HTTP/2 share the port and a connection is taken for HTTP/2 by its
# preface, so an invalid preface is read as an HTTP/1.1 request and answered 400.
H2SPEC_EXPECTED_FAILURES=" http2/3.5/2 "

if [ ! -x "$H2SPEC" ]; then
  echo "    h2spec is missing at $H2SPEC (the project's test tools)" >&2
  check "h2spec is present" false
  return
fi

install_service
check "service starts" start_service
out=$(mktemp -d)
# A generous time limit per case: a loaded machine must not fail a case by waiting.
"$H2SPEC" --host 127.0.0.1 --port "$PORT" --path /ping --timeout 5 --junit-report "$out/report.xml" > "$out/h2spec.log" 2>&1
echo "    h2spec: $(grep -E '^[0-9]+ tests, ' "$out/h2spec.log" | tail -n 1)"
# Its own account of every failure, for the log.
sed -n '/^Failures:/,$p' "$out/h2spec.log" | sed 's/^/    /'

# One "ID|passed or failed|description" line per case; a case's ID is its
# section and its place in it, as h2spec numbers them (http2/5.1.1/2).
python3 - "$out/report.xml" > "$out/cases" <<'PY'
import collections, sys, xml.etree.ElementTree as ET
place = collections.Counter()
for case in ET.parse(sys.argv[1]).iter("testcase"):
    section = case.get("package")
    place[section] += 1
    if case.find("failure") is not None or case.find("error") is not None:
        outcome = "failed"
    else:
        outcome = "skipped" if case.find("skipped") is not None else "passed"
    print(f'{section}/{place[section]}|{outcome}|{case.get("classname")}')
PY
check "h2spec ran all $H2SPEC_CASES cases" eq "$(wc -l < "$out/cases")" "$H2SPEC_CASES"
while IFS='|' read -r id outcome description; do
  if [[ "$H2SPEC_EXPECTED_FAILURES" == *" $id "* ]]; then
    check "h2spec $id fails as expected (HTTP/1.1 shares the port): $description" eq "$outcome" failed
  else
    check "h2spec $id: $description" eq "$outcome" passed
  fi
done < "$out/cases"

check "service stops" stop_service
rm -rf "$out"
