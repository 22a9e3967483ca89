#!/usr/bin/env bash
# Every test: native unit tests (ASan + UBSan), the same and the Windows adapter
# tests under Wine, the end-to-end scenarios against the installed service, and
# a short fuzz run. Installs what it needs first. Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
failed_steps=()
total_pass=0
total_fail=0

step() { printf '\n==== %s ====\n' "$*"; }
count_ctest() {  # adds the counts of a ctest log to the totals
  local log=$1 line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    total_pass=$((total_pass + t - f)); total_fail=$((total_fail + f))
  fi
}

step "setup: Debian packages and nghttp2 sources"
bash scripts/setup.sh || { echo "setup failed"; exit 1; }

step "native build (portable core, ASan + UBSan)"
if cmake --preset native >/dev/null && cmake --build --preset native -j "$jobs"; then
  step "native unit tests"
  ctest --preset native -j "$jobs" 2>&1 | tee build/native-ctest.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_steps+=("native unit tests")
  count_ctest build/native-ctest.log
else
  failed_steps+=("native build")
fi

step "Windows build (mingw-w64, static)"
if cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs"; then
  step "unit and adapter tests under Wine (fresh prefix)"
  export WINEPREFIX="$here/build/wineprefix"
  bash scripts/wine-prefix.sh "$WINEPREFIX"
  ctest --preset windows -j 4 --timeout 300 2>&1 | tee build/windows-ctest.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_steps+=("tests under Wine")
  count_ctest build/windows-ctest.log
  wineserver -k 2>/dev/null || true
  unset WINEPREFIX

  step "end-to-end scenarios against the installed service"
  bash tests/e2e/run.sh 2>&1 | tee build/e2e.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_steps+=("end-to-end scenarios")
  e2e_line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' build/e2e.log | tail -n 1)
  if [ -n "$e2e_line" ]; then
    total_pass=$((total_pass + $(sed -E 's/e2e: ([0-9]+) passed.*/\1/' <<<"$e2e_line")))
    total_fail=$((total_fail + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$e2e_line")))
  fi
else
  failed_steps+=("Windows build")
fi

if [ -f scripts/fuzz-smoke.sh ]; then
  step "fuzz smoke run (libFuzzer)"
  bash scripts/fuzz-smoke.sh || failed_steps+=("fuzz smoke run")
fi

echo
if [ ${#failed_steps[@]} -gt 0 ]; then
  printf 'FAILED steps: %s\n' "${failed_steps[*]}"
  [ "$total_fail" -eq 0 ] && total_fail=1
fi
echo "all: $total_pass passed, $total_fail failed"
[ ${#failed_steps[@]} -eq 0 ]
