#!/usr/bin/env python3
"""Load on snagpost-inbox from concurrent clients on loopback.

Builds the benchmark helpers (build-bench/), then, each on a fresh database
with synchronous=FULL:
  1. posts/s and latency for 1 and 100 clients, kept alive and reconnecting,
     each followed by a check that the database holds exactly the
     acknowledged reports with the right contents;
  2. kill -9 of the service in the middle of a 100-client load: every
     acknowledged report must be in the database, whole;
  3. the latency of a normal post while 1,000 connections drip headers;
  4. the service's peak memory (VmHWM) after the attacks of the hardening
     work: 1,000 held connections, 50 reports with 60 KiB titles listed, an
     archive of 20,000 long names and one of 65,000 entries shown;
  5. 100 clients against one SQLite instance, one PostgreSQL instance and
     three PostgreSQL instances behind nginx (tests/servers/scale.py), in
     the same run: posts/s and the 99th-percentile latency of each;
  6. the CSV export of 100,000 reports on each store: seconds, and that
     every report is in it exactly once (target: 5 s).
Every request is bounded (30 s), every phase stops by itself.

With --peer=BINARY (another build of snagpost-inbox, e.g. an older commit's),
only the loads of 1 and 5 run, this build and the peer taking turns for
--rounds rounds (default 3) on fresh databases, and each load's median
posts/s and p99 are printed with the ratio this/peer: on a shared host the
turns see the same neighbours, where figures of separate runs do not.
--cpus=LIST pins the services (inbox, PostgreSQL, nginx) to those cores with
taskset, --client-cpus=LIST the load client; --binary=PATH and
--client=PATH use those builds instead of building build-bench/; --only=sqlite
or --only=postgres keeps the loads of that store.
Usage: bench/inbox_load.py [POSTS] [--peer=BINARY [--rounds=N]] [--cpus=LIST]
                           [--client-cpus=LIST] [--binary=PATH --client=PATH]
(POSTS default 20000)
"""
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "servers"))
import scale  # noqa: E402
BUILD = os.path.join(TOP, "build-bench")


# The cores of the services and of the load client (--cpus, --client-cpus),
# or None for any; what is started meanwhile inherits them.
PIN = {"service": None, "client": None}


class pinned:
    """The bench's own process on the cores of `who` while it starts something."""

    def __init__(self, who):
        self.cores = PIN[who]

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        if self.cores:
            os.sched_setaffinity(0, self.cores)

    def __exit__(self, *_):
        os.sched_setaffinity(0, self.saved)


def cores(text):
    """0-3,8 as {0, 1, 2, 3, 8}, as taskset -c reads it."""
    out = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def build():
    subprocess.run(["cmake", "-S", TOP, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DSNAGPOST_BUILD_TESTS=OFF",
                    "-DSNAGPOST_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count()), "--target", "snagpost-inbox",
                    "inbox_client"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "inbox", "snagpost-inbox"), os.path.join(BUILD, "bench", "inbox_client")


free_port = scale.free_port


class Inbox:
    def __init__(self, binary, work, *flags):
        self.port = free_port()
        self.db = os.path.join(work, "load.db")
        self.token = "bench-staff-token"
        with pinned("service"):
            self.proc = subprocess.Popen([binary, "--port=%d" % self.port, "--db=" + self.db, "--quiet"] + list(flags),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=dict(os.environ, SNAGPOST_INBOX_TOKEN=self.token))
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.025)
        raise RuntimeError("inbox did not start")

    def url(self, path="/feedback"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)


def content_of(i):
    return "".join("report %d " % i for _ in range(20))


def check(db, acked_file):
    """The acknowledged reports are all there, whole; returns (acked, rows, wrong)."""
    acked = {}
    with open(acked_file) as f:
        for line in f:
            i, report_id = line.split()
            acked[int(report_id)] = int(i)
    db = sqlite3.connect(db)
    # A report acknowledged may still wait among the arrivals, when the
    # service was killed before it moved them.
    arrivals = db.execute("SELECT 1 FROM sqlite_master WHERE name = 'arrivals'").fetchone()
    rows = {r[0]: r for r in db.execute("SELECT id, title, content FROM reports" +
                                        (" UNION ALL SELECT id, title, content FROM arrivals" if arrivals else ""))}
    wrong = [rid for rid, i in acked.items()
             if rid not in rows or rows[rid][1] != "load %d" % i or rows[rid][2] != content_of(i)]
    return len(acked), len(rows), len(wrong)


def run_client(client, inbox, posts, clients, mode, acked):
    with pinned("client"):
        out = subprocess.run([client, inbox.url(), str(posts), str(clients), mode, acked], capture_output=True,
                             text=True, timeout=600).stdout.strip()
    return out


def throughput(binary, client, posts):
    print("== throughput (synchronous=FULL, one fresh database each)")
    ok = True
    for clients, mode in [(1, "keepalive"), (1, "close"), (100, "keepalive"), (100, "close")]:
        work = tempfile.mkdtemp(prefix="snagpost-load-")
        inbox = Inbox(binary, work)
        n = posts if clients > 1 else max(1000, posts // 10)
        acked_file = os.path.join(work, "acked")
        try:
            line = run_client(client, inbox, n, clients, mode, acked_file)
        finally:
            inbox.stop()
        acked, rows, wrong = check(inbox.db, acked_file)
        good = acked == n and rows == n and wrong == 0
        ok = ok and good
        print("  %s\n    rows %d, acknowledged %d, wrong or missing %d: %s" % (line, rows, acked, wrong,
                                                                           "ok" if good else "FAILED"))
        shutil.rmtree(work, ignore_errors=True)
    return ok


def kill_under_load(binary, client, posts):
    print("== kill -9 under a 100-client load")
    work = tempfile.mkdtemp(prefix="snagpost-kill-")
    inbox = Inbox(binary, work)
    acked_file = os.path.join(work, "acked")
    with pinned("client"):
        load = subprocess.Popen([client, inbox.url(), str(posts), "100", "close", acked_file],
                                stdout=subprocess.PIPE, text=True)
    time.sleep(1.0)
    inbox.proc.send_signal(signal.SIGKILL)
    inbox.proc.wait(10)
    out = load.communicate(timeout=120)[0].strip()
    acked, rows, wrong = check(inbox.db, acked_file)
    good = acked > 0 and wrong == 0 and rows >= acked
    print("  %s\n    acknowledged before the kill %d, rows %d, acknowledged but missing or wrong %d: %s"
          % (out, acked, rows, wrong, "ok" if good else "FAILED"))
    shutil.rmtree(work, ignore_errors=True)
    return good


def post_seconds(url, body, source="127.0.0.1"):
    """One post from the source address; its seconds."""
    port = int(url.split(":")[2].split("/")[0])
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    conn.request("POST", "/feedback", body.encode(), {"Content-Type": "Application/json"})
    reply = conn.getresponse()
    reply.read()
    conn.close()
    if reply.status != 200:
        raise RuntimeError("post answered %d" % reply.status)
    return time.perf_counter() - start


def stored_zip(names):
    local, central, offset = [], [], 0
    crc = zlib.crc32(b"x")
    for name in names:
        header = struct.pack("<IHHHIIIIHH", 0x04034b50, 20, 0, 0, 0, crc, 1, 1, len(name), 0) + name + b"x"
        local.append(header)
        central.append(struct.pack("<IHHHHIIIIHHHHHII", 0x02014b50, 20, 20, 0, 0, 0, crc, 1, 1, len(name), 0, 0, 0,
                                   0, 0, offset) + name)
        offset += len(header)
    central_bytes = b"".join(central)
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, min(len(names), 0xFFFF), min(len(names), 0xFFFF),
                      len(central_bytes), offset, 0)
    return b"".join(local) + central_bytes + end


def attacks(binary):
    print("== held connections and peak memory under the attacks")
    work = tempfile.mkdtemp(prefix="snagpost-attack-")
    storage = os.path.join(work, "store")
    os.makedirs(storage)
    with open(os.path.join(storage, "long.zip"), "wb") as f:
        f.write(stored_zip([b"n" * 4000 + b"%d" % i for i in range(20000)]))
    with open(os.path.join(storage, "many.zip"), "wb") as f:
        f.write(stored_zip([b"Logs\\f%d.log" % i for i in range(65000)]))
    inbox = Inbox(binary, work, "--storage=" + storage)
    # Every post its own report: the service takes one sent again for the same.
    probes = iter(range(1000))
    def probe():
        return json.dumps({"title": "probe %d" % next(probes), "content": "c"})
    try:
        idle = statistics.median(post_seconds(inbox.url(), probe()) for _ in range(20))
        held = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", inbox.port), 5)
            s.sendall(b"POST /feedback HTTP/1.1\r\nHost: x\r\n")
            held.append(s)
        samples = []
        # The held connections are one address's; over its share of the
        # connections they are answered 503. The post comes from another.
        for _ in range(20):
            samples.append(post_seconds(inbox.url(), probe(), "127.0.0.2"))
            for s in held[:50]:
                try:
                    s.send(b"X")  # drip
                except OSError:
                    pass
        print("  a normal post from another address: median %.1f ms alone, %.1f ms (max %.1f ms) with one address "
              "opening 1,000 connections that drip headers" % (idle * 1000, statistics.median(samples) * 1000,
                                                               max(samples) * 1000))
        for s in held:
            s.close()
        time.sleep(0.2)
        for i in range(50):
            post_seconds(inbox.url(), json.dumps({"title": "T" * (60 * 1024 - 8) + str(i), "content": "c" * (200 * 1024)}))
        for logurl in ["ftp://h/long.zip", "ftp://h/many.zip"]:
            post_seconds(inbox.url(), json.dumps({"title": "zip", "logurl": logurl}))
        sizes = []
        # Ids: 40 probes, then the 50 long reports (41-90), then the two archives.
        for path in ["/", "/api/reports", "/reports/91", "/reports/92", "/reports/60"] * 4:
            staff = urllib.request.Request(inbox.url(path), headers={"Authorization": "Bearer " + inbox.token})
            with urllib.request.urlopen(staff, timeout=30) as reply:
                sizes.append((path, len(reply.read())))
        page = dict(sizes)
        print("  page sizes: list %d B, api list %d B, 20,000-long-name archive %d B, 65,000-entry archive %d B, "
              "a report with a 60 KiB title %d B" % (page["/"], page["/api/reports"], page["/reports/91"],
                                                     page["/reports/92"], page["/reports/60"]))
        peak = inbox.peak_kib() / 1024
        print("  peak memory of the service: %.1f MiB (bound 64 MiB): %s" % (peak, "ok" if peak <= 64 else "OVER"))
        return peak <= 64
    finally:
        inbox.stop()
        shutil.rmtree(work, ignore_errors=True)


class Front:
    """An address to load, in the shape run_client wants."""

    def __init__(self, port):
        self.port = port

    def url(self, path="/feedback"):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def one_backend(binary, client, posts, name, mode="close"):
    """One load of 100 clients on a fresh store: (the client's line, rows, acknowledged, good)."""
    work = tempfile.mkdtemp(prefix="snagpost-backend-")
    os.chmod(work, 0o755)  # the cluster's owner, postgres, must reach its folder
    acked_file = os.path.join(work, "acked")
    try:
        if name == "sqlite":
            inbox = Inbox(binary, work)
            try:
                line = run_client(client, inbox, posts, 100, mode, acked_file)
            finally:
                inbox.stop()
            acked, rows, wrong = check(inbox.db, acked_file)
        else:
            with pinned("service"):
                setup = scale.Scale(binary, os.path.join(work, "scale"), 1 if "x1" in name else 3)
            try:
                front = Front(setup.ports[0] if "x1" in name else setup.front)
                line = run_client(client, front, posts, 100, mode, acked_file)
                acked = sum(1 for _ in open(acked_file))
                rows = int(scale.psql(setup.url, "SELECT count(*) FROM reports"))
                wrong = 0 if acked == rows else abs(acked - rows)
            finally:
                setup.stop()
        return line, rows, acked, acked == posts and rows == posts and wrong == 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def backends(binary, client, posts):
    print("== 100 clients, a new connection each: one SQLite instance, one PostgreSQL, three PostgreSQL behind nginx")
    if not scale.available():
        print("  skipped: PostgreSQL or nginx is not installed")
        return True
    ok = True
    for name in ["sqlite", "postgres x1", "postgres x3 + nginx"]:
        line, rows, acked, good = one_backend(binary, client, posts, name)
        ok = ok and good
        print("  %-20s %s\n    rows %d, acknowledged %d: %s" % (name, line, rows, acked, "ok" if good else "FAILED"))
    return ok


def figures(line):
    """posts/s and p99 (ms) from the client's line."""
    words = line.replace(",", "").split()
    return float(words[words.index("posts/s") - 1]), float(words[words.index("p99") + 1])


def against_peer(binary, peer, client, posts, rounds, only=None):
    """The loads of 100 clients, this build and the peer taking turns; each load's medians and their ratio."""
    loads = [("sqlite", "keepalive"), ("sqlite", "close")]
    if scale.available():
        loads += [("postgres x1", "close"), ("postgres x3 + nginx", "close")]
    if only:
        loads = [load for load in loads if load[0].startswith(only)]
    print("== 100 clients, this build against %s, %d rounds taking turns" % (peer, rounds))
    seen = {(load, who): [] for load in loads for who in ("this", "peer")}
    ok = True
    for r in range(rounds):
        for load in loads:
            # Who goes first changes each round, so neither always follows the other's checkpoint.
            for who in (("this", "peer") if r % 2 == 0 else ("peer", "this")):
                line, rows, acked, good = one_backend(binary if who == "this" else peer, client, posts, *load)
                ok = ok and good
                seen[(load, who)].append(figures(line))
                print("  round %d %-20s %-9s %-4s %s: %s" % (r + 1, load[0], load[1], who, line,
                                                             "ok" if good else "FAILED"), flush=True)
    print("  %-30s %18s %18s %11s" % ("load (medians)", "this: posts/s, p99", "peer: posts/s, p99", "this/peer"))
    for load in loads:
        mine = [statistics.median(v) for v in zip(*seen[(load, "this")])]
        theirs = [statistics.median(v) for v in zip(*seen[(load, "peer")])]
        print("  %-30s %8.0f, %6.1f ms %8.0f, %6.1f ms %11.2f" % (" ".join(load), mine[0], mine[1], theirs[0],
                                                                  theirs[1], mine[0] / theirs[0]))
    return ok


MEMBERS = ["email", "qq", "phone", "gameid", "playerid", "playername", "heroid", "type", "content", "source",
           "logurl", "launcherversion", "gameversion", "gamename", "title", "gamemode"]


def timed_export(url, token, count):
    start = time.perf_counter()
    req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=120) as reply:
        body = reply.read().decode("utf-8-sig")
    seconds = time.perf_counter() - start
    ids = [line.split(",", 1)[0] for line in body.split("\r\n")[1:] if line]
    once = len(ids) == count and len(set(ids)) == count
    return seconds, once


def exports(binary, count=100000):
    print("== the CSV export of %d reports" % count)
    ok = True
    work = tempfile.mkdtemp(prefix="snagpost-export-")
    os.chmod(work, 0o755)
    try:
        inbox = Inbox(binary, work)
        urllib.request.urlopen(inbox.url("/healthz"), timeout=10).read()
        db = sqlite3.connect(inbox.db)
        columns = "received, sender, extra, " + ", ".join(MEMBERS)
        rows = [("2026-12-20T00:00:00Z", "127.0.0.1", "{}") + tuple("title %d" % i if m == "title" else "v" for m in MEMBERS)
                for i in range(count)]
        db.executemany("INSERT INTO reports (%s) VALUES (%s)" % (columns, ", ".join("?" * (3 + len(MEMBERS)))), rows)
        db.commit()
        db.close()
        seconds, once = timed_export(inbox.url("/export.csv"), inbox.token, count)
        inbox.stop()
        good = once and seconds <= 5
        ok = ok and good
        print("  sqlite: %.2f s, each report once: %s (target 5 s): %s" % (seconds, once, "ok" if good else "FAILED"))
        if scale.available():
            setup = scale.Scale(binary, os.path.join(work, "scale"), 1)
            values = "'2026-12-20T00:00:00Z', '127.0.0.1', '{}', " + ", ".join(
                "'title ' || g" if m == "title" else "'v'" for m in MEMBERS)
            scale.psql(setup.url, "INSERT INTO reports (%s) SELECT %s FROM generate_series(1, %d) g" % (columns, values, count))
            seconds, once = timed_export("http://127.0.0.1:%d/export.csv" % setup.ports[0], setup.token, count)
            setup.stop()
            good = once and seconds <= 5
            ok = ok and good
            print("  postgres: %.2f s, each report once: %s (target 5 s): %s" % (seconds, once, "ok" if good else "FAILED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return ok


def main():
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    plain = [a for a in sys.argv[1:] if not a.startswith("--")]
    posts = int(plain[0]) if plain else 20000
    for who, option in (("service", "cpus"), ("client", "client-cpus")):
        if option in options:
            PIN[who] = cores(options[option])
    binary, client = (options["binary"], options["client"]) if "binary" in options else build()
    if "peer" in options:
        ok = against_peer(binary, options["peer"], client, posts, int(options.get("rounds", 3)),
                          options.get("only"))
        print("inbox load against the peer:", "passed" if ok else "FAILED")
        return 0 if ok else 1
    ok = throughput(binary, client, posts)
    ok = kill_under_load(binary, client, posts * 5) and ok
    ok = attacks(binary) and ok
    ok = backends(binary, client, posts) and ok
    ok = exports(binary) and ok
    print("inbox load:", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
