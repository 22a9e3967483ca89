# The interface reference for client authors against the installed service:
# every example exchange of docs/openapi.yaml is sent over HTTP/1.1 and HTTP/2
# and its reply's status, Content-Type, body and named fields must be the
# documented ones; then the route and status tables of docs/control-interface.md
# are checked the same way (a 503 with Retry-After among them), so a document
# that drifts from the service fails here.

# The documented core path; the test build allows the sample core, which goes there.
CORE_DIR_UNIX="$WINEPREFIX/drive_c/Program Files/Lumenwick"

rm -rf "$DATA_DIR_UNIX"
install_service
mkdir -p "$CORE_DIR_UNIX"
# The documented configuration's folder, in a user's profile: a drive-path
# argument must lead to an existing folder.
mkdir -p "$WINEPREFIX/drive_c/users/ann/AppData/Roaming/Lumenwick"
cp "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" "$CORE_DIR_UNIX/lumenwick_core.exe"
check "service starts" start_service
ALLOWED_CORE_DIGEST=$(sha256sum < "$CORE_DIR_UNIX/lumenwick_core.exe" | cut -c1-64)
check "ping gives the sample core's digest" eq "$(curl -s "$BASE_URL/ping")" "$ALLOWED_CORE_DIGEST"

BASE_URL=$BASE_URL CONTROL_URL=$CONTROL_URL ALLOWED_CORE_DIGEST=$ALLOWED_CORE_DIGEST E2E_RESULTS=$E2E_RESULTS \
  python3 "$E2E_ROOT/tests/e2e/interface_examples.py" "$E2E_ROOT/docs/openapi.yaml"
BASE_URL=$BASE_URL CONTROL_URL=$CONTROL_URL E2E_RESULTS=$E2E_RESULTS \
  python3 "$E2E_ROOT/tests/e2e/reference_tables.py" "$E2E_ROOT/docs/control-interface.md"

check "no core runs after the documents' stops" eq "$(prefix_pids 'lumenwick_core\.exe')" ""
check "service stops" stop_service
