"""For the flood scenarios: HTTP/1.1 requests on connections kept open with
asyncio, how a kept connection's replies are judged, and a bounded run."""
import asyncio


def get(path):
    return b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path


def post(path, body, declared=None):
    """A JSON POST; `declared` is a Content-Length other than the body's own."""
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        path, len(body) if declared is None else declared, body)


async def read_reply(reader):
    """(status, body, fields with lower-case names), or None once the connection has closed."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        fields = {name.strip().lower(): value.strip() for name, value in
                  (line.split(b":", 1) for line in head.split(b"\r\n")[1:] if b":" in line)}
        body = await reader.readexactly(int(fields.get(b"content-length", b"0")))
        return int(head.split(b" ", 2)[1]), body, fields
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
        return None


async def exchange(reader, writer, data):
    """One request on a kept connection and its reply, or None once it has closed."""
    try:
        writer.write(data)
        await writer.drain()
    except OSError:
        return None
    return await read_reply(reader)


def verdict(name, reply, expected_body=None):
    """"NAME:200" for a 200 (with the expected body, if one is given) that keeps the
    connection; otherwise what came instead."""
    if reply is None:
        return name + ":closed"
    status, body, fields = reply
    if status != 200 or (expected_body is not None and body != expected_body):
        return "%s:%d %r" % (name, status, body[:100])
    if fields.get(b"connection", b"").lower() == b"close":
        return name + ":told to close"
    return name + ":200"


def run_bounded(coroutine, seconds):
    """Runs the scenario's client to its end, or says that it did not end in time."""
    async def bounded():
        try:
            await asyncio.wait_for(coroutine, seconds)
        except asyncio.TimeoutError:
            print("the client's requests were not all answered within %d s" % seconds)
    asyncio.run(bounded())
