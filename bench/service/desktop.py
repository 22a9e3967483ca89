#!/usr/bin/env python3
"""What a service costs a desktop user, read from /proc of its Wine process.

  desktop.py sample LABEL SECONDS PID...   per-process and per-thread figures over SECONDS
  desktop.py latency RUNS CORE_PATH        start, first-line and stop times through the relay

Every Windows thread of a Wine process is a Linux thread of it, so the kernel's
per-thread counters are the threads' own. Reading them wakes nothing in Wine.
"""
import http.client
import json
import os
import statistics
import sys
import time

# The watchdog checks every 30 s; a wake is the switches that come within this
# long of each other (one check's threads run one after another).
WAKE_GAP_S = 0.5
SAMPLE_S = 0.05


def threads(pid):
    return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))


def thread_counters(pid, tid):
    """(switches, CPU ns, name) of one thread, or None once it has gone. The scheduler's
    own run time (schedstat), as clock ticks are too coarse for an idle thread."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            ran_ns = int(f.read().split()[0])
    except (FileNotFoundError, ProcessLookupError):
        return None
    switches = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return switches, ran_ns, fields["Name"]


def memory_kib(pid):
    """(anonymous, copied, only_mapped, resident) in KiB. Anonymous: its heaps and stacks, what
    Windows counts as private bytes. Copied: pages of mapped files it has written or that Wine
    read into memory (its executable), private too. Only mapped: clean pages of files no other
    process maps (libraries only it loads): counted private by Linux, but read again from the
    file when needed, and shared on Windows."""
    anonymous = copied = only_mapped = resident = 0
    file_backed = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and ":" not in head[0]:
                file_backed = len(head) > 5 and not head[5].startswith("[")
            elif head[0] == "Anonymous:":
                anonymous += int(head[1])
            elif head[0] == "Rss:":
                resident += int(head[1])
            elif file_backed and head[0] == "Private_Dirty:":
                copied += int(head[1])
            elif file_backed and head[0] == "Private_Clean:":
                only_mapped += int(head[1])
    return anonymous, copied, only_mapped, resident


def largest_private(pid, count=6):
    """The mappings that hold the most private memory: (KiB, size KiB, address range, path)."""
    found, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and ":" not in head[0]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = [0, (end - start) // 1024, head[0], head[5] if len(head) > 5 else "[anonymous]"]
                found.append(current)
            elif head[0] in ("Private_Clean:", "Private_Dirty:"):
                current[0] += int(head[1])
    return sorted(found, reverse=True)[:count]


def snapshot(pid):
    return {tid: c for tid in threads(pid) if (c := thread_counters(pid, tid)) is not None}


def sample(label, seconds, pids):
    first = {pid: snapshot(pid) for pid in pids}
    # Moments at which some thread of the process switched, and which threads.
    moments = {pid: [] for pid in pids}
    last = {pid: dict(first[pid]) for pid in pids}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(SAMPLE_S)
        now = time.monotonic()
        for pid in pids:
            snap = snapshot(pid)
            woke = {tid for tid, c in snap.items() if tid not in last[pid] or c[0] != last[pid][tid][0]}
            if woke:
                moments[pid].append((now, woke))
            last[pid] = snap
    for pid in pids:
        report(label, seconds, pid, first[pid], last[pid], moments[pid])


def wakes(moments):
    """Groups of moments less than WAKE_GAP_S apart: (time, threads woken)."""
    groups = []
    for at, woke in moments:
        if groups and at - groups[-1][2] < WAKE_GAP_S:
            groups[-1][1].update(woke)
            groups[-1][2] = at
        else:
            groups.append([at, set(woke), at])
    return [(start, woke) for start, woke, _ in groups]


def report(label, seconds, pid, first, last, moments):
    per_min = 60.0 / seconds
    anonymous, copied, only_mapped, resident = memory_kib(pid)
    name = open(f"/proc/{pid}/comm").read().strip()
    switches = cpu = 0
    print(f"[{label}] {name} (pid {pid}): {len(last)} threads, private {anonymous / 1024:.1f} MB "
          f"(+ {copied / 1024:.1f} MB copied file pages, + {only_mapped / 1024:.1f} MB clean pages of files "
          f"only it maps), resident {resident / 1024:.1f} MB")
    print(f"  {'thread':>8} {'name':<16} {'switches/min':>12} {'cpu ms/min':>10}")
    for tid, (sw, ran, tname) in sorted(last.items()):
        sw0, ran0, _ = first.get(tid, (0, 0, tname))
        switches += sw - sw0
        cpu += ran - ran0
        print(f"  {tid:>8} {tname:<16} {(sw - sw0) * per_min:>12.1f} {(ran - ran0) / 1e6 * per_min:>10.1f}")
    print("  most private memory (KiB private of KiB mapped):")
    for held, size, where, path in largest_private(pid):
        print(f"    {held:>6} of {size:>6}  {where}  {path}")
    groups = wakes(moments)
    widest = max((len(w) for _, w in groups), default=0)
    t0 = moments[0][0] if moments else 0
    print(f"  total: switches {switches * per_min:.1f}/min, CPU {cpu / 1e6 * per_min:.1f} ms/min; "
          f"{len(groups)} wakes in {seconds} s, at most {widest} threads each "
          f"(at s: {' '.join(f'{at - t0:.1f}' for at, _ in groups)})")
    print(f"  summary {label} {name} threads={len(last)} private_mb={anonymous / 1024:.1f} "
          f"with_copies_mb={(anonymous + copied) / 1024:.1f} only_mapped_mb={only_mapped / 1024:.1f} "
          f"resident_mb={resident / 1024:.1f} switches_per_min={switches * per_min:.1f} "
          f"cpu_ms_per_min={cpu / 1e6 * per_min:.1f} wakes={len(groups)} threads_per_wake={widest}")


def latency(runs, core_path):
    """Start reply, start to the core's first line in /logs, stop reply; one kept connection."""
    conn = http.client.HTTPConnection("127.0.0.1", int(os.environ.get("RELAY_PORT", "47993")), timeout=30)

    def call(method, route, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        t = time.perf_counter()
        conn.request(method, route, body=body, headers=headers)
        reply = conn.getresponse()
        text = reply.read().decode("utf-8", "replace")
        return (time.perf_counter() - t) * 1000, reply.status, text

    call("GET", "/ping")
    starts, firsts, stops = [], [], []
    for i in range(runs):
        mark = f"desktop-bench-{i}-{time.time_ns()}"
        t0 = time.perf_counter()
        ms, status, text = call("POST", "/start", json.dumps([core_path, mark]))
        if status != 200 or text:
            sys.exit(f"start answered {status} {text!r}")
        starts.append(ms)
        while mark not in call("GET", "/logs")[2]:
            if time.perf_counter() - t0 > 30:
                sys.exit("the core's first line did not appear in /logs within 30 s")
        firsts.append((time.perf_counter() - t0) * 1000)
        ms, status, _ = call("POST", "/stop")
        if status != 200:
            sys.exit(f"stop answered {status}")
        stops.append(ms)
    for name, values in (("start reply", starts), ("start to first line", firsts), ("stop reply", stops)):
        print(f"  latency {name}: median {statistics.median(values):.1f} ms "
              f"(range {min(values):.1f}-{max(values):.1f}, {runs} runs)")


if __name__ == "__main__":
    if sys.argv[1] == "sample":
        sample(sys.argv[2], int(sys.argv[3]), [int(p) for p in sys.argv[4:]])
    elif sys.argv[1] == "latency":
        latency(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)
