# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# Sourced by the benchmarks: choose_cpus sets server_pin and client_pin
# (taskset prefixes), server_cpus, client_cpus and client_cpu_count. The
# servers get the last CPU this process may use, the load generators up to
# four before it; SERVER_CPU and CLIENT_CPUS (taskset lists) override. With
# a single CPU nothing is pinned.
choose_cpus() {
  local allowed list=() part lo hi i
  allowed=$(taskset -pc $$ | sed 's/.*: *//')
  for part in ${allowed//,/ }; do
    lo=${part%-*} hi=${part#*-}
    for ((i = lo; i <= hi; i++)); do list+=("$i"); done
  done
  server_cpus=${SERVER_CPU:-}
  client_cpus=${CLIENT_CPUS:-}
  if [ -z "$server_cpus" ] && [ ${#list[@]} -ge 2 ]; then
    server_cpus=${list[-1]}
  fi
  if [ -z "$client_cpus" ] && [ ${#list[@]} -ge 2 ]; then
    local n=$((${#list[@]} - 1))
    ((n > 4)) && n=4
    client_cpus=$(IFS=,; echo "${list[*]:$((${#list[@]} - 1 - n)):$n}")
  fi
  server_pin=()
  client_pin=()
  [ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
  [ -n "$client_cpus" ] && client_pin=(taskset -c "$client_cpus")
  client_cpu_count=${#list[@]}
  if [ -n "$client_cpus" ]; then
    client_cpu_count=0
    for part in ${client_cpus//,/ }; do
      lo=${part%-*} hi=${part#*-}
      client_cpu_count=$((client_cpu_count + hi - lo + 1))
    done
  fi
  return 0
}
