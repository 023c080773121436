#!/usr/bin/env python3
"""An upgrade from schema 3 (before groups and search) at 1,000,000 reports,
on SQLite and on PostgreSQL, while reports arrive.

Seeds each store in the database itself with the schema-3 tables (made by
the migrations to 3, see bench/upgrade_seed.cpp) and COUNT reports, then
starts the service on it and posts from 8 kept-alive clients, round after
round, until the service says the schema's later work (the words and the
reports' indexes) is done. Prints the step's time (the service is not
serving meanwhile), the later work's time, the posts accepted during it and
their 99th-percentile latency, and checks that every acknowledged report is
in the database, that the later work left nothing behind and that an old
report is found by its words. Then times a start with --regroup.
Usage: bench/inbox_upgrade.py [COUNT]   (default 1000000)
"""
import contextlib
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import inbox_load  # noqa: E402
from desk_scale import run_sql  # noqa: E402
from inbox_load import scale  # noqa: E402

MEMBERS = inbox_load.MEMBERS
TOKEN = "bench-staff-token"
CLIENTS = 8
ROUND = 2000  # posts a round of the load client


def build():
    binary, client = inbox_load.build()
    subprocess.run(["cmake", "--build", inbox_load.BUILD, "-j", "5", "--target", "upgrade_seed"], check=True,
                   stdout=subprocess.DEVNULL)
    return binary, client, os.path.join(inbox_load.BUILD, "bench", "upgrade_seed")


def seed_sql(seeder, dialect, count):
    """Schema 3 and count reports: report i's content holds the word old<i>."""
    pg = dialect == "postgres"
    out = subprocess.run([seeder, dialect], check=True, capture_output=True, text=True).stdout.splitlines()
    value = {m: "''" for m in MEMBERS}
    value.update({"title": "'Problem ' || (i % 5000) || ' on screen'", "content": "'seen old' || i || ' at start'",
                  "playername": "'player' || ((i * 31) % 100000)", "gameversion": "'1.' || (i % 50)",
                  "type": "CAST(i % 3 + 1 AS TEXT)", "gamename": "'Game ' || (i % 3)"})
    columns = "received, sender, extra, " + ", ".join(MEMBERS) + ", digest, base_digest"
    select = ", ".join(["'2026-11-01T00:00:00Z'", "'127.0.0.1'", "'{}'"] + [value[m] for m in MEMBERS] +
                       ["'d' || i", "'b' || i"])
    rows = ("SELECT i FROM generate_series(1, %d) i" % count if pg else
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) SELECT i FROM n" % count)
    out.append("INSERT INTO reports (%s) SELECT %s FROM (%s) s" % (columns, select, rows))
    if pg:
        out += ["CREATE TABLE inbox_schema (version integer NOT NULL)", "INSERT INTO inbox_schema VALUES (3)",
                "VACUUM ANALYZE"]
    else:
        out = ["PRAGMA journal_mode=WAL"] + out + ["PRAGMA user_version = 3", "ANALYZE"]
    return out


def query(dialect, target, sql):
    if dialect == "sqlite":
        db = sqlite3.connect(target, timeout=30)
        try:
            return str(db.execute(sql).fetchone()[0])
        finally:
            db.close()
    return scale.psql(target, sql)


def start(binary, database, log, *flags):
    port = inbox_load.free_port()
    proc = subprocess.Popen([binary, "--port=%d" % port, "--db=" + database, "--quiet"] + list(flags),
                            stdout=subprocess.DEVNULL, stderr=open(log, "w"), env=dict(os.environ, SNAGPOST_INBOX_TOKEN=TOKEN))
    return proc, port


def wait_serving(proc, port, seconds=600):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the service ended with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("the service did not start")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0.0


def upgrade(binary, client, dialect, database, work, count):
    log = os.path.join(work, "inbox-%s.log" % dialect)
    began = time.perf_counter()
    proc, port = start(binary, database, log)
    try:
        wait_serving(proc, port)
        serving = time.perf_counter() - began
        text = open(log).read()
        step = re.search(r"schema was changed from version 3 to \d+ in (\d+) ms", text)
        latencies = os.path.join(work, "latencies-%s" % dialect)
        acked = 0
        rounds = 0
        # Each round posts reports of its own: none is one posted before.
        while "later work is done" not in open(log).read():
            if proc.poll() is not None:
                raise RuntimeError("the service ended: " + open(log).read()[-2000:])
            acked_file = os.path.join(work, "acked-%s-%d" % (dialect, rounds))
            subprocess.run([client, "http://127.0.0.1:%d/feedback" % port, str(ROUND), str(CLIENTS), "keepalive",
                            acked_file, latencies, str(rounds * ROUND)], check=True, capture_output=True, timeout=3600)
            with open(acked_file) as f:
                acked += sum(1 for _ in f)
            rounds += 1
        text = open(log).read()
        later = re.search(r"later work is done \((\d+) ms\)", text)
        times = [float(line) for line in open(latencies)] if os.path.exists(latencies) else []
        ids = set()
        for r in range(rounds):
            with open(os.path.join(work, "acked-%s-%d" % (dialect, r))) as f:
                ids.update(line.split()[1] for line in f)
        rows = int(query(dialect, database, "SELECT COUNT(*) FROM reports"))
        # On SQLite a report acknowledged may still wait among the arrivals.
        if dialect == "sqlite" and query(dialect, database, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'arrivals'") != "0":
            rows += int(query(dialect, database, "SELECT COUNT(*) FROM arrivals"))
        left = query(dialect, database, "SELECT COUNT(*) FROM inbox_upgrade")
        req = urllib.request.Request("http://127.0.0.1:%d/api/reports?text=old%d" % (port, count // 2),
                                     headers={"Authorization": "Bearer " + TOKEN})
        found = '"total":1' in urllib.request.urlopen(req, timeout=60).read().decode()
    finally:
        stop(proc)
    posts = len(times)
    good = rows == count + len(ids) and acked == posts and left == "0" and found
    print("  step %s ms (serving %.1f s after start); later work %.1f s; %d posts accepted during it of %d sent, "
          "p50 %.1f ms, p99 %.1f ms, max %.0f ms" %
          (step.group(1) if step else "?", serving, int(later.group(1)) / 1000.0 if later else -1, acked, posts,
           percentile(times, 0.5), percentile(times, 0.99), max(times) if times else 0))
    print("  rows %d (= %d + the %d distinct acknowledged: %s), later work left %s, an old report found by its word: %s" %
          (rows, count, len(ids), rows == count + len(ids), left, found))
    # A regrouping of every report at start, in batches, once every report is placed.
    if dialect == "sqlite":
        run_sql(dialect, database, ["UPDATE reports SET settled = 2"])
    else:
        subprocess.run(["psql", database, "-q", "-c", "UPDATE reports SET settled = 2", "-c", "VACUUM ANALYZE reports"],
                       check=True, timeout=3600, stdout=subprocess.DEVNULL)
    began = time.perf_counter()
    proc, port = start(binary, database, log + ".regroup", "--regroup")
    try:
        wait_serving(proc, port)
        serving = time.perf_counter() - began
        while "grouped anew" not in open(log + ".regroup").read() and proc.poll() is None:
            time.sleep(0.05)
        print("  --regroup: serving %.1f s after start, every report marked after %.1f s" %
              (serving, time.perf_counter() - began))
    finally:
        stop(proc)
    return good


@contextlib.contextmanager
def postgres(work):
    """A database in a private PostgreSQL cluster for the run, or None when it is not installed."""
    if not scale.available():
        yield None
        return
    script = os.path.join(inbox_load.TOP, "tests", "servers", "postgres.sh")
    where = os.path.join(work, "pg")
    cluster = subprocess.run(["bash", script, "start", where], check=True, capture_output=True, text=True).stdout.strip()
    try:
        scale.psql(cluster, "CREATE DATABASE upgrade")
        yield cluster.rsplit("/", 1)[0] + "/upgrade"
    finally:
        subprocess.run(["bash", script, "stop", where])


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    binary, client, seeder = build()
    with tempfile.TemporaryDirectory(prefix="snagpost-upgrade-") as work:
        os.chmod(work, 0o755)
        db = os.path.join(work, "upgrade.db")
        seconds = run_sql("sqlite", db, seed_sql(seeder, "sqlite", count))
        print("== sqlite: %d schema-3 reports seeded in %.0f s, %.0f MiB" % (count, seconds, os.path.getsize(db) / 2**20))
        ok = upgrade(binary, client, "sqlite", db, work, count)
        with postgres(work) as url:
            if url is None:
                print("== postgres: not installed (scripts/install-deps.sh installs it)")
                ok = False
            else:
                seconds = run_sql("postgres", url, seed_sql(seeder, "postgres", count))
                print("== postgres: %d schema-3 reports seeded in %.0f s" % (count, seconds))
                ok = upgrade(binary, client, "postgres", url, work, count) and ok
    print("upgrade at scale:", "passed" if ok else "FAILED")
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
