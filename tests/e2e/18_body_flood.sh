# Strangers holding request bodies cannot have the desktop client's start
# refused. Unidentified connections from Linux, from ten loopback addresses
# in turn, each declare a 1 MiB start body and keep it coming above the
# minimum rate, holding their reservations, until one is refused as "Too
# many request bodies in progress" (the strangers' share is spent). Then the
# client's kept connection through the relay (identified by a first /logs)
# starts the core ten times and stops it, each answered as usual, while the
# strangers still hold theirs. Bounded in count and time.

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
MAX_STRANGERS, ADDRESSES, DECLARED, PIECE, PIECE_EVERY = 40, 10, 1 << 20, 1024, 0.5
STARTS = 10
LIMIT = 120  # seconds, whatever the service does
REFUSED = b"Too many request bodies in progress"
state = {"done": False, "holding": 0, "closed_early": 0}

async def stranger(address, refused):
    """Declares a whole body and keeps it coming above the minimum rate, never finishing it;
    sets `refused` if the service refuses it for the bodies in progress."""
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(address, 0))
    writer.write(post(b"/start", b"", DECLARED))
    async def feed():
        for _ in range(DECLARED // PIECE - 1):
            await asyncio.sleep(PIECE_EVERY)
            if state["done"]: return
            writer.write(b"x" * PIECE)
            await writer.drain()
    feeding = asyncio.create_task(feed())
    state["holding"] += 1
    reply = await read_reply(reader)  # none while it holds its reservation
    state["holding"] -= 1
    if reply and reply[0] == 503 and reply[1] == REFUSED:
        refused.set()
    elif not state["done"]:
        state["closed_early"] += 1
    feeding.cancel()
    writer.close()

async def strangers_until_refused(flood):
    """New strangers, from ADDRESSES loopback addresses in turn, until one is refused: each
    is given a second to be refused before the next comes (one that holds hears nothing)."""
    refused = asyncio.Event()
    for i in range(MAX_STRANGERS):
        flood.append(asyncio.create_task(stranger("127.0.0.%d" % (2 + i % ADDRESSES), refused)))
        try:
            await asyncio.wait_for(refused.wait(), 1)
            return i + 1
        except asyncio.TimeoutError:
            pass
    return None

async def client():
    reader, writer = await asyncio.open_connection("127.0.0.1", RELAY_PORT)
    results = [verdict("logs", await exchange(reader, writer, get(b"/logs")))]
    flood = []
    count = await strangers_until_refused(flood)
    print("stranger %d refused" % count if count else "no stranger was refused")
    holding = state["holding"]
    for _ in range(STARTS):
        results.append(verdict("start", await exchange(reader, writer, post(b"/start", START_BODY)), b""))
    results.append(verdict("stop", await exchange(reader, writer, post(b"/stop", b"")), b""))
    print("strangers holding bodies: %d before the client's requests, %d after; closed meanwhile: %d"
          % (holding, state["holding"], state["closed_early"]))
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
check "a stranger was refused for the bodies in progress" grep -q '^stranger [0-9]* refused$' <<<"$report"
held=$(sed -n 's/^strangers holding bodies: \([0-9]*\) before the client.s requests, \([0-9]*\) after; closed meanwhile: \([0-9]*\)$/\1 \2 \3/p' <<<"$report")
check "the strangers held theirs throughout the client's requests" \
  bash -c 'read -r before after closed <<<"$0"; [ -n "$before" ] && [ "$before" -gt 0 ] && [ "$after" = "$before" ] && [ "$closed" = 0 ]' "$held"
expected="client logs:200$(printf ' start:200%.0s' $(seq 10)) stop:200"
check "every start and the stop on the client's kept connection were served" contains "$report" "$expected"
check "helper.log has the client's ten launches" \
  eq "$(grep -c '\[caller\] start by .*lumenwick_relay.exe.*: the core was launched' "$HELPER_LOG")" 10
rm -rf "$out"

check "sc stop ends in STOPPED" stop_service
