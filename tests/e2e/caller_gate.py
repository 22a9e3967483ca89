#!/usr/bin/env python3
"""Unidentified callers against the desktop client's kept connection.

Usage:
  caller_gate.py refused-head BASE_URL
      Sends a start head announcing a 1 MiB body and none of it; prints the
      reply's status line, its Connection field, its body and whether the
      service then closed the connection ("closed" or "open").
  caller_gate.py flood BASE_URL CONTROL_URL CORE_JSON ROUNDS
      One kept connection through CONTROL_URL (the relay, an identified
      caller) asks for the logs once, then, while unidentified connections to
      BASE_URL flood the service (20 sending start heads with 1 MiB bodies
      held one byte short, 30 asking for the logs, each request on a new
      connection: a new lookup), does
      ROUNDS starts and ROUNDS logs reads. Prints one line per request of the
      kept connection ("client start 200 ''"), then the flood's outcome
      counts ("flood 403 N", "flood 503 N", "flood error N").

Every socket has a time limit; the flood ends when the client is done, or
after at most 240 s.
"""
import collections
import http.client
import socket
import sys
import threading
import time
import urllib.parse

LIMIT = 30  # seconds, for every socket operation
FLOOD_LIMIT = 240
BODY = 1 << 20


def host_port(url):
    parts = urllib.parse.urlsplit(url)
    return parts.hostname, parts.port


def read_reply(sock):
    """The status line, the head's fields and the body of one reply."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a whole head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return lines[0], fields, rest[:length].decode("utf-8", "replace")


def start_head(length):
    return ("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % length).encode()


def closed_by_server(sock):
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (socket.timeout, OSError):
        return False


def refused_head(base_url):
    with socket.create_connection(host_port(base_url), timeout=LIMIT) as sock:
        sock.sendall(start_head(BODY))
        status, fields, body = read_reply(sock)
        print(status)
        print("connection: " + fields.get("connection", ""))
        print("body: " + body)
        print("closed" if closed_by_server(sock) else "open")


class Flood:
    def __init__(self, base_url):
        self.address = host_port(base_url)
        self.done = threading.Event()
        self.under_way = threading.Event()  # the crowd has had its first answers
        self.counts = collections.Counter()
        self.lock = threading.Lock()
        self.deadline = time.monotonic() + FLOOD_LIMIT

    def count(self, what):
        with self.lock:
            self.counts[what] += 1
            if sum(self.counts.values()) >= 20:
                self.under_way.set()

    def running(self):
        return not self.done.is_set() and time.monotonic() < self.deadline

    def one(self, request):
        try:
            with socket.create_connection(self.address, timeout=LIMIT) as sock:
                sock.sendall(request)
                status, _, _ = read_reply(sock)
                self.count(status.split(" ")[1])
        except (OSError, ConnectionError, IndexError, ValueError):
            self.count("error")

    def bodies(self):
        # A start head and all of its 1 MiB body but the last byte, then waiting for
        # the answer: a body read before its caller is known would hold its room in
        # the service's budget until the stall bound.
        request = start_head(BODY) + b"[" + b" " * (BODY - 3)
        while self.running():
            self.one(request)

    def lookups(self):
        request = b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        while self.running():
            self.one(request)


def flood(base_url, control_url, core_json, rounds):
    client = http.client.HTTPConnection(*host_port(control_url), timeout=LIMIT)

    def ask(what, method, path, body=None, headers=None):
        try:
            client.request(method, path, body=body, headers=headers or {})
            reply = client.getresponse()
            text = reply.read().decode("utf-8", "replace")
            print("client %s %d %r" % (what, reply.status, text[:200]), flush=True)
        except (OSError, http.client.HTTPException) as error:
            print("client %s error %r" % (what, error), flush=True)

    ask("first-logs", "GET", "/logs")  # the kept connection is identified before the flood
    crowd = Flood(base_url)
    threads = [threading.Thread(target=crowd.bodies) for _ in range(20)]
    threads += [threading.Thread(target=crowd.lookups) for _ in range(30)]
    for thread in threads:
        thread.start()
    crowd.under_way.wait(LIMIT)
    body = '["%s","--sample gate"]' % core_json
    for _ in range(rounds):
        ask("start", "POST", "/start", body, {"Content-Type": "application/json"})
        ask("logs", "GET", "/logs")
    crowd.done.set()
    for thread in threads:
        thread.join()
    client.close()
    for what, n in sorted(crowd.counts.items()):
        print("flood %s %d" % (what, n))


def main():
    if sys.argv[1] == "refused-head":
        refused_head(sys.argv[2])
    elif sys.argv[1] == "flood":
        flood(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
