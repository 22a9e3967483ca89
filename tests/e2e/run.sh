#!/usr/bin/env bash
# Runs the end-to-end scenarios (tests/e2e/[0-9]*.sh) against the installed service.
# Usage: run.sh [PATTERN]
#
# Every scenario binds the real port 127.0.0.1:47992, so each runs in its own private
# network namespace with only a loopback interface, and with its own fresh Wine prefix
# and wineserver (started inside the namespace, so all its Wine processes share that
# loopback): a service on the host (the run command's, another clone's test run) can
# neither block nor answer it. The scenarios mostly wait on the service's timers, so
# they run at the same time (E2E_JOBS at once, default all); each one's output is
# printed as one block, in order. Logs and kept prefixes: E2E_DIR (build/e2e).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export E2E_DIR=${E2E_DIR:-$(cd "$here/../.." && pwd)/build/e2e}

# Inside a scenario's namespace: a fresh prefix, the scenario with a time limit (so
# one cannot hang the run), its wineserver ended. A prefix is kept only on failure.
run_scenario() {
  local scenario=$1 name start rc
  name=$(basename "$scenario" .sh)
  export WINEPREFIX="$E2E_DIR/$name/prefix" E2E_RESULTS="$E2E_DIR/$name/results"
  if ! ip link set lo up; then
    echo "  FAIL $name: no loopback in its network namespace"; echo fail >> "$E2E_RESULTS"; return 1
  fi
  source "$here/lib.sh"
  echo "[e2e] $name (Wine prefix $WINEPREFIX)"
  start=$SECONDS
  if ! e2e_prefix; then
    echo "  FAIL $name: could not make the Wine prefix"; echo fail >> "$E2E_RESULTS"; return 1
  fi
  # In the background, so that a signal to this runner ends the scenario and its Wine too.
  timeout --kill-after=10 600 bash -c "source '$here/lib.sh'; source '$scenario'" &
  local child=$!
  trap 'kill $child 2>/dev/null; wineserver -k 2>/dev/null; exit 143' INT TERM
  wait $child
  rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "  FAIL $name timed out or was killed (exit $rc)"; echo fail >> "$E2E_RESULTS"
  fi
  wineserver -k 2>/dev/null || true
  cp "$HELPER_LOG" "$WINEPREFIX/wine-system.log" "$E2E_DIR/$name/" 2>/dev/null
  grep -q fail "$E2E_RESULTS" || rm -rf "$WINEPREFIX"
  echo "[e2e] $name took $((SECONDS - start)) s"
}

if [ -n "${E2E_SCENARIO:-}" ]; then
  run_scenario "$E2E_SCENARIO"
  exit
fi

names=()
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; exit 143' INT TERM
for scenario in "$here"/[0-9]*.sh; do
  name=$(basename "$scenario" .sh)
  [[ -n "${1:-}" && "$name" != *"$1"* ]] && continue
  while [ "$(jobs -rp | wc -l)" -ge "${E2E_JOBS:-1000}" ]; do wait -n; done
  rm -rf "${E2E_DIR:?}/$name"
  mkdir -p "$E2E_DIR/$name"
  : > "$E2E_DIR/$name/results"
  E2E_SCENARIO=$scenario unshare --net -- bash "$0" > "$E2E_DIR/$name/output" 2>&1 &
  names+=("$name")
  pids+=($!)
done

if [ ${#names[@]} -eq 0 ]; then
  echo "e2e: no scenario name contains '${1:-}'" >&2
  exit 1
fi
export E2E_RESULTS="$E2E_DIR/results"
mkdir -p "$E2E_DIR"
: > "$E2E_RESULTS"
for i in "${!names[@]}"; do
  wait "${pids[$i]}"
  cat "$E2E_DIR/${names[$i]}/output"
  # A scenario that could not even start (no namespace) must not pass by saying nothing.
  if [ ! -s "$E2E_DIR/${names[$i]}/results" ]; then
    echo "  FAIL ${names[$i]} recorded no result"; echo fail >> "$E2E_RESULTS"
  fi
  cat "$E2E_DIR/${names[$i]}/results" >> "$E2E_RESULTS"
done
source "$here/lib.sh"
e2e_summary
