# The Windows package under Wine's msiexec: install, major upgrade, refused downgrade,
# removal. Independent of the scenarios before it: their sc-created service is removed
# first, and this one leaves no service behind.

PACKAGES_UNIX="$WINEPREFIX/drive_c/packages"
PROGRAM_DIR_UNIX="$WINEPREFIX/drive_c/Program Files/Lumenwick"
PROGRAM_EXE_WIN='C:\Program Files\Lumenwick\lumenwick_helper.exe'
SERVICE_KEY="HKLM\\System\\CurrentControlSet\\Services\\$SERVICE"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
project_version=$(sed -nE 's/^project\(lumenwick_helper VERSION ([0-9.]+).*/\1/p' "$E2E_ROOT/CMakeLists.txt")

# msi PACKAGE ACTION: runs msiexec ACTION (/i or /x) quietly on a package copied into the prefix.
msi() { timeout 180 wine msiexec "$2" "C:\\packages\\$(basename "$1")" /qn >/dev/null 2>&1; }
refused() { ! msi "$@"; }
# settles SECONDS EXPECTED COMMAND...: waits until COMMAND prints EXPECTED; shows what it printed last if not.
settles() {
  local end=$((SECONDS + $1)) expected=$2; shift 2
  until [ "$("$@")" == "$expected" ]; do
    [ $SECONDS -lt $end ] || { eq "$("$@")" "$expected"; return; }
    sleep 0.2
  done
}
# The value of NAME under the service's key, as reg prints it ("REG_SZ    text").
service_value() { w reg query "$SERVICE_KEY" /v "$1" | awk -v n="$1" '$1 == n {$1 = ""; sub(/^ +/, ""); print}'; }
# What Wine's sc reports when it cannot open the service (only on its error channel).
sc_open_error() { WINEDEBUG=-all,err+sc wine sc query "$SERVICE" 2>&1 >/dev/null | tr -d '\r'; }
# Services of this prefix whose program is the helper, by registry key.
helper_services() { w reg query 'HKLM\System\CurrentControlSet\Services' /s | grep -ic 'ImagePath.*lumenwick_helper\.exe'; }
# Linux processes of the helper in this prefix (other prefixes may run their own).
helper_processes() {
  local pid n=0
  for pid in $(pgrep -f 'lumenwick_helper\.exe'); do
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && n=$((n + 1))
  done
  echo $n
}
# The versions of the installed products named "Lumenwick Helper", one a line.
installed_versions() {
  w reg query "$UNINSTALL_KEY" /s | awk '/^HKEY_/ {if (n) print v; n = 0; v = ""}
    $1 == "DisplayName" && /Lumenwick Helper/ {n = 1} $1 == "DisplayVersion" {v = $3} END {if (n) print v}'
}
# Whether sc says the service is gone (1060). After msiexec /x Wine's sc sometimes
# prints nothing, or only that it cannot open the service manager: Wine's services.exe
# stopped taking clients (see wine_scm_note), a Wine fault. Then the query is tried once
# more on a fresh sc connection, and if that fails alike the removal is judged by the
# service key alone, saying so.
service_gone_per_sc() {
  local out attempt
  for attempt in 1 2; do
    out=$(WINEDEBUG=-all,err+sc wine sc query "$SERVICE" 2>&1 | tr -d '\r' |
          sed -E '/wine32|multiarch|dpkg --add|apt-get install/d')
    [[ "$out" == *"failed to open service 1060"* ]] && return 0
    if [ -n "$out" ] && [[ "$out" != *"failed to open service manager"* ]]; then
      echo "    sc query printed:" >&2; sed 's/^/      /' <<<"$out" >&2
      return 1
    fi
    echo "    sc query (attempt $attempt) got no answer from Wine's service manager: ${out:-nothing printed}" >&2
    wine_scm_note
  done
  echo "    a known Wine fault, not the package's: the removal is judged by the service key alone" >&2
  ! wine reg query "$SERVICE_KEY" >/dev/null 2>&1
}
service_starts() { grep -cF $'\t[startup-pipe-probe] begin' "$HELPER_LOG" 2>/dev/null; }
digest_of() { sha256sum < "$1" | cut -c1-64; }
# Shows what went wrong when the service does not come up after an install.
came_up() {
  wait_until 30 service_state_is RUNNING && wait_until 15 ping_answers && return 0
  echo "    sc query says:" >&2; sc_query >&2
  [ -f "$HELPER_LOG" ] && { echo "    helper.log ends:" >&2; tail -n 20 "$HELPER_LOG" >&2; }
  return 1
}

package=$E2E_BUILD/packaging/lumenwick-helper-$project_version.msi
next_package=$(ls "$E2E_BUILD"/packaging/upgrade-test/lumenwick-helper-*.msi 2>/dev/null | head -n 1)
next_version=$(basename "$next_package" .msi); next_version=${next_version#lumenwick-helper-}
check "package is named after the project version $project_version" test -f "$package"
check "the build made a higher-version package" test -f "$next_package"
[ -f "$package" ] && [ -f "$next_package" ] || return 0
mkdir -p "$PACKAGES_UNIX"
cp "$package" "$next_package" "$PACKAGES_UNIX/" 2>/dev/null
test_core=$(find "$E2E_BUILD/tools" -name lumenwick_test_core.exe | head -n 1)

# Whatever the scenarios before left registered goes first.
[ -n "$(sc_state)" ] && stop_service
w sc delete "$SERVICE" >/dev/null 2>&1
check "no service before the install" contains "$(sc_open_error)" "failed to open service 1060"
rm -rf "$DATA_DIR_UNIX"

echo "  -- install $(basename "$package")"
check "msiexec /i succeeds" msi "$package" /i
check "the service is RUNNING and answers" came_up
check "ping answers with the allowed digest" eq "$(curl -s --max-time 5 "$BASE_URL/ping")" "$(digest_of "$test_core")"
check "the helper is in Program Files\\Lumenwick" eq "$(digest_of "$PROGRAM_DIR_UNIX/lumenwick_helper.exe")" \
  "$(digest_of "$E2E_BUILD/src/lumenwick_helper.exe")"
# Wine's msiexec writes it unquoted (wixl cannot say otherwise); the service quotes it at its start.
check "image path is quoted" settles 10 "REG_SZ \"$PROGRAM_EXE_WIN\"" service_value ImagePath
check "one line says it was quoted" eq "$(grep -cF "[scm] image path quoted: \"$PROGRAM_EXE_WIN\"" "$HELPER_LOG")" 1
check "automatic start" eq "$(service_value Start)" "REG_DWORD 0x2"
check "runs as LocalSystem" eq "$(service_value ObjectName)" "REG_SZ LocalSystem"
check "own process" eq "$(service_value Type)" "REG_DWORD 0x10"
check "has a description" contains "$(service_value Description)" "REG_SZ Launches the Lumenwick core"
# The package cannot set it; the service does at start.
check "preshutdown time-out is 15 s" settles 10 "REG_DWORD 0x3a98" service_value PreshutdownTimeout
check "one product installed" eq "$(installed_versions)" "$project_version"
check "a package start logs no other [scm] line (but Wine's unknown failure actions flag)" \
  eq "$(scm_lines "$HELPER_LOG" | grep -vF '[scm] image path quoted: ')" ""

# A core left running across the upgrade is taken back by the new service.
mkdir -p "$INSTALL_DIR_UNIX" && cp "$test_core" "$(find "$E2E_BUILD/tools" -name lumenwick_relay.exe | head -n 1)" \
  "$INSTALL_DIR_UNIX/"
check "the relay to the service listens" start_relay "$RELAY_PORT"
core_json=${INSTALL_DIR_WIN//\\/\\\\}\\\\lumenwick_test_core.exe
core_count() { local pids; pids=$(prefix_pids 'lumenwick_test_core\.exe'); set -- $pids; echo $#; }
check "a core starts before the upgrade" eq "$(curl -s -X POST -H 'Content-Type: application/json' \
  --data-binary "[\"$core_json\",\"--sample upgrade\"]" -w '|%{http_code}' "$CONTROL_URL/start")" "|200"
check "one core runs" settles 10 1 core_count
core_pid=$(curl -s "$CONTROL_URL/logs" | sed -nE 's/^Hello from the Lumenwick test core: pid=([0-9]+) .*/\1/p' | tail -n 1)

echo "  -- upgrade to $(basename "$next_package")"
starts_before=$(service_starts)
check "msiexec /i of the higher version succeeds" msi "$next_package" /i
check "the service is RUNNING and answers after the upgrade" came_up
check "the new executable is installed" eq "$(digest_of "$PROGRAM_DIR_UNIX/lumenwick_helper.exe")" \
  "$(digest_of "$(dirname "$next_package")/lumenwick_helper.exe")"
check "the two builds differ" bash -c '! cmp -s "$0" "$1"' "$E2E_BUILD/src/lumenwick_helper.exe" \
  "$(dirname "$next_package")/lumenwick_helper.exe"
check "the service was started once more" settles 10 "$((starts_before + 1))" service_starts
check "exactly one helper service is registered" eq "$(helper_services)" 1
check "exactly one helper process runs" eq "$(helper_processes)" 1
check "only the higher version is installed" eq "$(installed_versions)" "$next_version"
check "ping still answers with the allowed digest" eq "$(curl -s --max-time 5 "$BASE_URL/ping")" "$(digest_of "$test_core")"
check "the new service took the core back" settles 10 1 grep -cF \
  "[helper] the core that an earlier run left running (PID $core_pid) was taken back" "$HELPER_LOG"
check "the core still runs alone" eq "$(core_count)" 1
check "stop ends it" eq "$(curl -s -X POST -w '|%{http_code}' "$CONTROL_URL/stop")" "|200"
check "no core runs" settles 10 0 core_count

echo "  -- downgrade to $(basename "$package") is refused"
next_digest=$(digest_of "$PROGRAM_DIR_UNIX/lumenwick_helper.exe")
check "msiexec /i of the lower version fails" refused "$package" /i
check "the higher version stays installed" eq "$(digest_of "$PROGRAM_DIR_UNIX/lumenwick_helper.exe")" "$next_digest"
check "and keeps running" came_up

echo "  -- uninstall"
check "msiexec /x succeeds" msi "$next_package" /x
check "sc query says 1060 (or, when Wine's sc gets no answer, the key is gone)" service_gone_per_sc
check "the service key is gone" bash -c '! wine reg query "$0" >/dev/null 2>&1' "$SERVICE_KEY"
check "no helper process is left" settles 15 0 helper_processes
check "the port is closed" bash -c '! curl -s --max-time 2 -o /dev/null "$0/ping"' "$BASE_URL"
check "Program Files\\Lumenwick is gone" test ! -e "$PROGRAM_DIR_UNIX"
check "no product is left" eq "$(installed_versions)" ""
check "the data directory is kept" test -d "$DATA_DIR_UNIX"
check "helper.log is kept" test -s "$HELPER_LOG"
