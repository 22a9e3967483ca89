# Core control under attack against the installed service: many starts naming a file
# that is held for writing must not keep the real client's start and stop waiting; a
# link on the core's path is refused; quick start/stop cycles leave nothing behind.
# The attackers come through two relays of their own (each relay forwards 64
# connections at most), each on a connection identified before the attack, as the
# real client's own kept connection through the usual relay is: the times then
# measure core control, not the lookup of new callers (under Wine a TCP table read
# loads its server for everyone; the lookup's cost is the caller benchmark's).

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
ATTACKS=66
ATTACK_PORTS=(47994 47996)

core_pids() { prefix_pids 'lumenwick_test_core\.exe'; }
cores_running() { local pids; pids=$(core_pids); set -- $pids; echo $#; }
start_body() { printf '["%s","%s"]' "${1//\\/\\\\}" "$2"; }
# post_start PATH ARG: "body|status|seconds" of one start.
post_start() {
  curl -s --max-time 30 -X POST -H "Content-Type: application/json" --data-binary "$(start_body "$1" "$2")" -w '|%{http_code}|%{time_total}' "$CONTROL_URL/start"
}
post_stop() { curl -s --max-time 30 -X POST -w '|%{http_code}|%{time_total}' "$CONTROL_URL/stop"; }
# request_on FD METHOD PATH [BODY]: one request on the kept connection FD;
# prints "body|status|seconds" as post_start does.
request_on() {
  local fd=$1 body=${4:-} status line length=0 reply="" t0
  t0=$(date +%s%N)
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "$2" "$3" "${#body}" "$body" >&"$fd"
  if ! IFS= read -r -t 30 status <&"$fd"; then echo "|none|30"; return; fi
  while IFS= read -r -t 5 line <&"$fd" && [ "$line" != $'\r' ]; do
    [[ "${line,,}" == content-length:* ]] && length=$(tr -dc 0-9 <<<"$line")
  done
  [ "$length" -gt 0 ] && IFS= read -r -N "$length" -t 5 reply <&"$fd"
  local ns=$(( $(date +%s%N) - t0 ))
  printf '%s|%s|%d.%06d\n' "$reply" "$(awk '{print $2}' <<<"$status")" $((ns / 1000000000)) $(((ns / 1000) % 1000000))
}
reply_of() { echo "${1%|*}"; }
status_of() { local r=${1%|*}; echo "${r##*|}"; }
seconds_of() { echo "${1##*|}"; }
# Whether an attacker is still waiting for its answer: a real client's request that
# is answered meanwhile did not wait behind the attack.
attack_goes_on() {
  local pid
  for pid in "${attackers[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  echo "    every attacker had been answered already" >&2
  return 1
}
logs_on_8_have() { [[ "$(reply_of "$(request_on 8 GET /logs)")" == *"$1"* ]]; }
service_pid() { prefix_pids 'lumenwick_helper\.exe' | awk '{print $1}'; }
thread_count() { ls "/proc/$1/task" | wc -l; }
descriptor_count() { ls "/proc/$1/fd" | wc -l; }

rm -rf "$DATA_DIR_UNIX"
install_service
check "service starts" start_service
digest=$(curl -s "$BASE_URL/ping")
no_digest="The SHA256 hash of the program requesting execution is: . The helper program only allows execution of applications with the SHA256 hash: $digest."

quiet_start=$(post_start "$CORE_WIN" "--sample unattacked") quiet_stop=$(post_stop)
echo "    unattacked: start $(seconds_of "$quiet_start") s, stop $(seconds_of "$quiet_stop") s"

echo "  -- $ATTACKS starts naming helper.log, which the service holds open for writing"
for port in "${ATTACK_PORTS[@]}"; do check "an attackers' relay listens on $port" start_relay "$port"; done
exec 8<>/dev/tcp/127.0.0.1/$RELAY_PORT
check "the real client is identified before the attack" eq "$(status_of "$(request_on 8 GET /logs)")" 200
attack_fds=()
unidentified_attackers=0
for i in $(seq 1 "$ATTACKS"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/${ATTACK_PORTS[$((i % 2))]}"
  attack_fds+=("$fd")
  [ "$(status_of "$(request_on "$fd" GET /logs)")" == 200 ] || unidentified_attackers=$((unidentified_attackers + 1))
done
check "the attackers are identified before the attack" eq "$unidentified_attackers" 0
attack_dir=$(mktemp -d)
held_log="$DATA_DIR_WIN\\helper.log"
attackers=()
for i in $(seq 1 "$ATTACKS"); do
  request_on "${attack_fds[$((i - 1))]}" POST /start "$(start_body "$held_log" "attack $i")" > "$attack_dir/$i" &
  attackers+=($!)
done
sleep 0.3  # the attackers are queued or pausing between their tries
started=$(request_on 8 POST /start "$(start_body "$CORE_WIN" "--sample real client")")
check "the real client's start is answered 200 with an empty body" eq "$(reply_of "$started")" "|200"
check "while the attack goes on (took $(seconds_of "$started") s)" attack_goes_on
# On the kept connection: a new one would be identified behind the attackers' lookups.
check "its core greets" wait_until 20 logs_on_8_have "arg=[--sample real client]"
stopped=$(request_on 8 POST /stop)
check "the real client's stop is answered 200" eq "$(reply_of "$stopped")" "|200"
check "while the attack goes on (took $(seconds_of "$stopped") s)" attack_goes_on
exec 8<&- 8>&-
wait "${attackers[@]}"
for fd in "${attack_fds[@]}"; do exec {fd}<&- {fd}>&-; done
attack_replies=$(for f in "$attack_dir"/*; do reply_of "$(cat "$f")"; done | sort | uniq -c)
echo "    attack replies: $(tr '\n' ' ' <<<"$attack_replies")"
echo "    real client: start $(seconds_of "$started") s, stop $(seconds_of "$stopped") s"
# Each is answered: the empty-digest rejection once its tries are over, or, beyond a
# bound (the relay's, the caller lookups', the checks'), refused at once.
check "every attack start is answered with the rejection or a busy refusal" \
  eq "$(for f in "$attack_dir"/*; do reply_of "$(cat "$f")"; done | grep -vxF -e "$no_digest|200" \
        -e "too many start and stop requests are waiting; try again later|503" -e "|000" \
        | grep -v '|503$')" ""
check "most attack starts reached the checks" \
  bash -c '[ "$(grep -c "|200|" "$0"/* | awk -F: "{s+=\$2} END {print s}")" -ge 60 ]' "$attack_dir"
check "no core runs after the stop" eq "$(cores_running)" 0
rm -rf "$attack_dir"

echo "  -- a link on the core's path"
mkdir -p "$INSTALL_DIR_UNIX/real"
cp "$INSTALL_DIR_UNIX/lumenwick_test_core.exe" "$INSTALL_DIR_UNIX/real/"
ln -sfn "$INSTALL_DIR_UNIX/real" "$INSTALL_DIR_UNIX/linked"
ln -sf "$INSTALL_DIR_UNIX/real/lumenwick_test_core.exe" "$INSTALL_DIR_UNIX/linked_core.exe"
advice="install Lumenwick for all users, for example under C:\\Program Files"
check "a folder that is a link is refused with the reason" \
  eq "$(reply_of "$(post_start "$INSTALL_DIR_WIN\\linked\\lumenwick_test_core.exe" x)")" \
  "the core's folder $INSTALL_DIR_WIN\\linked is a link (a junction, symbolic link or mount point), which can lead elsewhere; $advice|200"
check "a core file that is a link is refused with the reason" \
  eq "$(reply_of "$(post_start "$INSTALL_DIR_WIN\\linked_core.exe" x)")" \
  "the core file $INSTALL_DIR_WIN\\linked_core.exe is a link (a junction, symbolic link or mount point), which can lead elsewhere; $advice|200"
check "the same core through its real folder starts" \
  eq "$(reply_of "$(post_start "$INSTALL_DIR_WIN\\real\\lumenwick_test_core.exe" "--sample real folder")")" "|200"
check "no core ran from the links" eq "$(cores_running)" 1
post_stop >/dev/null

echo "  -- 300 quick start/stop cycles"
pid=$(service_pid)
post_start "$CORE_WIN" "--sample warm-up" >/dev/null; post_stop >/dev/null
sleep 2
threads_before=$(thread_count "$pid") fds_before=$(descriptor_count "$pid")
conhosts_before=$(prefix_pids 'conhost\.exe' | wc -w)
failed_cycles=0
exec 9<>/dev/tcp/127.0.0.1/$RELAY_PORT  # one identified connection: the cycles measure core control
for i in $(seq 1 300); do
  [ "$(reply_of "$(request_on 9 POST /start "$(start_body "$CORE_WIN" "--sample cycle $i")")")" == "|200" ] ||
    failed_cycles=$((failed_cycles + 1))
  request_on 9 POST /stop >/dev/null
done
exec 9<&- 9>&-
settled() {
  [ "$(thread_count "$pid")" -le $((threads_before + 3)) ] && [ "$(descriptor_count "$pid")" -le $((fds_before + 6)) ]
}
wait_until 20 settled
conhosts_after=$(prefix_pids 'conhost\.exe' | wc -w)
echo "    threads $threads_before -> $(thread_count "$pid"), descriptors $fds_before -> $(descriptor_count "$pid")," \
  "console hosts $conhosts_before -> $conhosts_after"
check "every cycle's start was answered 200" eq "$failed_cycles" 0
check "threads and descriptors are back where they were (within a few)" settled
check "no console host is left per core" bash -c '[ "$0" -le "$1" ]' "$conhosts_after" "$((conhosts_before + 2))"
check "no core runs" eq "$(cores_running)" 0

check "sc stop ends in STOPPED" stop_service
