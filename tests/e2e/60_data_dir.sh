# The data directory and the log files are the service's own: links planted
# from Linux before the service starts are moved aside, never written through.
# Under Wine a Linux symbolic link to a folder shows as a reparse point, one to a
# file resolves outside the data directory, and hard links report two links.
# Also a squatted probe pipe during GET /pipe-probe.

log_has() { grep -qF "$1" "$HELPER_LOG" 2>/dev/null; }
untrusted() { find "$(dirname "$DATA_DIR_UNIX")" "$DATA_DIR_UNIX" -maxdepth 1 -name "$1.untrusted-*" 2>/dev/null; }
is_real_dir() { [ -d "$1" ] && [ ! -L "$1" ]; }
restart_with() {  # stops the service, runs a planting function, starts it again
  stop_service >/dev/null
  "$@"
  start_service
}
elsewhere="$WINEPREFIX/drive_c/elsewhere"

install_service

# 1. The data directory is a link to another folder. Windows renames a link
# itself; Wine renames the link's target instead (and has no call that renames
# or removes the link alone), so there the planted folder is what goes aside,
# the dangling link stays and no fresh directory can be made: the service then
# logs to its SYSTEM-only folder. What holds on both: nothing is written through
# the link.
plant_dir_link() {
  rm -rf "$DATA_DIR_UNIX" "$elsewhere"; mkdir -p "$elsewhere"
  ln -s "$elsewhere" "$DATA_DIR_UNIX"
}
planted_files() { local aside; mapfile -t aside < <(untrusted Lumenwick); find "$elsewhere" "${aside[@]}" -type f 2>/dev/null; }
plant_dir_link
check "service starts with a linked data directory" start_service
check "the probe route answers" contains "$(curl -s --max-time 5 "$BASE_URL/pipe-probe")" '"ok":true'
sleep 2  # the start-up probe's lines would have reached the log by now
check "the linked folder receives nothing" eq "$(planted_files)" ""
check "the link was distrusted and moved aside (its target, under Wine)" test -n "$(untrusted Lumenwick)"
check "no log is written through the link" test ! -e "$elsewhere/helper.log"
fallback_log="$WINEPREFIX/drive_c/windows/system32/config/systemprofile/AppData/Local/Lumenwick/helper.log"
check "the log goes to the SYSTEM-only folder and says why" \
  grep -qF "[helper-log] the data directory $DATA_DIR_WIN cannot be made trusted: this log is in " "$fallback_log"

# 2. helper.log is a hard link to a file elsewhere.
plant_hard_link() {
  rm -rf "$DATA_DIR_UNIX" "$elsewhere"; mkdir -p "$DATA_DIR_UNIX" "$elsewhere"
  printf 'precious\n' > "$elsewhere/hard.txt"
  ln "$elsewhere/hard.txt" "$HELPER_LOG"
}
check "service starts with a hard-linked helper.log" restart_with plant_hard_link
check "the log line about the hard link is written" wait_until 10 log_has \
  $'\t[helper-log] helper.log distrusted (2 links): moved aside as helper.log.untrusted-'
check "the other file is unchanged" eq "$(cat "$elsewhere/hard.txt")" "precious"
check "the other file has its two names still" eq "$(stat -c %h "$elsewhere/hard.txt")" 2
check "helper.log is a file of its own" eq "$(stat -c %h "$HELPER_LOG")" 1

# A Linux symbolic link to a file is no reparse point under Wine, and Wine renames
# and deletes such a link's target through any handle or name, so what Windows
# does with a file link (moves the link aside) cannot be shown here; the decision
# ("outside the data directory") is in the native tables.

# 3. Another process serves the next probe pipe's name first (Wine lets it:
# it ignores FILE_FLAG_FIRST_PIPE_INSTANCE).
first=$(curl -s --max-time 5 "$BASE_URL/pipe-probe")
name=$(jq -r .pipe_name <<<"$first" 2>/dev/null)
next_name="${name%_*}_$(( ${name##*_} + 1 ))"
squatter_out=$(mktemp)
wine "$INSTALL_DIR_UNIX/pipe_squatter.exe" serve "$next_name" > "$squatter_out" 2>&1 &
squatter=$!
check "the squatter holds the next name" wait_until 15 grep -q ready "$squatter_out"
squatted=$(curl -s --max-time 10 "$BASE_URL/pipe-probe")
check "squatted probe answers within its budget" eq "$(jq -r .timed_out <<<"$squatted")" false
check "squatted probe fails at the connect layer" eq "$(jq -r .error_layer <<<"$squatted")" connect
check "squatted probe says another process serves it" contains "$(jq -r .error <<<"$squatted")" \
  "pipe is served by another process"
check "squatted probe used the squatted name" eq "$(jq -r .pipe_name <<<"$squatted")" "$next_name"
after=$(curl -s --max-time 10 "$BASE_URL/pipe-probe")
check "the next probe succeeds" eq "$(jq -r .ok <<<"$after")" true
check "while the squatter still holds its instance" kill -0 "$squatter"
kill "$squatter" 2>/dev/null; wait "$squatter" 2>/dev/null; rm -f "$squatter_out"

check "sc stop ends in STOPPED" stop_service
rm -rf "$elsewhere"
