#!/usr/bin/env bash
# The typed client under docs/examples: its types generated from docs/openapi.yaml
# by openapi-typescript, then type-checked (tsc --noEmit), so a document that no
# longer gives the client its types fails here. With OUT, the same in a copy in
# OUT (the end-to-end run's, which may run meanwhile), then compiled to
# OUT/build/follow_logs.js. Versions pinned in docs/examples/package-lock.json,
# installed by scripts/setup.sh. Prints "typed-client: N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
examples="$here/docs/examples"
bin="$examples/node_modules/.bin"
if [ ! -x "$bin/openapi-typescript" ] || [ ! -x "$bin/tsc" ]; then
  echo "typed-client: the generator and compiler are not installed (run scripts/setup.sh)"
  echo "typed-client: 0 passed, 1 failed"
  exit 1
fi
dir=${1:-$examples}
if [ -n "${1:-}" ]; then
  mkdir -p "$dir"
  cp "$examples/follow_logs.ts" "$examples/tsconfig.json" "$dir/"
  ln -sfn "$examples/node_modules" "$dir/node_modules"
fi
if "$bin/openapi-typescript" "$here/docs/openapi.yaml" -o "$dir/generated/api.d.ts" &&
   "$bin/tsc" --noEmit -p "$dir" &&
   { [ -z "${1:-}" ] || "$bin/tsc" -p "$dir"; }; then
  echo "  ok   typed client: generated types, tsc --noEmit"
  echo "typed-client: 1 passed, 0 failed"
else
  echo "  FAIL typed client: generated types, tsc --noEmit"
  echo "typed-client: 0 passed, 1 failed"
  exit 1
fi
