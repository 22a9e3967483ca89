#!/usr/bin/env python3
"""Sends every example exchange of docs/openapi.yaml to the running service and
compares the reply's status, Content-Type and body with the document.

Usage: interface_examples.py OPENAPI_YAML
Environment: BASE_URL (where any caller's requests go), CONTROL_URL (where the
requests of an identified caller go), ALLOWED_CORE_DIGEST (the placeholder's
value), E2E_RESULTS (a "pass" or "fail" line per check is appended).
How an example becomes a request is described in the document's info.

Each exchange is sent over HTTP/1.1 and over HTTP/2 (prior knowledge), with curl,
in the document's order, so that the order of the examples is the order of the
service's state (for example the logs of a fresh service come before any start).
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
PROTOCOLS = (("HTTP/1.1", "--http1.1"), ("HTTP/2", "--http2-prior-knowledge"))


class DocumentError(Exception):
    pass


def substitute(text, values):
    for name, value in values.items():
        text = text.replace(name, value)
    left = re.findall(r"\{[a-z-]+\}", text)
    if left:
        raise DocumentError(f"unknown placeholder {left[0]} in {text!r}")
    return text


def header_value(value):
    if isinstance(value, dict):
        return str(value["repeat"]) * int(value["times"])
    return str(value)


def request_body(example, media_type):
    """(bytes, content type or None) of a request body example."""
    value = example["value"]
    body = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    body = body.encode("utf-8")
    if "x-repeat" in example:
        times = int(example["x-repeat"])
        body = (body * (times // len(body) + 1))[:times]
    content_type = example.get("x-content-type", media_type)
    return body, content_type


def exchanges(document, values):
    """Every reply example as a request and its expected reply, in document order."""
    for path, item in document["paths"].items():
        identified = item.get("x-caller-identity") == "required"
        for method in METHODS:
            operation = item.get(method)
            if operation is None:
                continue
            bodies = {}
            # Bodies the service takes are the request body's examples; those it refuses are apart, as
            # they are no StartParams.
            sources = list((operation.get("requestBody") or {}).get("content", {}).items())
            sources.append(("application/json", {"examples": operation.get("x-refused-request-bodies")}))
            for media_type, content in sources:
                for name, example in (content.get("examples") or {}).items():
                    if name in bodies:
                        raise DocumentError(f"{method.upper()} {path}: request example {name} given twice")
                    bodies[name] = request_body(example, media_type)
            used = set()
            for status, reply in operation["responses"].items():
                for media_type, content in (reply.get("content") or {}).items():
                    for name, example in (content.get("examples") or {}).items():
                        if name in used:
                            raise DocumentError(f"{method.upper()} {path}: reply example {name} given twice")
                        used.add(name)
                        body, content_type = bodies.get(name, (None, None))
                        unidentified = example.get("x-caller") == "unidentified"
                        value = example["value"]
                        if not isinstance(value, str):
                            value = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
                        expected = substitute(value, values)
                        pattern = example.get("x-body-pattern")
                        if pattern is not None and not re.fullmatch(pattern, expected, re.S):
                            raise DocumentError(f"{method.upper()} {path} {name}: the example's own value does "
                                                f"not match its x-body-pattern")
                        yield {
                            "name": name,
                            "method": example.get("x-method", method.upper()),
                            "target": example.get("x-target", path),
                            "headers": {k: header_value(v) for k, v in (example.get("x-headers") or {}).items()},
                            "body": body,
                            "content_type": content_type,
                            "base": "BASE_URL" if unidentified or not identified else "CONTROL_URL",
                            "status": int(status),
                            "reply_type": media_type,
                            "reply_body": expected,
                            "pattern": pattern,
                            "reply_headers": {k.lower(): str(v) for k, v in
                                              (example.get("x-reply-headers") or {}).items()},
                        }
            unused = sorted(set(bodies) - used)
            if unused:
                raise DocumentError(f"{method.upper()} {path}: request example {unused[0]} has no reply example")


def reply_fields(path):
    """The reply's header fields as curl wrote them (-D), names in lower case."""
    fields = {}
    if not os.path.exists(path):
        return fields
    for line in open(path, "rb").read().decode("utf-8", "replace").splitlines():
        name, colon, value = line.partition(":")
        if colon and not name.startswith("HTTP/"):
            fields[name.strip().lower()] = value.strip()
    return fields


def send(exchange, protocol_flag, base, scratch):
    """(status, content type, body, header fields) as curl saw them."""
    out = os.path.join(scratch, "body")
    head = os.path.join(scratch, "head")
    args = ["curl", "-s", "-S", "--max-time", "60", protocol_flag, "-o", out, "-D", head,
            "-w", "%{http_code}\n%{content_type}"]
    if exchange["method"] == "HEAD":
        args.append("--head")
    elif exchange["method"] != "GET" or exchange["body"] is not None:
        args += ["-X", exchange["method"]]
    # curl would add a form Content-Type to a body: only the exchange's own is sent.
    args += ["-H", "Content-Type:" + (" " + exchange["content_type"] if exchange["content_type"] else "")]
    for name, value in exchange["headers"].items():
        args += ["-H", f"{name}: {value}"]
    if exchange["body"] is not None:
        data = os.path.join(scratch, "request")
        with open(data, "wb") as f:
            f.write(exchange["body"])
        args += ["--data-binary", "@" + data]
    args.append(base + exchange["target"])
    for stale in (out, head):
        if os.path.exists(stale):
            os.unlink(stale)
    run = subprocess.run(args, capture_output=True, timeout=120)
    written = run.stdout.decode("utf-8", "replace").split("\n")
    status = int(written[0]) if written[0].isdigit() else 0
    content_type = written[1] if len(written) > 1 and written[1] else None
    body = open(out, "rb").read().decode("utf-8", "replace") if os.path.exists(out) else ""
    if run.returncode != 0 and status == 0:
        body = "(curl failed: " + run.stderr.decode("utf-8", "replace").strip() + ")"
    return status, content_type, body, reply_fields(head)


def main():
    document = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
    if not str(document.get("openapi", "")).startswith("3.1"):
        raise DocumentError("not an OpenAPI 3.1 document")
    placeholders = document["info"].get("x-example-placeholders", {})
    env = {"{allowed-core-digest}": "ALLOWED_CORE_DIGEST"}
    values = {}
    for name in placeholders:
        if name not in env or not os.environ.get(env[name]):
            raise DocumentError(f"no value for placeholder {name}")
        values[name] = os.environ[env[name]]
    urls = {"BASE_URL": os.environ["BASE_URL"], "CONTROL_URL": os.environ.get("CONTROL_URL") or os.environ["BASE_URL"]}
    results = open(os.environ["E2E_RESULTS"], "a") if os.environ.get("E2E_RESULTS") else None
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        for exchange in exchanges(document, values):
            for protocol, flag in PROTOCOLS:
                status, content_type, body, fields = send(exchange, flag, urls[exchange["base"]], scratch)
                problems = []
                if status != exchange["status"]:
                    problems.append(f"status {status}, documented {exchange['status']}")
                if content_type != exchange["reply_type"]:
                    problems.append(f"Content-Type {content_type!r}, documented {exchange['reply_type']!r}")
                if exchange["pattern"] is not None:
                    if not re.fullmatch(exchange["pattern"], body, re.S):
                        problems.append(f"body {body[:300]!r} does not match the documented pattern")
                elif body != exchange["reply_body"]:
                    problems.append(f"body {body[:300]!r}, documented {exchange['reply_body'][:300]!r}")
                for name, value in exchange["reply_headers"].items():
                    if fields.get(name) != value:
                        problems.append(f"field {name}: {fields.get(name)!r}, documented {value!r}")
                title = (f"{exchange['method']} {exchange['target']} ({exchange['name']}, {protocol}, "
                         f"{'identified' if exchange['base'] == 'CONTROL_URL' else 'any'} caller)")
                if problems:
                    failed += 1
                    print(f"  FAIL the document's {title}")
                    for problem in problems:
                        print(f"    {problem}")
                else:
                    print(f"  ok   the document's {title}")
                if results:
                    results.write("fail\n" if problems else "pass\n")
                    results.flush()
    return 1 if failed else 0


def run_checks(checks, document):
    """Exits with checks()'s status; a document that cannot be read is one failure."""
    try:
        sys.exit(checks())
    except DocumentError as e:
        print(f"  FAIL {document} cannot be checked: {e}")
        if os.environ.get("E2E_RESULTS"):
            with open(os.environ["E2E_RESULTS"], "a") as results:
                results.write("fail\n")
        sys.exit(1)


if __name__ == "__main__":
    run_checks(main, "docs/openapi.yaml")
