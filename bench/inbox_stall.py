#!/usr/bin/env python3
"""snagpost-inbox's memory while its PostgreSQL stalls under big posts.

A private cluster (tests/servers/postgres.sh) has every process paused with
SIGSTOP (the kernel keeps the connections up, so nothing but the service's
own bounds can help) while CLIENTS clients post 670 KB reports for SECONDS,
each posting a new one after every answer, the 503 at the reply deadline
included. Prints the service's VmRSS each ten seconds and its VmHWM, the
answers, and, once the cluster is resumed, how many reports were stored
though their client was told 503 (at most a transaction's worth, a quarter
of the body budget, may be: those it took in before their deadline).
The service's settings are its defaults (--body-budget 64 MiB,
--reply-timeout 5).
Usage: bench/inbox_stall.py [SNAGPOST_INBOX] [SECONDS] [CLIENTS]
  (default build/inbox/snagpost-inbox, 60, 64)
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "inbox", "snagpost-inbox")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 64
TOKEN = "bench-staff-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cluster_pids(data):
    with open(os.path.join(data, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        pids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return pids


def post(port, body, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/feedback", body, {"Content-Type": "application/json"})
        return conn.getresponse().status
    except (OSError, http.client.HTTPException):
        return 0
    finally:
        conn.close()


def report(title, big):
    doc = {"title": title, "type": "2", "content": "c" * (250 * 1024) if big else "c"}
    if big:
        for member in ("qq", "phone", "email", "playername", "gamename", "gameversion", "source"):
            doc[member] = "m" * (60 * 1024)
    return json.dumps(doc)


def main():
    work = tempfile.mkdtemp(prefix="inbox-stall-")
    os.chmod(work, 0o755)  # the cluster runs as postgres
    pg = os.path.join(work, "pg")
    url = subprocess.run(["bash", os.path.join(TOP, "tests/servers/postgres.sh"), "start", pg], check=True,
                         capture_output=True, text=True).stdout.strip().splitlines()[-1]
    port = free_port()
    inbox = subprocess.Popen([BINARY, f"--port={port}", f"--db={url}", "--quiet"],
                             env=dict(os.environ, SNAGPOST_INBOX_TOKEN=TOKEN), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(work, "inbox.err"), "w"))
    paused = []
    try:
        for _ in range(500):
            if post(port, report("before", False), 2) == 200:
                break
            time.sleep(0.02)
        rss_before = status_kib(inbox.pid, "VmRSS")
        paused = cluster_pids(os.path.join(pg, "data"))
        for pid in paused:
            os.kill(pid, signal.SIGSTOP)
        answers = {}
        lock = threading.Lock()
        until = time.monotonic() + SECONDS

        def client(c):
            n = 0
            while time.monotonic() < until:
                status = post(port, report(f"client {c} post {n}", True))
                with lock:
                    answers[status] = answers.get(status, 0) + 1
                if status == 503:
                    time.sleep(0.02)
                n += 1

        threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        start = time.monotonic()
        while any(t.is_alive() for t in threads):
            time.sleep(10 - (time.monotonic() - start) % 10)
            print(f"{time.monotonic() - start:5.0f} s  VmRSS {status_kib(inbox.pid, 'VmRSS') / 1024:7.1f} MiB",
                  flush=True)
        for t in threads:
            t.join()
        peak = status_kib(inbox.pid, "VmHWM")
        for pid in paused:
            os.kill(pid, signal.SIGCONT)
        paused = []
        resumed = time.monotonic()
        while post(port, report("after", False), 5) != 200 and time.monotonic() - resumed < 30:
            time.sleep(0.1)
        count, last = -1, None
        while time.monotonic() - resumed < 60:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/api/reports?limit=1", headers={"Authorization": "Bearer " + TOKEN})
            doc = json.loads(conn.getresponse().read())
            conn.close()
            count = doc.get("total", count)
            if count == last:
                break
            last = count
            time.sleep(2)
        ok = answers.get(200, 0)
        print(f"{CLIENTS} clients, {SECONDS:.0f} s paused, 670 KB each: answers {dict(sorted(answers.items()))}")
        print(f"VmRSS before {rss_before / 1024:.1f} MiB, VmHWM {peak / 1024:.1f} MiB (bound 256 MiB)")
        print(f"reports stored {count}: 2 outside the stall, {ok} answered 200, "
              f"{count - ok - 2} answered 503 but taken into a transaction before their deadline")
    finally:
        for pid in paused:
            os.kill(pid, signal.SIGCONT)
        inbox.send_signal(signal.SIGTERM)
        inbox.wait(10)
        subprocess.run(["bash", os.path.join(TOP, "tests/servers/postgres.sh"), "stop", pg], check=False)
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
