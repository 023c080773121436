#!/usr/bin/env python3
"""Load on snagpost-inbox from many concurrent clients on loopback.

Starts the service on a fresh database, sends POSTS reports from CLIENTS
threads (each report with its own title and content), then checks that the
database holds exactly POSTS rows with the right contents. Prints posts per
second. Bounded: every request has a 30 s limit.
Usage: bench/inbox_load.py SNAGPOST_INBOX_BINARY [POSTS] [CLIENTS]
"""
import http.client
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def main():
    binary = sys.argv[1]
    posts = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    work = tempfile.mkdtemp(prefix="snagpost-load-")
    db = os.path.join(work, "load.db")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    inbox = subprocess.Popen([binary, "--port=%d" % port, "--db=" + db], stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        failures = []
        lock = threading.Lock()

        def client(c):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for i in range(c, posts, clients):
                doc = {"title": "load %d" % i, "content": "report %d " % i * 20, "playername": "p%d" % c}
                try:
                    conn.request("POST", "/feedback", json.dumps(doc),
                                 {"Content-Type": "Application/json", "Accept": "Application/json"})
                    reply = conn.getresponse()
                    reply.read()
                    ok = reply.status == 200
                except OSError as e:
                    ok = False
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                if not ok:
                    with lock:
                        failures.append(i)

        start = time.time()
        threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.time() - start
    finally:
        inbox.terminate()
        inbox.wait(10)
    rows = sqlite3.connect(db).execute("SELECT title, content, playername FROM reports").fetchall()
    shutil.rmtree(work, ignore_errors=True)
    wrong = [r for r in rows if r[1] != "report %s " % r[0][5:] * 20]
    titles = {r[0] for r in rows}
    print("%d posts from %d clients in %.2f s: %.0f posts/s" % (posts, clients, elapsed, posts / elapsed))
    print("rows stored: %d (expected %d), distinct: %d, wrong contents: %d, failed posts: %d"
          % (len(rows), posts, len(titles), len(wrong), len(failures)))
    ok = len(rows) == posts and len(titles) == posts and not wrong and not failures
    print("count check:", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
