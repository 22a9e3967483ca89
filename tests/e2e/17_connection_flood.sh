# The desktop client's kept connection outlives a flood of strangers at the
# connection cap. Through the relay (identified by a first /logs) one
# keep-alive connection pings 20 times and reads the logs once more, while
# 250 unidentified connections from Linux ping every 50 ms and a new one
# comes every 20 ms, each making room at the cap for itself. Every one of the
# client's requests must be answered on that same connection; the strangers
# are the ones closed. The flood is bounded in count and time and waits on
# what it sees (the cap reached), never on the clock.

install_service
check "service starts (and the relay listens)" start_service
digest=$(curl -s "$BASE_URL/ping")

out=$(mktemp -d)
PYTHONPATH="$E2E_ROOT/tests/e2e" python3 - "$PORT" "$RELAY_PORT" "$digest" > "$out/report" 2> "$out/errors" <<'PY'
import asyncio, resource, sys
from kept_client import exchange, get, run_bounded, verdict

PORT, RELAY_PORT, DIGEST = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
STRANGERS, PING_EVERY, NEW_EVERY = 250, 0.05, 0.02
CLIENT_PINGS = 20
MAX_NEWCOMERS = 3000     # the flood's bound in count: 60 s of newcomers at most
FLOOD_LIMIT = 240        # and in time, seconds, whatever the service does
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

state = {"evicted": 0, "newcomers": 0, "reconnects": 0, "done": False, "at_cap": asyncio.Event()}

# A stranger closed by the service: room was made at the cap.
def note_closed():
    state["evicted"] += 1
    state["at_cap"].set()

async def stranger():
    while not state["done"]:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
        except OSError:
            await asyncio.sleep(PING_EVERY)
            continue
        while not state["done"]:
            if await exchange(reader, writer, get(b"/ping")) is None:
                if not state["done"]: note_closed()
                state["reconnects"] += 1
                break
            await asyncio.sleep(PING_EVERY)
        writer.close()

async def newcomer():
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    except OSError:
        return
    try:
        if await exchange(reader, writer, get(b"/ping")) is not None:
            while not state["done"] and await reader.read(4096):  # idle until closed
                pass
    except OSError:
        pass
    if not state["done"]: note_closed()
    writer.close()

async def newcomers():
    tasks = []
    while not state["done"] and state["newcomers"] < MAX_NEWCOMERS:
        tasks.append(asyncio.create_task(newcomer()))
        state["newcomers"] += 1
        await asyncio.sleep(NEW_EVERY)
    await asyncio.gather(*tasks, return_exceptions=True)

async def client():
    """The relay's kept connection: every request on one socket, never another."""
    reader, writer = await asyncio.open_connection("127.0.0.1", RELAY_PORT)
    seen = []
    def note(name, reply, expected_body=None):
        seen.append(verdict(name, reply, expected_body))
    note("logs", await exchange(reader, writer, get(b"/logs")))
    flood = [asyncio.create_task(stranger()) for _ in range(STRANGERS)] + [asyncio.create_task(newcomers())]
    try:
        await asyncio.wait_for(state["at_cap"].wait(), 120)
        print("cap reached")
    except asyncio.TimeoutError:
        print("cap not reached within 120 s: no stranger was closed")
    evicted_before = state["evicted"]
    for i in range(CLIENT_PINGS):
        await asyncio.sleep(0.2)
        note("ping", await exchange(reader, writer, get(b"/ping")), DIGEST)
        if seen[-1] != "ping:200": break
    else:
        note("logs", await exchange(reader, writer, get(b"/logs")))
    evicted_during = state["evicted"] - evicted_before
    state["done"] = True
    writer.close()
    for task in flood: task.cancel()  # newcomers idle in a read
    await asyncio.gather(*flood, return_exceptions=True)
    print("client " + " ".join(seen))
    print("strangers closed while the client asked: %d" % evicted_during)
    print("newcomers %d, strangers reconnected %d" % (state["newcomers"], state["reconnects"]))

run_bounded(client(), FLOOD_LIMIT)
PY
sed 's/^/    /' "$out/report"
[ -s "$out/errors" ] && sed 's/^/    /' "$out/errors" >&2
report=$(cat "$out/report")
check "the flood reached the connection cap" contains "$report" "cap reached"
expected="client logs:200$(printf ' ping:200%.0s' $(seq 20)) logs:200"
check "every request of the client's kept connection was answered on it" \
  contains "$report" "$expected"
closed=$(sed -n 's/^strangers closed while the client asked: \([0-9]*\)$/\1/p' "$out/report")
check "strangers were closed to make room meanwhile" bash -c '[ -n "$0" ] && [ "$0" -gt 0 ]' "$closed"
check "the service still answers ping" eq "$(curl -s --max-time 30 "$BASE_URL/ping")" "$digest"
rm -rf "$out"

check "sc stop ends in STOPPED" stop_service
