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
python3 - "$PORT" "$RELAY_PORT" "$digest" > "$out/report" 2> "$out/errors" <<'PY'
import asyncio, resource, sys

PORT, RELAY_PORT, DIGEST = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
STRANGERS, PING_EVERY, NEW_EVERY = 250, 0.05, 0.02
CLIENT_PINGS = 20
MAX_NEWCOMERS = 3000     # the flood's bound in count: 60 s of newcomers at most
FLOOD_LIMIT = 240        # and in time, seconds, whatever the service does
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

def request(method, path):
    return b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (method, path)

async def exchange(reader, writer, method, path):
    """One request on a kept connection: (status, body), or None once it has closed."""
    try:
        writer.write(request(method, path))
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        fields = dict(line.split(b":", 1) for line in head.split(b"\r\n")[1:] if b":" in line)
        length = int(fields.get(b"Content-Length", fields.get(b"content-length", b"0")))
        body = await reader.readexactly(length)
        return int(head.split(b" ", 2)[1]), body, fields
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
        return None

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
            if await exchange(reader, writer, b"GET", b"/ping") is None:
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
        if await exchange(reader, writer, b"GET", b"/ping") is not None:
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
        if reply is None:
            seen.append(name + ":closed")
        elif reply[0] != 200 or (expected_body is not None and reply[1] != expected_body):
            seen.append("%s:%d %r" % (name, reply[0], reply[1][:80]))
        elif reply[2].get(b"Connection", b"").strip().lower() == b"close":
            seen.append(name + ":told to close")
        else:
            seen.append(name + ":200")
    note("logs", await exchange(reader, writer, b"GET", b"/logs"))
    flood = [asyncio.create_task(stranger()) for _ in range(STRANGERS)] + [asyncio.create_task(newcomers())]
    try:
        await asyncio.wait_for(state["at_cap"].wait(), 120)
        print("cap reached")
    except asyncio.TimeoutError:
        print("cap not reached within 120 s: no stranger was closed")
    evicted_before = state["evicted"]
    for i in range(CLIENT_PINGS):
        await asyncio.sleep(0.2)
        note("ping", await exchange(reader, writer, b"GET", b"/ping"), DIGEST)
        if seen[-1] != "ping:200": break
    else:
        note("logs", await exchange(reader, writer, b"GET", b"/logs"))
    evicted_during = state["evicted"] - evicted_before
    state["done"] = True
    writer.close()
    for task in flood: task.cancel()  # newcomers idle in a read
    await asyncio.gather(*flood, return_exceptions=True)
    print("client " + " ".join(seen))
    print("strangers closed while the client asked: %d" % evicted_during)
    print("newcomers %d, strangers reconnected %d" % (state["newcomers"], state["reconnects"]))

async def main():
    try:
        await asyncio.wait_for(client(), FLOOD_LIMIT)
    except asyncio.TimeoutError:
        print("the client's requests were not all answered within %d s" % FLOOD_LIMIT)

asyncio.run(main())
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
