# Strangers cannot hold request bodies, so they cannot have the desktop
# client's start refused. Unidentified connections from Linux, from ten
# loopback addresses in turn, each declare a 1 MiB start body and keep it
# coming above the minimum rate: each is answered 403 from its head, before
# any of the body is taken, and closed. Meanwhile the client's kept
# connection through the relay (identified by a first /logs) starts the core
# ten times and stops it, each answered as usual. Bounded in count and time.

CORE_WIN="$INSTALL_DIR_WIN\\lumenwick_test_core.exe"
CORE_JSON=${CORE_WIN//\\/\\\\}

install_service
check "service starts (and the relay listens)" start_service

out=$(mktemp -d)
PYTHONPATH="$E2E_ROOT/tests/e2e" python3 - "$PORT" "$RELAY_PORT" "[\"$CORE_JSON\",\"--sample flood\"]" \
  > "$out/report" 2> "$out/errors" <<'PY'
import asyncio, sys
from kept_client import exchange, get, post, read_reply, run_bounded, verdict

PORT, RELAY_PORT, START_BODY = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
STRANGERS, ADDRESSES, DECLARED, PIECE, PIECE_EVERY = 40, 10, 1 << 20, 1024, 0.5
STARTS = 10
LIMIT = 120  # seconds, whatever the service does
UNIDENTIFIED = b"the caller could not be identified: "
state = {"done": False, "forbidden": 0, "other": 0}

async def stranger(address):
    """Declares a whole body and keeps it coming above the minimum rate, never finishing it,
    until the service answers."""
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(address, 0))
    writer.write(post(b"/start", b"", DECLARED))
    async def feed():
        for _ in range(DECLARED // PIECE - 1):
            await asyncio.sleep(PIECE_EVERY)
            if state["done"]: return
            writer.write(b"x" * PIECE)
            await writer.drain()
    feeding = asyncio.create_task(feed())
    reply = await read_reply(reader)
    if reply and reply[0] == 403 and reply[1].startswith(UNIDENTIFIED):
        state["forbidden"] += 1
    else:
        state["other"] += 1
    feeding.cancel()
    writer.close()

async def client():
    reader, writer = await asyncio.open_connection("127.0.0.1", RELAY_PORT)
    results = [verdict("logs", await exchange(reader, writer, get(b"/logs")))]
    flood = [asyncio.create_task(stranger("127.0.0.%d" % (2 + i % ADDRESSES))) for i in range(STRANGERS)]
    for _ in range(STARTS):
        results.append(verdict("start", await exchange(reader, writer, post(b"/start", START_BODY)), b""))
    results.append(verdict("stop", await exchange(reader, writer, post(b"/stop", b"")), b""))
    await asyncio.wait(flood, timeout=60)
    print("strangers refused at the head: %d of %d; otherwise answered or cut off: %d"
          % (state["forbidden"], STRANGERS, state["other"]))
    state["done"] = True
    writer.close()
    for task in flood: task.cancel()
    await asyncio.gather(*flood, return_exceptions=True)
    print("client " + " ".join(results))

run_bounded(client(), LIMIT)
PY
sed 's/^/    /' "$out/report"
[ -s "$out/errors" ] && sed 's/^/    /' "$out/errors" >&2
report=$(cat "$out/report")
check "every stranger was refused 403 from its head, holding no body" \
  contains "$report" "strangers refused at the head: 40 of 40; otherwise answered or cut off: 0"
expected="client logs:200$(printf ' start:200%.0s' $(seq 10)) stop:200"
check "every start and the stop on the client's kept connection were served" contains "$report" "$expected"
check "helper.log has the client's ten launches" \
  eq "$(grep -c '\[caller\] start by .*lumenwick_relay.exe.*: the core was launched' "$HELPER_LOG")" 10
rm -rf "$out"

check "sc stop ends in STOPPED" stop_service
