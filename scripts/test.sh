#!/usr/bin/env bash
# Every test: native unit tests (ASan + UBSan), the same and the Windows adapter
# tests under Wine, the end-to-end scenarios against the installed service, and
# a second build of the helper in another folder that must give the same bytes,
# a short fuzz run. Installs what it needs first. Ends with "all: N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here" || exit 1
# LUMENWICK_JOBS caps the parallelism (several runs sharing one machine).
jobs=${LUMENWICK_JOBS:-$(nproc)}
failed_steps=()
total_pass=0
total_fail=0

step() { printf '\n==== %s (at %d s) ====\n' "$*" "$SECONDS"; }
# count_summary NAME LOG: adds the counts of LOG's last "NAME: N passed, N failed" line.
count_summary() {
  local line
  line=$(grep -E "^$1: [0-9]+ passed, [0-9]+ failed" "$2" | tail -n 1)
  [ -n "$line" ] || return 0
  total_pass=$((total_pass + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")))
  total_fail=$((total_fail + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
}
# Adds the counts of a ctest log to the totals.
count_ctest() {
  local line f t
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1)
  [ -n "$line" ] || return 0
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  total_pass=$((total_pass + t - f)); total_fail=$((total_fail + f))
}

step "setup: Debian packages and nghttp2 sources"
bash scripts/setup.sh || { echo "setup failed"; exit 1; }
mkdir -p build

step "native build (portable core, ASan + UBSan)"
native_ok=0
cmake --preset native >/dev/null && cmake --build --preset native -j "$jobs" && native_ok=1
[ $native_ok -eq 1 ] || failed_steps+=("native build")

step "Windows build (mingw-w64, static)"
windows_ok=0
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" && windows_ok=1
[ $windows_ok -eq 1 ] || failed_steps+=("Windows build")

# The end-to-end scenarios mostly wait on the service's own timers, so they run
# in the background while the unit tests use the CPU.
e2e_pid=
if [ $windows_ok -eq 1 ]; then
  step "Wine base prefix (built once into .cache/, about 20-60 s)"
  bash scripts/wine-prefix.sh "$here/build/wineprefix"
  step "end-to-end scenarios started in the background (log: build/e2e.log)"
  bash tests/e2e/run.sh > build/e2e.log 2>&1 &
  e2e_pid=$!
fi

if [ $native_ok -eq 1 ]; then
  step "native unit tests"
  ctest --preset native -j "$jobs" --timeout 300 > build/native-ctest.log 2>&1
  rc=$?; cat build/native-ctest.log
  [ $rc -eq 0 ] || failed_steps+=("native unit tests")
  count_ctest build/native-ctest.log
fi

if [ $windows_ok -eq 1 ]; then
  step "unit and adapter tests under Wine (fresh prefix)"
  (
    export WINEPREFIX="$here/build/wineprefix"
    ctest --preset windows -j 4 --timeout 300 > build/windows-ctest.log 2>&1
    rc=$?
    wineserver -k 2>/dev/null || true
    exit $rc
  )
  rc=$?; cat build/windows-ctest.log
  [ $rc -eq 0 ] || failed_steps+=("tests under Wine")
  count_ctest build/windows-ctest.log
fi

if [ $windows_ok -eq 1 ]; then
  # The helper target only (about a minute at -j6), so CI's time stays well bounded.
  step "reproducible build: lumenwick_helper.exe again from a copy in another folder"
  if bash scripts/repro-check.sh "$jobs"; then
    total_pass=$((total_pass + 1))
  else
    total_fail=$((total_fail + 1)); failed_steps+=("reproducible build")
  fi
fi

step "interface reference lints (Redocly, Spectral)"
bash scripts/doclint.sh > build/doclint.log 2>&1
rc=$?; cat build/doclint.log
[ $rc -eq 0 ] || failed_steps+=("interface reference lints")
count_summary doclint build/doclint.log

step "typed client: types from the interface reference, type-checked"
bash scripts/typed-client.sh > build/typed-client.log 2>&1
rc=$?; cat build/typed-client.log
[ $rc -eq 0 ] || failed_steps+=("typed client")
count_summary typed-client build/typed-client.log

if [ -f scripts/fuzz-smoke.sh ]; then
  step "fuzz smoke run (libFuzzer)"
  bash scripts/fuzz-smoke.sh || failed_steps+=("fuzz smoke run")
fi

if [ -n "$e2e_pid" ]; then
  step "end-to-end scenarios against the installed service"
  wait "$e2e_pid"; rc=$?
  cat build/e2e.log
  [ $rc -eq 0 ] || failed_steps+=("end-to-end scenarios")
  count_summary e2e build/e2e.log
fi

step "summary"
if [ ${#failed_steps[@]} -gt 0 ]; then
  printf 'FAILED steps: %s\n' "${failed_steps[*]}"
  [ "$total_fail" -eq 0 ] && total_fail=1
fi
echo "all: $total_pass passed, $total_fail failed"
[ ${#failed_steps[@]} -eq 0 ]
