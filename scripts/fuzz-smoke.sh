#!/usr/bin/env bash
# fuzz-smoke.sh [SECONDS]: builds every libFuzzer target (folder fuzz/<name>/
# builds the executable fuzz_<name>) with clang in build/fuzz, then runs each
# for SECONDS (default 20) on a working copy of its seed corpus; an input that
# runs for a minute is a finding (a hang). Exits non-zero if the clang build of
# everything it configures, or a target, fails to build, or a target finds a
# crash. LUMENWICK_JOBS caps the build's parallelism.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$here/build/fuzz}
seconds=${1:-${FUZZ_SECONDS:-20}}
jobs=${LUMENWICK_JOBS:-6}

mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMENWICK_FUZZ=ON -DLUMENWICK_TESTS=OFF >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi

names=()
for dir in "$here"/fuzz/*/; do
  [ -f "$dir/CMakeLists.txt" ] && names+=("$(basename "$dir")")
done
[ ${#names[@]} -gt 0 ] || { echo "[fuzz] no targets under fuzz/"; exit 0; }

# The whole tree as well: clang must build every source, not only those the
# targets take.
if ! cmake --build "$build" -j "$jobs" >"$build/all.build.log" 2>&1; then
  echo "[fuzz] the clang build failed (see $build/all.build.log)"
  grep -m 5 -E "error:|FAILED:" "$build/all.build.log" || true
  exit 1
fi

failed=()
for name in "${names[@]}"; do
  target=fuzz_$name
  if ! cmake --build "$build" -j "$jobs" --target "$target" >"$build/$target.build.log" 2>&1; then
    echo "[fuzz] $target: build failed (see $build/$target.build.log)"
    failed+=("$target")
    continue
  fi
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  [ -d "$here/fuzz/$name/corpus" ] && cp -n "$here/fuzz/$name/corpus/"* "$corpus/" 2>/dev/null || true
  echo "[fuzz] $target: ${seconds}s"
  if ! (cd "$build" && "$exe" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 "$corpus" >"$build/$target.log" 2>&1); then
    echo "[fuzz] $target: FAILED (see $build/$target.log)"
    failed+=("$target")
    continue
  fi
  grep -E "stat::number_of_executed_units" "$build/$target.log" | sed "s/^/[fuzz] $target: /" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "[fuzz] failed: ${failed[*]}"
  exit 1
fi
echo "[fuzz] all ${#names[@]} targets ran clean"
