#!/usr/bin/env bash
# Compares the control server (one I/O thread, ping route, answered from
# memory) with h2o (one thread, the same 64-character body served from a
# file: an openat, fstat, pread and close per request) and nginx (one
# worker, `return 200` with that body, from memory) on loopback, through
# wrk and h2load. nginx does the same work as ours; h2o does more.
#
# Fair by default: the servers share one CPU and the load generators get
# others (SERVER_CPU, CLIENT_CPUS override; on one CPU nothing is pinned).
# Every row has a warm-up round and then ROUNDS rounds (5) in which the
# servers take turns (ours, h2o, nginx, and again), so that whatever else
# the machine does falls on all three alike. Each row prints the median and
# the range of req/s, the median user and system CPU time per request taken
# from the server's own CPU times (/proc) during its rounds, and ours against
# h2o and nginx (ratio of the medians). The 1,000-connection rows run twice:
# ours at the service's cap of 256 connections (it closes the connection
# furthest behind to take a new one, so h2load sees some fail: counted), and
# ours with the cap raised to 4,096. The goal is a ratio of at least 1.0
# against nginx on every throughput row, and against h2o on every one but
# the unknown-path h2c row; the last line names the lowest of each.
#
#   bench/control_server/run.sh            build (native-release) and measure
#   DURATION=10 ROUNDS=7 bench/control_server/run.sh   (defaults: 3 s, 5 rounds)
#   SERVER_CPU=2 CLIENT_CPUS=4-7 ...       pin elsewhere
#   ROWS='h2c 100x10|h1 close 50' ...      only rows whose name matches (grep -E)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/native-release}
duration=${DURATION:-3}
rounds=${ROUNDS:-5}
rows_wanted=${ROWS:-.}
h1_many_requests=${H1_MANY_REQUESTS:-200000}
ulimit -n 8192

for tool in nginx h2o wrk h2load curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ "$rounds" -ge 1 ] || { echo "ROUNDS must be at least 1" >&2; exit 1; }

cmake --preset native-release -B "$build" >/dev/null 2>&1 || cmake --preset native-release -B "$build"
cmake --build "$build" --target bench_control_server abuse_load >/dev/null
ours_exe=$build/bench/control_server/bench_control_server
load=$build/bench/control_server/abuse_load
here_bench=$here/bench/control_server
source "$here_bench/pinning.sh"
choose_cpus
echo "servers on CPU ${server_cpus:-any}, clients on CPUs ${client_cpus:-any} ($client_cpu_count for clients)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Fresh ephemeral ports: a fixed port may still have TIME_WAIT entries from a previous run.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)
h2o_port=$(free_port)
body=3f0a9c4e5b6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8

mkdir -p "$work/nginx/tmp"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
worker_rlimit_nofile 8192;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type "text/plain; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_h1_port;
    location = /ping { return 200 "$body"; }
    location / { return 404; }
  }
  server {
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /ping { return 200 "$body"; }
    location / { return 404; }
  }
}
CONF

mkdir -p "$work/h2o/docs"
printf '%s' "$body" > "$work/h2o/docs/ping"
h2o_user=""
[ "$(id -u)" = 0 ] && h2o_user="user: root"
cat > "$work/h2o/h2o.conf" <<CONF
$h2o_user
num-threads: 1
max-connections: 4096
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $work/h2o/docs
CONF

# Ours at the service's own cap, and a second one above it for the labelled rows.
SHIPPING_CAP=256
RAISED_CAP=4096
raised_port=$(free_port)
"${server_pin[@]}" "$ours_exe" "$ours_port" "$SHIPPING_CAP" & pids+=($!)
"${server_pin[@]}" h2o -c "$work/h2o/h2o.conf" 2>"$work/h2o/stderr" & pids+=($!)
"${server_pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" & pids+=($!)
"${server_pin[@]}" "$ours_exe" "$raised_port" "$RAISED_CAP" & pids+=($!)
servers=(ours h2o nginx)
declare -A pid_of=([ours]=${pids[0]} [h2o]=${pids[1]} [nginx]=${pids[2]})
shipping_pid=${pids[0]}
raised_pid=${pids[3]}

wait_for() {
  for _ in $(seq 50); do
    curl -fs "http://127.0.0.1:$1/ping" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_for "$ours_port"
wait_for "$raised_port"
wait_for "$nginx_h1_port"
wait_for "$h2o_port"
for port in "$ours_port" "$nginx_h2_port" "$h2o_port"; do
  [ "$(curl -fs --http2-prior-knowledge "http://127.0.0.1:$port/ping")" = "$body" ] ||
    { echo "port $port: wrong h2c reply" >&2; exit 1; }
done

declare -A h1_port=([ours]=$ours_port [nginx]=$nginx_h1_port [h2o]=$h2o_port)
# shellcheck disable=SC2034  # read by name in measure
declare -A h2_port=([ours]=$ours_port [nginx]=$nginx_h2_port [h2o]=$h2o_port)

# User and system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)
threads_for() { local n=$1; ((n > client_cpu_count)) && n=$client_cpu_count; ((n > 4)) && n=4; echo "$n"; }

# Each load prints "requests rate first-byte-max-ms first-byte-mean-ms p99-ms failed"
# (0 where not measured).
wrk_load() {  # port connections [wrk options]
  local port=$1 connections=$2
  shift 2
  "${client_pin[@]}" wrk "$@" -c "$connections" -t "$(threads_for "$connections")" -d "${duration}s" \
    "http://127.0.0.1:$port/ping" |
    awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2}
         /Non-2xx|Socket errors/ {print "wrk: " $0 > "/dev/stderr"; bad = 1}
         END {if (bad || n == 0) exit 1; print n, r, 0, 0, 0, 0}'
}
# port path status-class clients streams [h2load options]: -D for the duration, or -n in the options.
# FAILURES_ALLOWED=1: requests that failed (connections the server closed) are counted, not fatal.
h2load_run() {
  local port=$1 path=$2 class=$3 clients=$4 streams=$5 out log
  shift 5
  local count=(-D "$duration")
  [[ " $* " == *" -n "* ]] && count=()
  log=$work/h2load.log
  out=$("${client_pin[@]}" h2load "${count[@]}" "$@" -c "$clients" -m "$streams" -t "$(threads_for "$clients")" \
    --log-file="$log" "http://127.0.0.1:$port$path")
  echo "$out" | awk -v class="$class" -v allowed="${FAILURES_ALLOWED:-0}" '
    function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; return t * 1000 }
    /^requests:/ {total = $2; done = $6; ok = $8; failed = $10}
    /^status codes:/ {c["2xx"] = $3; c["3xx"] = $5; c["4xx"] = $7; c["5xx"] = $9}
    /^finished in/ {gsub(",", "", $4); r = $4}
    # Its columns: min, max, mean, sd, +/- sd.
    /^time to 1st byte:/ {fmax = ms($6); fmean = ms($7)}
    END {
      others = 0
      for (k in c) if (k != class) others += c[k]
      # Refused (503) and closed connections are what the cap does: counted, not fatal.
      if (allowed) { done = c[class]; ok = done; others = 0 }
      # With -D a reply can arrive after the count of those done; h2load counts a 4xx as failed.
      if (done == 0 || (class == "2xx" && ok != done) || c[class] < done || others > 0) exit 1
      # With -n those never done are lost too; with -D only those h2load counts as failed.
      print done, r, fmax, fmean, (allowed ? (total > done ? total - done : failed) : 0)
    }' >"$work/h2load.sum" ||
    { echo "h2load: not every reply was $class" >&2; echo "$out" >&2; exit 1; }
  # p99 of the request times (the log's third column, in microseconds).
  read -r finished rate first mean failed <"$work/h2load.sum"
  local p99
  p99=$(cut -f3 "$log" | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000}')
  rm -f "$log"
  echo "$finished $rate $first $mean $p99 $failed"
}

# Median and range of numbers on stdin: "median min max".
stats() { sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }

declare -A median_rate median_first median_mean median_p99 range_first median_failed
declare -A min_ratio=() min_row=()
# per_request TICKS REQUESTS: microseconds of CPU per request.
per_request() { awk -v t="$1" -v hz="$ticks_per_second" -v n="$2" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}'; }
# lowest PEER RATIO ROW: keeps the lowest ratio against PEER and its row.
lowest() {
  if [ -z "${min_ratio[$1]:-}" ] || awk -v a="$2" -v b="${min_ratio[$1]}" 'BEGIN {exit !(a < b)}'; then
    min_ratio[$1]=$2
    min_row[$1]=$3
  fi
}
# measure NAME PORT-MAP LOAD ARGS...: LOAD PORT ARGS... each time; a warm-up round, then the interleaved rounds.
measure() {
  local name=$1 ports=$2
  shift 2
  grep -Eq -- "$rows_wanted" <<<"$name" || return 0
  local -n port_map=$ports
  local run=$1
  shift
  local s round user0 system0 user1 system1 requests rate first mean p99 failed
  declare -A rates=() users=() systems=() firsts=() means=() p99s=() faileds=()
  for round in $(seq 0 "$rounds"); do
    for s in "${servers[@]}"; do
      read -r user0 system0 < <(cpu_ticks "${pid_of[$s]}")
      read -r requests rate first mean p99 failed < <("$run" "${port_map[$s]}" "$@" || echo fail)
      [ "$requests" != fail ] || { echo "$name: the load against $s failed" >&2; exit 1; }
      read -r user1 system1 < <(cpu_ticks "${pid_of[$s]}")
      ((round == 0)) && continue  # warm-up
      rates[$s]+="$rate "
      users[$s]+="$(per_request $((user1 - user0)) "$requests") "
      systems[$s]+="$(per_request $((system1 - system0)) "$requests") "
      firsts[$s]+="$first "
      means[$s]+="$mean "
      p99s[$s]+="$p99 "
      faileds[$s]+="$failed "
    done
  done
  median_of() { tr ' ' '\n' <<<"$1" | grep . | stats; }
  local line cpu_line="" m lo hi
  line=$(printf '%-24s' "$name")
  for s in "${servers[@]}"; do
    read -r m lo hi < <(median_of "${rates[$s]}")
    median_rate[$s]=$m
    line+=$(printf ' %8.0f (%6.0f-%6.0f)' "$m" "$lo" "$hi")
    read -r m _ _ < <(median_of "${users[$s]}")
    cpu_line+=$(printf ' %5.2f' "$m")
    read -r m _ _ < <(median_of "${systems[$s]}")
    cpu_line+=$(printf '/%-5.2f' "$m")
    read -r m lo hi < <(median_of "${firsts[$s]}")
    median_first[$s]=$m
    range_first[$s]="$lo-$hi"
    read -r m _ _ < <(median_of "${means[$s]}")
    median_mean[$s]=$m
    read -r m _ _ < <(median_of "${p99s[$s]}")
    median_p99[$s]=$m
    read -r m _ _ < <(median_of "${faileds[$s]}")
    median_failed[$s]=$m
  done
  local vs_h2o vs_nginx
  vs_h2o=$(ratio "${median_rate[ours]}" "${median_rate[h2o]}")
  vs_nginx=$(ratio "${median_rate[ours]}" "${median_rate[nginx]}")
  printf '%s %6s %6s  %s\n' "$line" "$vs_h2o" "$vs_nginx" "$cpu_line"
  lowest h2o "$vs_h2o" "$name"
  lowest nginx "$vs_nginx" "$name"
}

# The latency rows of the last row measured, each peer's median over the rounds.
latency_rows() {
  printf '%-24s' "  1st byte max, ms"
  for s in "${servers[@]}"; do printf ' %8.1f (%13s)' "${median_first[$s]}" "${range_first[$s]}"; done
  printf ' %6s %6s   (h2load: max column of "time to 1st byte")\n' \
    "$(ratio "${median_first[ours]}" "${median_first[h2o]}")" "$(ratio "${median_first[ours]}" "${median_first[nginx]}")"
  printf '%-24s' "  1st byte mean, ms"
  for s in "${servers[@]}"; do printf ' %8.1f %15s' "${median_mean[$s]}" ""; done
  printf ' %6s %6s   (h2load: mean column)\n' \
    "$(ratio "${median_mean[ours]}" "${median_mean[h2o]}")" "$(ratio "${median_mean[ours]}" "${median_mean[nginx]}")"
  printf '%-24s' "  p99 request, ms"
  for s in "${servers[@]}"; do printf ' %8.2f %15s' "${median_p99[$s]}" ""; done
  printf ' %6s %6s   (99th percentile of h2load'"'"'s request log)\n' \
    "$(ratio "${median_p99[ours]}" "${median_p99[h2o]}")" "$(ratio "${median_p99[ours]}" "${median_p99[nginx]}")"
  printf '%-24s' "  requests failed"
  for s in "${servers[@]}"; do printf ' %8s %15s' "${median_failed[$s]}" ""; done
  printf '\n'
}

# thousand_rows CAP-LABEL: the 1,000-connection rows against the ours that has that cap.
thousand_rows() {
  local label=$1
  measure "h1 1000 conn -n, $label" h1_port h2load_run /ping 2xx 1000 1 --h1 -n "$h1_many_requests"
  grep -Eq -- "$rows_wanted" <<<"h1 1000 conn -n, $label" && latency_rows
  measure "h1 1000 conn -D, $label" h1_port h2load_run /ping 2xx 1000 1 --h1
  grep -Eq -- "$rows_wanted" <<<"h1 1000 conn -D, $label" && latency_rows
  return 0
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
declare -A rss_before
for s in "${servers[@]}"; do rss_before[$s]=$(rss_kib "${pid_of[$s]}"); done
rss_before[ours]=$(rss_kib "$raised_pid")

# Memory first, on fresh servers: 1,000 idle connections held for a few
# seconds, then closed; resident memory is shown again after all loads.
# Ours with the raised cap: at 256 it would close most of them.
if grep -Eq -- "$rows_wanted" <<<"memory"; then
  pid_of[ours]=$raised_pid h1_port[ours]=$raised_port
  printf '%-28s %10s %10s %10s\n' "memory (KiB)" "ours, cap $RAISED_CAP" "h2o" "nginx"
  declare -A per_connection rss_after
  for s in "${servers[@]}"; do
    idle=$(rss_kib "${pid_of[$s]}")
    "${client_pin[@]}" "$load" "${h1_port[$s]}" 4 idle 1000 >/dev/null & load_pid=$!
    sleep 3
    loaded=$(rss_kib "${pid_of[$s]}")
    wait "$load_pid"
    sleep 1
    per_connection[$s]=$(awk -v a="$loaded" -v b="$idle" 'BEGIN {printf "%.2f", (a - b) / 1000}')
    rss_after[$s]=$(rss_kib "${pid_of[$s]}")
  done
  printf '%-28s %10s %10s %10s\n' "resident before" "${rss_before[ours]}" "${rss_before[h2o]}" "${rss_before[nginx]}"
  printf '%-28s %10s %10s %10s\n' "per idle connection (1000)" "${per_connection[ours]}" "${per_connection[h2o]}" "${per_connection[nginx]}"
  printf '%-28s %10s %10s %10s\n\n' "resident after they closed" "${rss_after[ours]}" "${rss_after[h2o]}" "${rss_after[nginx]}"
  pid_of[ours]=$shipping_pid h1_port[ours]=$ours_port
fi

echo "h2o serves /ping from a file (openat, fstat, pread, close per request); ours and nginx from memory."
printf '%-24s %-24s %-24s %-24s %6s %6s  %s\n' "req/s: median (range)" "ours" "h2o" "nginx" "/h2o" "/nginx" \
  "CPU us/request user/system: ours h2o nginx"
measure "h1 1 conn" h1_port wrk_load 1
measure "h1 50 conn" h1_port wrk_load 50
FAILURES_ALLOWED=1 thousand_rows "cap $SHIPPING_CAP"
pid_of[ours]=$raised_pid h1_port[ours]=$raised_port
thousand_rows "cap $RAISED_CAP"
pid_of[ours]=$shipping_pid h1_port[ours]=$ours_port
measure "h1 pipelined x16" h1_port h2load_run /ping 2xx 10 16 --h1
measure "h1 close, 50 conn" h1_port wrk_load 50 -H "Connection: close"
measure "h2c 1x1" h2_port h2load_run /ping 2xx 1 1
measure "h2c 10x10" h2_port h2load_run /ping 2xx 10 10
measure "h2c 100x10" h2_port h2load_run /ping 2xx 100 10
measure "h2c 1x32" h2_port h2load_run /ping 2xx 1 32
measure "h2c unknown 10x10" h2_port h2load_run /no-such-route 4xx 10 10

if grep -Eq -- "$rows_wanted" <<<"memory"; then
  printf '\n%-28s %10s %10s %10s\n' "resident after all loads" \
    "$(rss_kib "${pid_of[ours]}")" "$(rss_kib "${pid_of[h2o]}")" "$(rss_kib "${pid_of[nginx]}")"
fi
[ -n "${min_ratio[nginx]:-}" ] &&
  echo "min ours/nginx: ${min_ratio[nginx]} (${min_row[nginx]}); min ours/h2o: ${min_ratio[h2o]} (${min_row[h2o]})"
