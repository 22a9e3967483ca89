#!/usr/bin/env bash
# wine-prefix.sh DIR: makes DIR a fresh Wine prefix (64-bit, Windows 10), copied
# from a base prefix kept in .cache/ (built once, about 20 s), and starts a
# persistent wineserver for it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: wine-prefix.sh DIR}
base="$here/.cache/wine-base"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
# One builder at a time: parallel test steps may ask for the base together.
mkdir -p "$(dirname "$base")"
exec 9>"$base.lock"
flock 9
if [ ! -f "$base/.ready" ]; then
  echo "[wine] building the base Wine prefix in .cache/wine-base (about 20-60 s, once)"
  rm -rf "$base"
  WINEPREFIX="$base" WINEARCH=win64 wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$base" wineserver -w
  WINEPREFIX="$base" wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentVersion /d 10.0 /f >/dev/null 2>&1 || true
  WINEPREFIX="$base" winecfg -v win10 >/dev/null 2>&1 || true
  WINEPREFIX="$base" wineserver -w
  [ -f "$base/system.reg" ] || { echo "[wine] wineboot did not create a prefix" >&2; exit 1; }
  touch "$base/.ready"
fi
flock -u 9
if [ -d "$target" ]; then
  WINEPREFIX="$target" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$target"
fi
mkdir -p "$(dirname "$target")"
cp -a "$base" "$target"
rm -f "$target/.ready"
# One warm wineserver for the whole run: a cold start costs seconds per exe.
WINEPREFIX="$target" wineserver -p >/dev/null 2>&1 || true
# The first program boots the prefix: services.exe, and the services it starts, inherit
# its error stream and its debug channels, so the service manager's and RPC's errors
# land in wine-system.log. Only those two channels: the services' children (cores)
# inherit them too, and their error stream is what the service captures.
WINEPREFIX="$target" WINEDEBUG=-all,err+service,err+rpc wine cmd /c exit >/dev/null 2>>"$target/wine-system.log" || true
