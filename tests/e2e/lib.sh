# Shared by the end-to-end scenarios: the installed service in a Wine prefix,
# driven from Linux over HTTP. Source it; scenarios call `check` and friends.
# Installing, starting and stopping the service are scripts/wine-service.sh's.
# shellcheck disable=SC2034  # its variables are for the scenarios that source it

# shellcheck source=../../scripts/wine-service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-service.sh"

E2E_PASSED=${E2E_PASSED:-0}
E2E_FAILED=${E2E_FAILED:-0}
E2E_RESULTS=${E2E_RESULTS:-$(mktemp)}

# check NAME COMMAND...: one assertion; prints ok/FAIL and keeps the count.
check() {
  local name=$1; shift
  if "$@"; then
    echo "  ok   $name"; echo pass >> "$E2E_RESULTS"
  else
    echo "  FAIL $name"; echo fail >> "$E2E_RESULTS"
  fi
}
eq() {
  if [ "$1" == "$2" ]; then return 0; fi
  printf '    expected: %q\n    actual:   %q\n' "$2" "$1" >&2; return 1
}
contains() {
  if [[ "$1" == *"$2"* ]]; then return 0; fi
  printf '    expected to contain: %q\n    actual: %q\n' "$2" "$1" >&2; return 1
}
not_contains() {
  if [[ "$1" != *"$2"* ]]; then return 0; fi
  printf '    expected not to contain: %q\n    actual: %q\n' "$2" "$1" >&2; return 1
}

# Wine's SCM does not know SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: the service says so in
# this one line at every start (Windows has the setting).
WINE_UNKNOWN_FLAG_LINE='[scm] recovery settings not applied: setting the failure actions flag failed: Invalid level. (os error 124)'
# The log's "[scm]" lines, but for that one.
scm_lines() { awk -F'\t' -v known="$WINE_UNKNOWN_FLAG_LINE" 'index($0, "[scm]") && $2 != known' "$1" 2>/dev/null; }

e2e_summary() {
  local passed failed
  passed=$(grep -c pass "$E2E_RESULTS" || true)
  failed=$(grep -c fail "$E2E_RESULTS" || true)
  echo "e2e: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
