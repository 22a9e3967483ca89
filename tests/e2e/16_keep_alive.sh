# Pooled clients: one keep-alive connection per protocol, idle 100 s between
# requests (longer than the stall bound, as long as clients pool), gets every
# reply on the same connection; a request left incomplete meanwhile is
# still closed by the stall bound. Takes about four minutes.

install_service
check "service starts" start_service
digest=$(curl -s "$BASE_URL/ping")

out=$(mktemp -d)
python3 - "$PORT" "$digest" > "$out/report" 2> "$out/errors" <<'PY'
import socket, struct, sys, threading, time

PORT, DIGEST = int(sys.argv[1]), sys.argv[2].encode()
ROUNDS, PAUSE = 3, 100
results = {}

def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

# Each client has one socket and never opens another: a reply it reads came on that connection.
def http1():
    s = connect()
    seen = []
    for i in range(ROUNDS):
        if i: time.sleep(PAUSE)
        try:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            reply = b""
            while not reply.endswith(DIGEST):
                piece = s.recv(4096)
                if not piece: break
                reply += piece
            seen.append("200" if reply.startswith(b"HTTP/1.1 200") and reply.endswith(DIGEST) else repr(reply[:60]))
        except OSError as e:
            seen.append("error " + str(e))
    results["http1"] = seen

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def literal(index, value):  # HPACK: literal field without indexing, indexed name
    return bytes([index]) + bytes([len(value)]) + value

def http2():
    s = connect()
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
    buffered = b""
    def next_frame():
        nonlocal buffered
        while len(buffered) < 9 or len(buffered) < 9 + int.from_bytes(buffered[:3], "big"):
            piece = s.recv(16384)
            if not piece: raise OSError("connection closed")
            buffered += piece
        size = int.from_bytes(buffered[:3], "big")
        kind, flags, stream = buffered[3], buffered[4], int.from_bytes(buffered[5:9], "big") & 0x7FFFFFFF
        payload, buffered = buffered[9:9 + size], buffered[9 + size:]
        return kind, flags, stream, payload
    seen = []
    for i in range(ROUNDS):
        if i: time.sleep(PAUSE)
        stream = 1 + 2 * i
        head = b"\x82\x86" + literal(4, b"/ping") + literal(1, b"127.0.0.1:%d" % PORT)  # GET, http
        try:
            s.sendall(frame(1, 0x5, stream, head))  # HEADERS, END_STREAM | END_HEADERS
            body, status = b"", None
            while True:
                kind, flags, on, payload = next_frame()
                if kind == 4 and not flags & 1: s.sendall(frame(4, 1, 0))  # SETTINGS: ACK
                if kind == 7: raise OSError("GOAWAY")
                if on != stream: continue
                if kind == 1: status = "headers"
                if kind == 0: body += payload
                if kind == 3: raise OSError("RST_STREAM")
                if kind in (0, 1) and flags & 1: break
            seen.append("200" if status and body == DIGEST else repr(body[:60]))
        except OSError as e:
            seen.append("error " + str(e))
    results["http2"] = seen

def incomplete():
    s = connect()
    s.settimeout(90)
    s.sendall(b"GET /ping HTTP/1.1\r\nHo")
    began = time.monotonic()
    try:
        while s.recv(4096): pass
    except OSError:
        pass
    results["incomplete"] = time.monotonic() - began

threads = [threading.Thread(target=f) for f in (http1, http2, incomplete)]
for t in threads: t.start()
for t in threads: t.join()
for name in ("http1", "http2"):
    print(name, " ".join(results[name]))
print("incomplete closed after %.0f s" % results["incomplete"])
PY
cat "$out/report" | sed 's/^/    /'
[ -s "$out/errors" ] && sed 's/^/    /' "$out/errors" >&2
report=$(cat "$out/report")
check "HTTP/1.1: every request, 100 s apart on one connection, is answered" \
  contains "$report" "http1 200 200 200"
check "HTTP/2: every request, 100 s apart on one connection, is answered" contains "$report" "http2 200 200 200"
closed_after=$(sed -n 's/^incomplete closed after \([0-9]*\) s$/\1/p' "$out/report")
check "an incomplete request is closed by the 30 s stall bound, not kept as idle" \
  bash -c '[ -n "$0" ] && [ "$0" -ge 25 ] && [ "$0" -le 60 ]' "$closed_after"
rm -rf "$out"

check "sc stop ends in STOPPED" stop_service
