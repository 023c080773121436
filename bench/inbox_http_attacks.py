#!/usr/bin/env python3
"""The HTTP edge's attacks at full size against snagpost-inbox on loopback,
with the service's peak memory (VmHWM) after each:
  1. 256 connections from one address, each a chunk extension ("5;ext=")
     offered up to 1.4 GiB in all: how much the service took before its 400;
  2. 20,000 requests with 8 KB made-up methods: the size of /metrics and the
     time to build it, and the resident memory after;
  3. a post's latency while /metrics is asked for in a loop.
Every socket is bounded in time; the run stops by itself.
Usage: bench/inbox_http_attacks.py PATH/TO/snagpost-inbox
"""
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

DOC = (b'{"email":"a@b.c","qq":"1","phone":"2","gameid":"7","playerid":"1","playername":"p","heroid":"3",'
       b'"type":"2","content":"x","source":"launcher","logurl":"","launcherversion":"1","gameversion":"1",'
       b'"gamename":"Demo","title":"Crash","gamemode":"pvp"}')


def vm(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1)) // 1024


def start(binary, workdir):
    out = open(os.path.join(workdir, "out"), "w+")
    proc = subprocess.Popen([binary, "--port=0", "--db=" + os.path.join(workdir, "r.db"), "--open-metrics",
                             "--quiet", "--max-connections-per-client=300"], stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, SNAGPOST_INBOX_TOKEN="bench-token"))
    for _ in range(500):
        out.seek(0)
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", out.read())
        if m:
            return proc, int(m.group(1))
        time.sleep(0.01)
    raise SystemExit("the service did not start")


def endless_extensions(port, connections, total):
    head = (b"POST /feedback HTTP/1.1\r\nHost: inbox\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n5;ext=")
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        s.send(head)
        socks.append(s)
    filler = b"a" * 65536
    per = total // connections
    sent = {s: 0 for s in socks}
    answers = {}
    until = time.time() + 60
    while len(answers) < len(socks) and time.time() < until:
        live = [s for s in socks if s not in answers]
        readable, writable, _ = select.select(live, [s for s in live if sent[s] < per], [], 0.2)
        for s in readable:
            try:
                answers[s] = s.recv(200)
            except OSError:
                answers[s] = b""
        for s in writable:
            if s in answers:
                continue
            try:
                sent[s] += s.send(filler)
            except (BlockingIOError, OSError):
                pass
    for s in socks:
        s.close()
    statuses = {}
    for a in answers.values():
        status = a[9:12].decode() or "none"
        statuses[status] = statuses.get(status, 0) + 1
    return statuses, sum(sent.values())


def post(port):
    t = time.time()
    r = urllib.request.urlopen(urllib.request.Request(
        "http://127.0.0.1:%d/feedback" % port, data=DOC, headers={"Content-Type": "application/json"}), timeout=30)
    r.read()
    return time.time() - t


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as workdir:
        proc, port = start(binary, workdir)
        try:
            print("at start: %d MiB resident" % vm(proc.pid, "VmRSS"))
            t = time.time()
            # Past the body budget's share (a chunked body holds --max-body of
            # it) a connection is 503 before its body is read.
            statuses, sent = endless_extensions(port, 256, 1400 << 20)
            print("256 endless chunk extensions: answered %s in %.1f s, %d MiB sent before; peak %d MiB"
                  % (statuses, time.time() - t, sent >> 20, vm(proc.pid, "VmHWM")))
            method = b"M" * 8192
            t = time.time()
            for i in range(20000):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(method + b"%d /x%d HTTP/1.1\r\nHost: inbox\r\nConnection: close\r\n\r\n" % (i, i))
                while s.recv(4096):
                    pass
                s.close()
            took = time.time() - t
            t = time.time()
            size = len(urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30).read())
            print("20,000 made-up 8 KB methods in %.1f s: /metrics %d bytes in %.3f s; %d MiB resident, peak %d MiB"
                  % (took, size, time.time() - t, vm(proc.pid, "VmRSS"), vm(proc.pid, "VmHWM")))
            stop = threading.Event()

            def scrape():
                while not stop.is_set():
                    urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30).read()

            scrapers = [threading.Thread(target=scrape) for _ in range(4)]
            for s in scrapers:
                s.start()
            worst = max(post(port) for _ in range(200))
            stop.set()
            for s in scrapers:
                s.join()
            print("200 posts while /metrics is scraped by 4 clients: slowest %.3f s" % worst)
        finally:
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()
