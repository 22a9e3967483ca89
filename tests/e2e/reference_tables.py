#!/usr/bin/env python3
"""Checks the tables of docs/control-interface.md against the running service:
the Routes table (each route's method, its success status and Content-Type,
and the 405 with Allow for the methods it does not take, over HTTP/1.1 and
HTTP/2) and the Statuses table (each status, text and whether the connection
is kept, for every row that one request here can provoke; the others must be
named in NOT_SENT with the reason).

Usage: reference_tables.py CONTROL_INTERFACE_MD
Environment: as interface_examples.py (BASE_URL, CONTROL_URL, E2E_RESULTS).
Run it after interface_examples.py: its start leaves a core running until
the stop row of the Routes table ends it.
"""
import http.client
import json
import os
import re
import socket
import sys
import tempfile
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interface_examples import PROTOCOLS, DocumentError, run_checks, send  # noqa: E402

# Every wait on the service is bounded by this, and none is asserted on.
WAIT = 30


def table_after(text, heading):
    """The rows (lists of cell texts) of the first table after `heading`."""
    at = text.find("\n" + heading + "\n")
    if at < 0:
        raise DocumentError(f"no section {heading!r}")
    rows = []
    for line in text[at + len(heading) + 2:].splitlines():
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        if not all(set(cell) <= set("-: ") for cell in cells):
            rows.append(cells)
    if len(rows) < 2:
        raise DocumentError(f"no table under {heading!r}")
    return rows[0], rows[1:]


def quoted(cell):
    """The text in double quotes of a cell ("" for an empty one)."""
    found = re.search(r'"(.*)"', cell)
    if not found:
        raise DocumentError(f"no quoted text in {cell!r}")
    return found.group(1)


def text_pattern(text):
    """A documented text with its {placeholders} as a regular expression."""
    return "".join(".+" if part.startswith("{") else re.escape(part) for part in re.split(r"(\{[^}]*\})", text))


class Results:
    def __init__(self):
        self.failed = 0
        self.file = open(os.environ["E2E_RESULTS"], "a") if os.environ.get("E2E_RESULTS") else None

    def check(self, title, problems):
        print(f"  {'FAIL' if problems else 'ok  '} the reference's {title}")
        for problem in problems:
            print(f"    {problem}")
        self.failed += bool(problems)
        if self.file:
            self.file.write("fail\n" if problems else "pass\n")
            self.file.flush()


def start_body(text):
    """The start body that the reference shows under POST /start."""
    section = text[text.index("\n### POST /start\n"):]
    found = re.search(r"^    (\{.*\})$", section, re.M)
    if not found:
        raise DocumentError("no example body under POST /start")
    return json.loads(found.group(1))


def check_routes(text, urls, results, scratch):
    header, rows = table_after(text, "## Routes")
    if header[:2] != ["Route", "Method"]:
        raise DocumentError(f"the Routes table has the columns {header}")
    for route, method, caller, _, success in rows:
        path = route.strip("`")
        base = urls["CONTROL_URL"] if caller.startswith("identified") else urls["BASE_URL"]
        any_method = method == "any but OPTIONS"
        if not any_method and not re.fullmatch(r"[A-Z]+", method):
            raise DocumentError(f"{path}: method {method!r}")
        served = "DELETE" if any_method else method
        body = start_body(text) if path == "/start" else None
        reply_type = re.search(r"`([^`]+)`", success)
        expected_type = reply_type.group(1) if reply_type and success.startswith("200") else None
        refused = ["OPTIONS"] + ([] if any_method else ["GET" if method != "GET" else "POST"])
        for protocol, flag in PROTOCOLS:
            exchange = {"method": served, "target": path, "headers": {},
                        "body": json.dumps(body).encode() if body is not None else None,
                        "content_type": "application/json" if body is not None else None}
            status, content_type, reply, _ = send(exchange, flag, base, scratch)
            problems = []
            if status != 200:
                problems.append(f"status {status} ({reply[:200]!r}), documented 200")
            if content_type != expected_type:
                problems.append(f"Content-Type {content_type!r}, documented {expected_type!r}")
            if "empty" in success.split(",")[2] and reply != "":
                problems.append(f"body {reply[:200]!r}, documented empty")
            results.check(f"{served} {path} ({protocol}): route table success", problems)
            for other in refused:
                exchange = {"method": other, "target": path, "headers": {}, "body": None, "content_type": None}
                status, _, reply, fields = send(exchange, flag, base, scratch)
                problems = []
                if (status, reply) != (405, "HTTP method not allowed"):
                    problems.append(f"{status} {reply[:200]!r}, documented 405 for a method the route does not take")
                allow = [m.strip() for m in fields.get("allow", "").split(",") if m.strip()]
                if "OPTIONS" in allow or (not any_method and allow != [method]) or (any_method and "GET" not in allow):
                    problems.append(f"Allow {fields.get('allow')!r} for the documented method {method!r}")
                results.check(f"{other} {path} ({protocol}): 405 with Allow", problems)


# One request each (HTTP/1.1, raw), by the table's text: where it goes and what it is.
HEAD = "Host: 127.0.0.1\r\n"
RECIPES = {
    "Bad request": ("BASE_URL", "NOT A REQUEST\r\n\r\n"),
    "Request has no Host field": ("BASE_URL", "GET /ping HTTP/1.1\r\n\r\n"),
    "Request body deserialize error: {what} at line {l} column {c}":
        ("CONTROL_URL", "POST /start HTTP/1.1\r\n" + HEAD + "Content-Type: application/json\r\n"
         "Content-Length: 12\r\n\r\n{\"path\":\"x\"}"),
    "Request host is not allowed": ("BASE_URL", "GET /ping HTTP/1.1\r\nHost: example.com\r\n\r\n"),
    "Cross-origin requests are not allowed": ("BASE_URL", "GET /ping HTTP/1.1\r\n" + HEAD + "Origin: null\r\n\r\n"),
    "the caller could not be identified: {why}": ("BASE_URL", "POST /stop HTTP/1.1\r\n" + HEAD + "\r\n"),
    "HTTP method not allowed": ("BASE_URL", "GET /start HTTP/1.1\r\n" + HEAD + "\r\n"),
    # The declared length is judged before any of the body is sent.
    "Request body too large": ("BASE_URL", "POST /start HTTP/1.1\r\n" + HEAD + "Content-Length: 1048577\r\n\r\n"),
    "The request's content-type is not supported":
        ("CONTROL_URL", "POST /start HTTP/1.1\r\n" + HEAD + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}"),
    "Request header fields too large": ("BASE_URL", "GET /ping HTTP/1.1\r\n" + HEAD + "X-Fill: " + "a" * 9000 + "\r\n\r\n"),
}
# Sent by check_bodies_over_budget, with the bodies it holds.
BODIES_OVER_BUDGET = "Too many request bodies in progress"
# Rows that no single request here provokes, and where they are shown instead.
NOT_SENT = {
    "Request body read error: {what}": "a body cut short; native control server tests",
    "the core was started by another user": "needs a second user, which Wine has not; caller rule tests",
    "": "pipe-probe's 500 needs a result that JSON cannot hold; pipe probe tests",
    "too many start and stop requests are waiting; try again later": "needs 64 queued; 32_core_control",
    "the service is stopping; the request was not carried out": "needs a stop with requests queued; serial worker tests",
    "too many callers are being identified; try again later": "needs 1024 lookups waiting",
    "Too many open connections": "needs 256 busy connections; native control server tests",
}


def connect(url):
    parts = urlsplit(url)
    return socket.create_connection((parts.hostname, parts.port), timeout=WAIT)


def read_reply(sock):
    reply = http.client.HTTPResponse(sock)
    reply.begin()
    return reply, reply.read().decode("utf-8", "replace")


def closed_by_service(sock):
    """Reads until the service ends the connection (bounded by the socket's time-out)."""
    try:
        while sock.recv(65536):
            pass
        return True
    except OSError:
        return False


def connection_problems(sock, reply, documented):
    if documented == "closed":
        problems = [] if (reply.getheader("Connection") or "").lower() == "close" else ["no Connection: close"]
        if not closed_by_service(sock):
            problems.append("the connection was not closed")
        return problems
    if reply.getheader("Connection"):
        return [f"Connection: {reply.getheader('Connection')}, documented kept"]
    sock.sendall(("GET /ping HTTP/1.1\r\n" + HEAD + "\r\n").encode())
    if read_reply(sock)[0].status != 200:
        return ["the next request on the connection was not served"]
    return []


def reply_problems(reply, body, status, text):
    problems = []
    if reply.status != int(status):
        problems.append(f"status {reply.status}, documented {status}")
    if not re.fullmatch(text_pattern(text), body, re.S):
        problems.append(f"body {body[:200]!r}, documented {text!r}")
    if reply.status == 405 and reply.getheader("Allow") is None:
        problems.append("no Allow")
    if reply.status == 503 and reply.getheader("Retry-After") != "1":
        problems.append(f"Retry-After {reply.getheader('Retry-After')!r}, documented 1")
    return problems


def check_bodies_over_budget(urls, status, documented_connection, results):
    """Holds the caller's 4 MiB share of bodies with 4 uploads of 1 MiB that have
    just begun (the relay's connections are one caller); the next upload's head
    is then refused."""
    held = []
    head = ("POST /start HTTP/1.1\r\n" + HEAD + "Content-Type: application/json\r\nContent-Length: 1048576\r\n"
            "Expect: 100-continue\r\n\r\n").encode()
    problems = []
    try:
        for _ in range(4):
            sock = connect(urls["CONTROL_URL"])
            held.append(sock)
            sock.sendall(head)
            # 100 Continue comes once the declared length is reserved.
            got = b""
            while b"\r\n\r\n" not in got:
                piece = sock.recv(4096)
                if not piece:
                    break
                got += piece
            if not got.startswith(b"HTTP/1.1 100"):
                problems.append(f"an upload within the budget was answered {got[:100]!r}")
                break
            sock.sendall(b" " * 65536)  # well above the minimum rate for the rest of the test
        if not problems:
            sock = connect(urls["CONTROL_URL"])
            held.append(sock)
            sock.sendall(head)
            reply, body = read_reply(sock)
            problems += reply_problems(reply, body, status, BODIES_OVER_BUDGET)
            problems += connection_problems(sock, reply, documented_connection)
    finally:
        for sock in held:
            sock.close()
    results.check(f"{status} \"{BODIES_OVER_BUDGET}\" (with the caller's 4 MiB of bodies held)", problems)


def check_statuses(text, urls, results):
    header, rows = table_after(text, "## Statuses")
    if header != ["Status", "Text", "Given for", "Connection"]:
        raise DocumentError(f"the Statuses table has the columns {header}")
    documented = {}
    for status, text_cell, _, connection in rows:
        documented[quoted(text_cell)] = (status, connection)
    known = set(RECIPES) | set(NOT_SENT) | {BODIES_OVER_BUDGET}
    for missing in sorted(known - set(documented)):
        results.check(f"Statuses table: a row for {missing!r}", ["the service gives it; the table has no row"])
    for unknown in sorted(set(documented) - known):
        results.check(f"Statuses table: {unknown!r}", ["not known to this test: add how to provoke it"])
    for text_key, (base, request) in RECIPES.items():
        if text_key not in documented:
            continue
        status, connection = documented[text_key]
        sock = connect(urls[base])
        try:
            sock.sendall(request.encode())
            reply, body = read_reply(sock)
            problems = reply_problems(reply, body, status, text_key)
            problems += connection_problems(sock, reply, connection)
        finally:
            sock.close()
        results.check(f"{status} \"{text_key}\" (connection {connection})", problems)
    if BODIES_OVER_BUDGET in documented:
        check_bodies_over_budget(urls, *documented[BODIES_OVER_BUDGET], results)


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    urls = {"BASE_URL": os.environ["BASE_URL"], "CONTROL_URL": os.environ.get("CONTROL_URL") or os.environ["BASE_URL"]}
    results = Results()
    with tempfile.TemporaryDirectory() as scratch:
        check_routes(text, urls, results, scratch)
    check_statuses(text, urls, results)
    return 1 if results.failed else 0


if __name__ == "__main__":
    run_checks(main, "docs/control-interface.md")
