#!/usr/bin/env python3
"""A 30 MB game log on the staff desk: each action's time, cold and warm.

Makes an archive like a game's (gen_logs.py's lines, a crash with its stack
at the very end, deflated), posts a report naming it and times, over HTTP,
the first open (which builds the entry's line index) and then each action:
open at the end, the first error, a find, the errors-only filter, the
start, the end. The peer is the same service reading the whole log for
every action (--no-log-index), as it did before the index; --peer BINARY
times another build instead (the code before the index and the lane). Then
six whole-log reads at once, on this build without its index and on the
peer, while a group page is timed: the log lane keeps them apart.
Usage: bench/log_actions.py SNAGPOST_INBOX_BINARY [--peer BINARY] [--mb 30]
"""
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "servers"))
import gen_logs  # noqa: E402
from scale import free_port, wait_port  # noqa: E402

TOKEN = "bench-" + os.urandom(6).hex()


def make_archive(path, megabytes):
    rng = random.Random(35)
    text = gen_logs.log_text(rng, megabytes << 20)
    text = text[: text.rfind(b"\n") + 1]
    crash = [b"2026-12-28 23:59:59.000 [FATAL] [T1] unhandled exception 0xC0000005 in nvwgf2umx.dll"]
    crash += [b"2026-12-28 23:59:59.001 [INFO] [T1]   at frame %d: game.exe+0x%06x" % (n, rng.getrandbits(24))
              for n in range(40)]
    crash.append(b"2026-12-28 23:59:59.002 [INFO] [T1] crash handler done")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Logs/game.log", text + b"\r\n".join(crash) + b"\r\n")
    return text.count(b"\n") + len(crash)


def get(base, path):
    req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + TOKEN})
    start = time.perf_counter()
    body = urllib.request.urlopen(req, timeout=120).read().decode()
    return (time.perf_counter() - start) * 1000, body


def start_inbox(binary, work, storage, extra):
    port = free_port()
    env = dict(os.environ, SNAGPOST_INBOX_TOKEN=TOKEN)
    inbox = subprocess.Popen([binary, "--port=%d" % port, "--db=" + os.path.join(work, "inbox.db"),
                              "--storage=" + storage, "--quiet"] + extra, env=env, stdout=subprocess.DEVNULL)
    wait_port(port)
    return inbox, "http://127.0.0.1:%d" % port


def post_report(base):
    doc = {"title": "Crash in match", "playername": "p1", "logurl": "ftp://127.0.0.1/logs/game.zip", "type": "3",
           "content": "it crashed", "gameversion": "2.4.0"}
    req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Accept": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()
    for _ in range(200):
        if json.loads(get(base, "/api/reports")[1])["total"] >= 1:
            return json.loads(get(base, "/api/reports")[1])["reports"][0]["id"]
        time.sleep(0.05)
    raise SystemExit("the report was not stored")


def actions(base, report, lines):
    entry = "/reports/%d/entries/0" % report
    first_ms, page = get(base, entry)
    last = max(int(n) for n in re.findall(r'<tr id="L(\d+)"', page))
    marked = re.search(r'id="first-marked" href="[^"]*from=(\d+)', page)
    out = [("first open (index built)", first_ms, None)]
    steps = [("open at the end", entry), ("first error", entry + "?from=%s" % (marked.group(1) if marked else 1)),
             ("find", entry + "?find=nvwgf2umx"), ("errors only", entry + "?level=error"),
             ("start", entry + "?from=1"), ("end", entry + "?from=%d" % max(1, lines - 1999))]
    for name, path in steps:
        cold = get(base, path)[0]
        warm = statistics.median(get(base, path)[0] for _ in range(5))
        out.append((name, cold, warm))
    return out, last


def group_page_beside_log_reads(base, report):
    """Six whole-log reads at once, and group pages meanwhile: their times."""
    entry = "/reports/%d/entries/0?find=x%%d" % report

    def read(n):
        try:
            get(base, entry % n)
        except urllib.error.HTTPError:
            pass  # past the reply deadline: 503
    readers = [threading.Thread(target=read, args=(n,)) for n in range(6)]
    for r in readers:
        r.start()
    time.sleep(0.5)
    group_ms = [get(base, "/groups")[0] for _ in range(3)]
    for r in readers:
        r.join()
    return group_ms


def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__)
    binary = args[0]
    peer = args[args.index("--peer") + 1] if "--peer" in args else None
    megabytes = int(args[args.index("--mb") + 1]) if "--mb" in args else 30
    work = tempfile.mkdtemp(prefix="log-actions-")
    try:
        storage = os.path.join(work, "store")
        os.makedirs(os.path.join(storage, "logs"))
        lines = make_archive(os.path.join(storage, "logs", "game.zip"), megabytes)
        print("a %d MB log of %d lines, its crash on the last 42" % (megabytes, lines))
        results = {}
        for name, program, extra in [("indexed", binary, []),
                                     ("peer", peer or binary, [] if peer else ["--no-log-index"])]:
            for stale in ("inbox.db", "inbox.db.log-index"):
                path = os.path.join(work, stale)
                shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else None
                if os.path.exists(path):
                    os.remove(path)
            inbox, base = start_inbox(program, work, storage, extra)
            try:
                report = post_report(base)
                results[name], last = actions(base, report, lines)
                print("%s: the end view's last line is %d of %d" % (name, last, lines))
            finally:
                inbox.terminate()
                inbox.wait(10)
        # The lane: the slow reads (no index) of this build and of the peer.
        for name, program, extra in [("this build, no index", binary, ["--no-log-index"]),
                                     ("peer", peer or binary, [] if peer else ["--no-log-index"])]:
            os.remove(os.path.join(work, "inbox.db"))
            inbox, base = start_inbox(program, work, storage, extra)
            try:
                ms = group_page_beside_log_reads(base, post_report(base))
                print("%s: a group page while six whole-log reads run: %s ms" % (name, ", ".join("%.0f" % m for m in ms)))
            finally:
                inbox.terminate()
                inbox.wait(10)
        print("%-26s %12s %12s %12s %8s" % ("action", "indexed cold", "warm", "peer warm", "ratio"))
        for (name, cold, warm), (_, peer_cold, peer_warm) in zip(results["indexed"], results["peer"]):
            peer_ms = peer_warm if peer_warm is not None else peer_cold
            mine = warm if warm is not None else cold
            print("%-26s %10.0f ms %9s %9.0f ms %7.1fx" % (name, cold, "%.0f ms" % warm if warm is not None else "-",
                                                             peer_ms, peer_ms / mine))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
