#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks use, on Debian 12, as root.
# Idempotent: a second run only checks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache="$here/.cache"
mkdir -p "$cache"

say() { printf '[setup] %s\n' "$*"; }

# Another package operation on the machine (unattended upgrades, a second setup)
# holds apt's and dpkg's locks for a while: wait for them, bounded, instead of failing.
apt_lock_wait=600
wait_for_package_locks() {
  local end=$((SECONDS + apt_lock_wait)) told=0 held
  # dpkg and apt take fcntl locks, which flock(1) does not see: probe them with lockf.
  command -v python3 >/dev/null || return 0
  while held=$(python3 - <<'PY'
import fcntl, os
for path in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock",
             "/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock"):
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError:
        continue
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        print(path)
        break
    finally:
        os.close(fd)
PY
); [ -n "$held" ]; do
    [ $told -eq 1 ] || { say "waiting for another package operation to finish (it holds $held; up to ${apt_lock_wait} s)"; told=1; }
    [ $SECONDS -lt $end ] || { say "package lock $held still held after ${apt_lock_wait} s"; return 1; }
    sleep 5
  done
}
# apt_get ARGS...: apt-get that waits for the locks and retries once, as a lock can
# be taken again between the check and apt's own attempt.
apt_get() {
  wait_for_package_locks || return 1
  apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@" && return 0
  say "apt-get $1 failed; waiting for the package locks and trying once more"
  sleep 5
  wait_for_package_locks || return 1
  apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@"
}

packages=(
  cmake ninja-build g++ pkg-config git curl ca-certificates
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  # The preloader reserves Wine's fixed addresses before anything else is
  # mapped; without it about one Wine process start in 6,000 dies where the
  # kernel's randomly placed heap took one of them (CreateProcess: 1359).
  wine wine64 wine64-preloader
  libboost-dev nlohmann-json3-dev libssl-dev googletest
  nghttp2-client wrk nginx-light h2o procps
  dpkg-dev clang libclang-rt-14-dev python3 python3-yaml
  wixl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing Debian packages: ${missing[*]} (a few minutes on a fresh machine)"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
else
  say "Debian packages present"
fi

# nghttp2 comes as Debian's source package (with its security patches), built inside our tree.
ng="$cache/nghttp2"
if [ ! -f "$ng/.ready" ]; then
  say "fetching Debian's nghttp2 source package into .cache/"
  src_list=/etc/apt/sources.list.d/lumenwick-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list 2>/dev/null; then
    # Mirror the configured Debian sources (same URIs and suites), for source packages.
    : > "$src_list"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ "$f" = "$src_list" ] && continue
      awk 'BEGIN{RS=""; ORS="\n\n"} /URIs:.*debian/ && /Types:[^\n]*deb/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" >> "$src_list"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb .*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/lumenwick-deb-src.list || true
    fi
    apt_get update -q
  fi
  rm -rf "$ng" "$cache/nghttp2-src"
  mkdir -p "$cache/nghttp2-src"
  # Debian 12's nghttp2 (1.52.0 with its patches); a failed fetch is tried once more
  # by apt_get, which keeps what was already downloaded.
  (cd "$cache/nghttp2-src" && apt_get source -q nghttp2)
  dir=$(find "$cache/nghttp2-src" -maxdepth 1 -mindepth 1 -type d -name 'nghttp2-*' | head -n 1)
  [ -n "$dir" ] || { echo "[setup] nghttp2 source not found" >&2; exit 1; }
  mv "$dir" "$ng"
  rm -rf "$cache/nghttp2-src"
  touch "$ng/.ready"
else
  say "nghttp2 source present"
fi
# The interface reference's linters, from the npm registry, as pinned by the lock
# file; again only when the lock file changed. Node comes with the machine (the
# linters need 20.19 or later); Debian's is installed only where there is none.
doclint="$here/tools/doclint"
if ! command -v npm >/dev/null; then
  say "installing Node.js and npm (Debian packages)"
  export DEBIAN_FRONTEND=noninteractive
  apt_get install -y -q --no-install-recommends nodejs npm
fi
# npm_install DIR WHAT: `npm ci` in DIR, as its lock file pins, unless that lock is installed.
npm_install() {
  if ! cmp -s "$1/package-lock.json" "$1/node_modules/.installed-lock.json"; then
    say "installing $2 (npm ci in ${1#"$here"/})"
    (cd "$1" && npm ci --no-audit --no-fund --ignore-scripts)
    cp "$1/package-lock.json" "$1/node_modules/.installed-lock.json"
  else
    say "$2 present"
  fi
}
npm_install "$doclint" "the interface reference's linters"
# The typed client's generator (openapi-typescript) and compiler (TypeScript).
npm_install "$here/docs/examples" "the typed client's generator and compiler"
say "done"
