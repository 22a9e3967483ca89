#!/usr/bin/env bash
# Runs every end-to-end scenario (tests/e2e/[0-9]*.sh) against the service
# installed in a fresh Wine prefix. Usage: run.sh [PATTERN]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The scenarios bind the real port 127.0.0.1:47992: run them in a private network
# namespace with only a loopback interface, so a service on the host (the run
# command's, another clone's test run) can neither block nor answer them. The
# wineserver is started inside it, so every Wine process shares that loopback.
if [ -z "${E2E_IN_NETNS:-}" ]; then
  exec unshare --net -- env E2E_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
export E2E_RESULTS=$(mktemp)
source "$here/lib.sh"

echo "[e2e] fresh Wine prefix in $WINEPREFIX"
e2e_prefix || { echo "[e2e] could not make the Wine prefix"; exit 1; }
for scenario in "$here"/[0-9]*.sh; do
  name=$(basename "$scenario" .sh)
  [[ -n "${1:-}" && "$name" != *"$1"* ]] && continue
  echo "[e2e] $name"
  start=$SECONDS
  # Each scenario runs in its own shell, with a time limit, so one cannot hang the rest.
  timeout --kill-after=10 600 bash -c "source '$here/lib.sh'; source '$scenario'"
  rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then echo "  FAIL $name timed out or was killed (exit $rc)"; echo fail >> "$E2E_RESULTS"; fi
  echo "[e2e] $name took $((SECONDS - start)) s"
done
WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true
e2e_summary
