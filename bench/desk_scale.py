#!/usr/bin/env python3
"""The staff desk with 1,000,000 reports, on SQLite and on PostgreSQL.

Seeds each store in the database itself (a month of a studio's reports
takes hours to post; the pages do not care how rows arrived): 1,000,000
reports over 90 days in 5,000 groups of skewed sizes, 50 game versions,
100,000 players, each report's content twenty words of a 5,000-word
vocabulary. Then times each page and search over HTTP, seven times each,
and prints the median and the slowest against its target: a text search
100 ms, a list, groups or overview page 200 ms. Separately it times the
grouping pass itself, placing 20,000 reports posted to a fresh database.
Usage: bench/desk_scale.py [REPORTS]   (default 1000000)
       bench/desk_scale.py grouping    (the grouping pass alone)
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import inbox_load  # noqa: E402
from inbox_load import scale  # noqa: E402

MEMBERS = inbox_load.MEMBERS
START = int(time.time()) - 90 * 86400  # the last 90 days

PAGES = [
    ("list, first page", "/", 200),
    ("list, page 200", "/?page=200", 200),
    ("list, one version", "/?version=1.25", 200),
    ("list, one player", "/?player=player4242", 200),
    ("list, last 7 days", "/?from=%s" % time.strftime("%Y-%m-%d", time.gmtime(time.time() - 6 * 86400)), 200),
    ("search, a word", "/?text=w1234", 100),
    ("search, two words", "/?text=w1234+w77", 100),
    ("search, a phrase", "/?text=%22problem+42%22", 100),
    ("search, a word not another", "/?text=w1234+-w77", 100),
    ("search, a word in every report", "/?text=screen", 100),
    ("search, API", "/api/reports?text=w99", 100),
    ("groups, last seen", "/groups", 200),
    ("groups, by count", "/groups?sort=count", 200),
    ("groups, new in a version", "/groups?new_in=1.25", 200),
    ("groups, API", "/api/groups?sort=count", 200),
    ("one group", "/groups/1", 200),
    ("one report", "/reports/{middle}", 200),
    ("overview", "/overview", 200),
]


def seed_sql(dialect, count):
    """The statements that fill a fresh store with count reports and their groups."""
    pg = dialect == "postgres"
    # A skewed group: the cube of a spread hash puts most reports in few groups.
    h = "((i * 2654435761) % 1000003)"
    g = "CAST(4999 * (%s / 1000003.0) * (%s / 1000003.0) * (%s / 1000003.0) AS INTEGER)" % (h, h, h)
    t = "%d + i * %f" % (START, 90 * 86400.0 / count)
    received = ("to_char(to_timestamp(%s) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')" % t if pg
                else "strftime('%%Y-%%m-%%dT%%H:%%M:%%SZ', %s, 'unixepoch')" % t)
    cat = "||"
    words = (" || ' ' || ").join("'w' || ((i * %d) %% 5000)" % p for p in
                                 [7, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89])
    value = {
        "email": "'player' || ((i * 31) % 100000) || '@example.com'", "qq": "''", "phone": "''",
        "gameid": "CAST(g % 3 AS TEXT)", "playerid": "CAST((i * 31) % 100000 AS TEXT)",
        "playername": "'player' || ((i * 31) % 100000)", "heroid": "''", "type": "CAST(g % 3 + 1 AS TEXT)",
        "content": words, "source": "'launcher'", "logurl": "''", "launcherversion": "'1.0.2'",
        "gameversion": "'1.' || (i * 50 / %d)" % count, "gamename": "'Game ' || (g % 3)",
        "title": "'Problem ' || g || ' on screen'", "gamemode": "'pvp'"}
    select = ", ".join([received, "'127.0.0.1'", "'{}'"] + [value[m] for m in MEMBERS] +
                       ["g + 1", "'bench ' || g", "2"])
    columns = "received, sender, extra, " + ", ".join(MEMBERS) + ", group_id, signature, settled"
    if pg:
        rows = "SELECT i, %s AS g FROM generate_series(1, %d) i" % (g, count)
    else:
        rows = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                "SELECT i, %s AS g FROM n" % (count, g))
    out = ["INSERT INTO reports (%s) SELECT %s FROM (%s) s" % (columns, select, rows)]
    if pg:
        out.append("UPDATE reports SET words = lower(title || ' ' || content)")
    else:
        out.append("INSERT INTO reports_words (rowid, words) SELECT id, lower(title || ' ' || content) FROM reports")
        out.append("INSERT INTO reports_players (rowid, name) SELECT id, lower(playername) FROM reports")
    out += [
        "INSERT INTO report_groups (id, signature, title, game, logline, reports, players, first_seen, last_seen,"
        " first_version) SELECT group_id, MIN(signature), MIN(title), MIN(gamename), '', COUNT(*),"
        " COUNT(DISTINCT playername), MIN(received), MAX(received), MIN(gameversion) FROM reports GROUP BY group_id",
        "INSERT INTO group_days (group_id, day, reports) SELECT group_id, substr(received, 1, 10), COUNT(*)"
        " FROM reports GROUP BY group_id, substr(received, 1, 10)",
        "INSERT INTO group_versions (group_id, version, reports) SELECT group_id, gameversion, COUNT(*)"
        " FROM reports GROUP BY group_id, gameversion",
    ]
    for kind, column in [("version", "gameversion"), ("type", "type"), ("game", "gamename")]:
        out.append("INSERT INTO day_counts (day, kind, value, reports) SELECT substr(received, 1, 10), '%s', %s,"
                   " COUNT(*) FROM reports GROUP BY substr(received, 1, 10), %s" % (kind, column, column))
    if pg:
        # As autovacuum leaves a table that has settled: counts read the index alone.
        out += ["SELECT setval('report_groups_id_seq', (SELECT MAX(id) FROM report_groups))", "VACUUM ANALYZE"]
    else:
        out += ["ANALYZE"]
    return out


def timed(url, token, runs=7):
    times = []
    for _ in range(runs):
        req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
        start = time.perf_counter()
        with urllib.request.urlopen(req, timeout=60) as reply:
            reply.read()
            status = reply.status
        times.append((time.perf_counter() - start) * 1000)
        if status != 200:
            raise RuntimeError("%s answered %d" % (url, status))
    return statistics.median(times), max(times)


def measure(name, base, token, count):
    print("  %-32s %9s %9s %8s" % (name, "median", "slowest", "target"))
    ok = True
    for label, path, target in PAGES:
        median, slowest = timed(base + path.replace("{middle}", str(count // 2)), token)
        good = median <= target
        ok = ok and good
        print("  %-32s %7.1f ms %7.1f ms %5d ms %s" % (label, median, slowest, target, "ok" if good else "SLOW"))
    return ok


def grouping_pass(binary, reports=20000):
    """Reports a second the grouping pass places: reports stored while the
    service was down (500 titles, each player once) wait for it at start."""
    values = ("'2026-12-20T00:00:00Z', '127.0.0.1', '{}', " +
              ", ".join("'Problem ' || (i % 500) || ' on screen'" if m == "title" else
                        "'player' || i" if m == "playername" else "''" for m in MEMBERS))
    columns = "received, sender, extra, " + ", ".join(MEMBERS)
    work = tempfile.mkdtemp(prefix="snagpost-grouping-")
    os.chmod(work, 0o755)
    try:
        inbox = inbox_load.Inbox(binary, work)
        urllib.request.urlopen(inbox.url("/healthz"), timeout=10).read()
        inbox.stop()
        db = sqlite3.connect(inbox.db)
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                   "INSERT INTO reports (%s) SELECT %s FROM n" % (reports, columns, values))
        db.commit()
        start = time.perf_counter()
        inbox = inbox_load.Inbox(binary, work)
        while db.execute("SELECT COUNT(*) FROM reports WHERE settled = 0").fetchone()[0] > 0:
            time.sleep(0.02)
        seconds = time.perf_counter() - start
        inbox.stop()
        print("  sqlite: %d reports placed in %.1f s (%.0f a second)" % (reports, seconds, reports / seconds))
        if scale.available():
            setup = scale.Scale(binary, os.path.join(work, "scale"), 1)
            # The instance made the schema; it stops, and the database stays up.
            for p in setup.instances:
                p.terminate()
                p.wait(10)
            subprocess.run(["psql", setup.url, "-q", "-c", "INSERT INTO reports (%s) SELECT %s FROM generate_series(1, %d) i"
                            % (columns, values, reports)], check=True, timeout=600, stdout=subprocess.DEVNULL)
            start = time.perf_counter()
            proc = subprocess.Popen([binary, "--port=%d" % inbox_load.free_port(), "--db=" + setup.url, "--quiet"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, SNAGPOST_INBOX_TOKEN=setup.token))
            while scale.psql(setup.url, "SELECT COUNT(*) FROM reports WHERE settled = 0") != "0":
                time.sleep(0.05)
            seconds = time.perf_counter() - start
            proc.terminate()
            proc.wait(10)
            setup.stop()
            print("  postgres: %d reports placed in %.1f s (%.0f a second)" % (reports, seconds, reports / seconds))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_sql(dialect, target, statements):
    start = time.perf_counter()
    if dialect == "sqlite":
        db = sqlite3.connect(target)
        for s in statements:
            db.execute(s)
        db.commit()
        db.close()
    else:
        for s in statements:
            subprocess.run(["psql", target, "-q", "-v", "ON_ERROR_STOP=1", "-c", s], check=True, timeout=3600,
                           stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def on_both_stores(binary, prefix, seed, measure_store, count):
    """Seeds a fresh SQLite store and a PostgreSQL one with seed(dialect)'s
    statements and measures each (measure_store(name, base, token), true
    when within its targets); true when both were."""
    ok = True
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    try:
        inbox = inbox_load.Inbox(binary, work)
        urllib.request.urlopen(inbox.url("/healthz"), timeout=10).read()
        inbox.stop()
        seconds = run_sql("sqlite", inbox.db, seed("sqlite"))
        print("== sqlite: %d reports seeded in %.0f s, %.0f MiB" % (count, seconds, os.path.getsize(inbox.db) / 2**20))
        inbox = inbox_load.Inbox(binary, work)
        try:
            ok = measure_store("sqlite", inbox.url(""), inbox.token) and ok
        finally:
            inbox.stop()
        if scale.available():
            setup = scale.Scale(binary, os.path.join(work, "scale"), 1)
            try:
                seconds = run_sql("postgres", setup.url, seed("postgres"))
                print("== postgres: %d reports seeded in %.0f s" % (count, seconds))
                ok = measure_store("postgres", "http://127.0.0.1:%d" % setup.ports[0], setup.token) and ok
            finally:
                setup.stop()
        else:
            print("== postgres: not installed (scripts/install-deps.sh installs it)")
            ok = False
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return ok


def main():
    binary, _ = inbox_load.build()
    print("== grouping pass")
    grouping_pass(binary)
    if sys.argv[1:] == ["grouping"]:
        return 0
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    ok = on_both_stores(binary, "snagpost-desk-", lambda dialect: seed_sql(dialect, count),
                        lambda name, base, token: measure(name, base, token, count), count)
    print("desk at scale:", "passed" if ok else "SLOW")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
