#!/usr/bin/env python3
"""What the retention's purge costs the posts that arrive meanwhile.

REPORTS reports are posted to a SQLite inbox (with their archives in the
storage folder), all but the last hundred set back to 2020, and the service
started again with --retain-days=30: while its background pass purges them
(200 a transaction, archives first), one client posts a report after each
answer. Prints how long the purge took, reports purged a second, and the
posts' latency (median, 99th percentile, largest) before and during it, the
ratio of the two being the purge's cost to a player.
Usage: bench/inbox_retention.py [SNAGPOST_INBOX] [REPORTS]
  (default build/inbox/snagpost-inbox, 20000)
"""
import http.client
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "inbox", "snagpost-inbox")
REPORTS = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
TOKEN = "bench:bench-staff-token:admin"


def start(flags, work):
    out = open(os.path.join(work, "out"), "a")
    p = subprocess.Popen([BINARY, "--port=0", "--quiet"] + flags, stdout=subprocess.PIPE, stderr=out, text=True,
                         env=dict(os.environ, SNAGPOST_INBOX_TOKEN=TOKEN))
    port = int(re.search(r"127\.0\.0\.1:(\d+)/", p.stdout.readline()).group(1))
    return p, port


def post(port, i, conn=None):
    doc = {"title": "crash %d" % i, "content": "lost the raid", "playername": "p%d" % i, "email": "p%d@x.example" % i,
           "logurl": "ftp://h/%d.zip" % i, "gamename": "Demo"}
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    began = time.monotonic()
    c.request("POST", "/feedback", json.dumps(doc), {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    return time.monotonic() - began, r.status


def total(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/reports?per_page=1", headers={"Authorization": "Bearer bench-staff-token"})
    return json.loads(c.getresponse().read())["total"]


def figures(latencies):
    s = sorted(latencies)
    return "median %.1f ms, p99 %.1f ms, max %.1f ms (%d posts)" % (
        1000 * s[len(s) // 2], 1000 * s[int(len(s) * 0.99)], 1000 * s[-1], len(s))


def main():
    work = tempfile.mkdtemp(prefix="snagpost-retention-")
    db, storage = os.path.join(work, "r.db"), os.path.join(work, "store")
    os.makedirs(storage)
    for i in range(REPORTS):
        with open(os.path.join(storage, "%d.zip" % i), "wb") as f:
            f.write(b"PK\x05\x06" + b"\0" * 18)
    p, port = start(["--db=" + db, "--storage=" + storage], work)
    threads = []
    for t in range(8):
        def load(t=t):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for i in range(t, REPORTS, 8):
                post(port, i, c)
        threads.append(threading.Thread(target=load))
        threads[-1].start()
    for t in threads:
        t.join()
    before = [post(port, REPORTS + i)[0] for i in range(500)]
    p.terminate()
    p.wait()
    with sqlite3.connect(db) as s:
        s.execute("UPDATE reports SET received = '2020-01-01T00:00:00Z' WHERE id <= ?", (REPORTS - 100,))
    p, port = start(["--db=" + db, "--storage=" + storage, "--retain-days=30", "--retain-check=1"], work)
    began = time.monotonic()
    during = []
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    i = 0
    while True:
        during.append(post(port, 10 * REPORTS + i, c)[0])
        i += 1
        if i % 50 == 0 and total(port) <= 100 + 500 + i:
            break
    took = time.monotonic() - began
    p.terminate()
    p.wait()
    left = len(os.listdir(storage))
    print("purged %d reports and their archives in %.1f s (%.0f a second); %d archives left" % (
        REPORTS - 100, took, (REPORTS - 100) / took, left))
    print("posts before the purge: " + figures(before))
    print("posts during the purge: " + figures(during))
    print("ratio of p99 during / before: %.2f" % (sorted(during)[int(len(during) * 0.99)] /
                                                  sorted(before)[int(len(before) * 0.99)]))


if __name__ == "__main__":
    main()
