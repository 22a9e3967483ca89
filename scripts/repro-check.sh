#!/usr/bin/env bash
# Builds lumenwick_helper.exe a second time from a copy of this tree in another
# folder and compares it byte for byte with build/windows's (which must be built
# already): the same sources must give the same executable wherever they lie.
# Only the helper and what it needs (the sample core, for its digest) are built.
# Usage: repro-check.sh [JOBS]. Exit status 0 when identical.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-${LUMENWICK_JOBS:-$(nproc)}}
first="$here/build/windows/src/lumenwick_helper.exe"
copy="$here/build/repro/tree"
second="$copy/build/windows/src/lumenwick_helper.exe"

[ -f "$first" ] || { echo "[repro] $first is missing: build the windows preset first"; exit 1; }

# The working tree as it is (tracked files, changed or not, and new ones not ignored),
# with the same nghttp2 sources.
rm -rf "$copy"
mkdir -p "$copy"
(cd "$here" && git ls-files -z --cached --others --exclude-standard |
   while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
   tar --null -T - -cf -) | tar -xf - -C "$copy" || { echo "[repro] could not copy the tree"; exit 1; }
ln -s "$(readlink -f "$here/.cache")" "$copy/.cache"

# The copy has no git history: give it the build date the first build took from the commit.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
echo "[repro] building lumenwick_helper in $copy (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
(cd "$copy" && cmake --preset windows > "$here/build/repro/configure.log" 2>&1 &&
   cmake --build --preset windows --target lumenwick_helper -j "$jobs" > "$here/build/repro/build.log" 2>&1) ||
  { echo "[repro] the second build failed; its log ends:"; tail -n 20 "$here/build/repro/build.log"; exit 1; }

a=$(sha256sum < "$first" | cut -c1-64)
b=$(sha256sum < "$second" | cut -c1-64)
echo "[repro] $first: $(stat -c %s "$first") bytes, sha256 $a"
echo "[repro] $second: $(stat -c %s "$second") bytes, sha256 $b"
if cmp -s "$first" "$second"; then
  echo "[repro] identical"
  rm -rf "$copy"
  exit 0
fi
echo "[repro] DIFFERENT: $(cmp -l "$first" "$second" | wc -l) bytes differ; the first differences (offset, octal bytes):"
cmp -l "$first" "$second" | head -n 10 | sed 's/^/    /'
echo "[repro] sections (objdump -h) of both: $here/build/repro/sections.diff"
diff <(x86_64-w64-mingw32-objdump -h "$first" | tail -n +3) <(x86_64-w64-mingw32-objdump -h "$second" | tail -n +3) \
  > "$here/build/repro/sections.diff"
exit 1
