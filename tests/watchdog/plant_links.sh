#!/usr/bin/env bash
# Plants from Linux the links a user could plant in the data directory, then runs the
# Wine test over them (a Windows program under Wine cannot make them: CreateSymbolicLinkW
# creates nothing and junctions cannot be set). Usage: plant_links.sh WINE_RUN TEST_EXE
set -euo pipefail
wine_run=$1 exe=$2
sid=S-1-5-21-0-0-0-1000  # Wine's console user
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT  # rm does not follow the links

marker() {
  printf '{"schema_version":2,"host":"127.0.0.1","port":7890,"pid":4242,"proxy_server":"127.0.0.1:7890","set_at":"%s"}' \
    "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)"
}
# data_dir CASE: a data directory with a real "sessions\<SID>\app_alive.lock" and marker.
data_dir() {
  mkdir -p "$root/$1/Lumenwick/sessions/$sid"
  : > "$root/$1/Lumenwick/sessions/$sid/app_alive.lock"
  marker > "$root/$1/Lumenwick/proxy_owner.json"
  echo "$root/$1/Lumenwick"
}

elsewhere=$(data_dir elsewhere)
data_dir plain >/dev/null
d=$(data_dir user_link) && rm -r "$d/sessions/$sid" && ln -s "$elsewhere/sessions/$sid" "$d/sessions/$sid"
d=$(data_dir sessions_link) && rm -r "$d/sessions" && ln -s "$elsewhere/sessions" "$d/sessions"
d=$(data_dir marker_link) && ln -sf "$elsewhere/proxy_owner.json" "$d/proxy_owner.json"
d=$(data_dir marker_to_log) && echo "a line of the log" > "$d/helper.log" && ln -sf helper.log "$d/proxy_owner.json"

LUMENWICK_LINK_FIXTURE="Z:${root//\//\\}" LUMENWICK_LINK_SID=$sid "$wine_run" "$exe"
