# shellcheck shell=bash
# Sourced first by the benchmarks that drive the installed service under
# Wine:   source "$root/bench/wine_service.sh" PREFIX_NAME "$@"
# The script runs again in a private network namespace with only loopback:
# the service binds its real port, and the TCP table lists only this run's
# sockets. WINEPREFIX (build/PREFIX_NAME) and E2E_BUILD (build/windows) are
# set unless given, and the install and start steps (scripts/wine-service.sh)
# loaded.
if [ -z "${BENCH_IN_NETNS:-}" ]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --net -- env BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "${@:2}"
fi
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$bench_root/build/$1}
export E2E_BUILD=${E2E_BUILD:-$bench_root/build/windows}
# shellcheck source=../scripts/wine-service.sh
source "$bench_root/scripts/wine-service.sh"

# A fresh prefix with the service installed and started, its start-up work
# (the start-up pipe probe) done.
service_in_fresh_prefix() {
  echo "[bench] fresh Wine prefix, the service installed and started"
  e2e_prefix
  install_service
  start_service
  sleep 3
}
