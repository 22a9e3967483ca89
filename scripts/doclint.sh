#!/usr/bin/env bash
# Lints docs/openapi.yaml with Redocly's recommended rules and Spectral's
# spectral:oas ruleset (versions pinned in tools/doclint/package-lock.json,
# installed by scripts/setup.sh). Warnings are shown; an error fails. Prints
# "doclint: N passed, N failed", one for each linter.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lint="$here/tools/doclint"
document="$here/docs/openapi.yaml"
bin="$lint/node_modules/.bin"
if [ ! -x "$bin/redocly" ] || [ ! -x "$bin/spectral" ]; then
  echo "doclint: the linters are not installed (run scripts/setup.sh)"
  echo "doclint: 0 passed, 2 failed"
  exit 1
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1
passed=0 failed=0
run() {
  local name=$1; shift
  echo "---- $name"
  if "$@"; then passed=$((passed + 1)); echo "  ok   $name: no errors"
  else failed=$((failed + 1)); echo "  FAIL $name"; fi
}
run "redocly lint (recommended)" "$bin/redocly" lint --config "$lint/redocly.yaml" --format stylish "$document"
run "spectral lint (spectral:oas)" "$bin/spectral" lint --ruleset "$lint/oas-rules.yaml" --fail-severity error "$document"
echo "doclint: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
