#!/usr/bin/env python3
"""Three snagpost-inbox instances on one PostgreSQL database behind nginx.

Starts a private PostgreSQL cluster (tests/servers/postgres.sh), three
instances of the service on it and nginx as their load balancer, all on
loopback, then:
  1. the real tool posts one report through nginx;
  2. 2,000 posts from 100 clients: exactly 2,000 more rows, ids unique,
     every body whole, and all three instances took part;
  3. one instance killed with kill -9 half-way through 2,000 more: the other
     two carry on, and nothing acknowledged is lost;
  4. PostgreSQL stopped and started again: 503 with Retry-After in between,
     200 after, without restarting any instance.
Every request is bounded (10 s). Exits 77 (skipped) without PostgreSQL or
nginx; prints "N passed, M failed".
Usage: scale_test.py SNAGPOST_INBOX_BINARY SNAGPOST_BINARY
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "servers"))
import scale  # noqa: E402

passed = 0
failed = 0


def check(condition, what):
    global passed, failed
    if condition:
        passed += 1
        print("ok:", what)
    else:
        failed += 1
        print("FAILED:", what)


def psql(url, sql):
    return scale.psql(url, sql)


def content_of(tag, i):
    return ("%s %d " % (tag, i)) * 30


class Client:
    """One keep-alive connection through nginx; reconnects after errors."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def post(self, doc):
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.conn.request("POST", "/feedback", json.dumps(doc), {"Content-Type": "Application/json"})
            reply = self.conn.getresponse()
            body = reply.read()
            return reply.status, body, reply.getheader("Retry-After")
        except (OSError, http.client.HTTPException):
            self.conn = None
            return 0, b"", None


def load(port, tag, posts, clients, during=None):
    """posts from clients threads; returns {i: id} of the acknowledged and the failures."""
    acked, failures, lock = {}, [], threading.Lock()
    next_post = [0]

    def work():
        client = Client(port)
        while True:
            with lock:
                i = next_post[0]
                next_post[0] += 1
            if i >= posts:
                return
            status, body, _ = client.post({"title": "%s %d" % (tag, i), "content": content_of(tag, i)})
            with lock:
                if status == 200:
                    acked[i] = json.loads(body)["id"]
                else:
                    failures.append((i, status))
            if during is not None and i == posts // 2:
                during()

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return acked, failures


def whole(url, tag, acked):
    rows = dict((int(l.split("|", 1)[0]), l.split("|", 1)[1]) for l in
                psql(url, "SELECT id, title || '|' || content FROM reports WHERE title LIKE '%s %%'" % tag).splitlines())
    return all(rows.get(rid) == "%s %d|%s" % (tag, i, content_of(tag, i)) for i, rid in acked.items()), rows


def main():
    if len(sys.argv) < 3:
        return 2
    inbox_binary, snagpost = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not scale.available():
        if os.environ.get("CI") == "true":
            print("FAILED: PostgreSQL or nginx is not installed, and in CI every part runs")
            return 1
        print("skipped: PostgreSQL or nginx is not installed (scripts/install-deps.sh installs them)")
        return 77
    work = tempfile.mkdtemp(prefix="snagpost-scale-")
    setup = None
    try:
        setup = scale.Scale(inbox_binary, work, 3)
        url, front, instances = setup.url, setup.front, setup.instances
        check(True, "three instances and nginx started")

        # 1. The real tool, through the load balancer.
        tool = subprocess.run([snagpost, "-api=http://127.0.0.1:%d/feedback" % front, "-ftp=",
                               "-title=through nginx", "-account=player1"], capture_output=True, text=True,
                              timeout=60, cwd=work, env=dict(os.environ, SNAGPOST_CONFIG="/dev/null"))
        check('Submit feedback result[{"code":0,"id":' in tool.stdout, "the tool's report was acknowledged")
        check(psql(url, "SELECT count(*) FROM reports WHERE title = 'through nginx'") == "1",
              "the tool's report is stored once")

        # 2. 2,000 posts from 100 clients.
        acked, failures = load(front, "even", 2000, 100)
        ok, rows = whole(url, "even", acked)
        check(len(acked) == 2000 and not failures, "2,000 posts acknowledged (failures: %d)" % len(failures))
        check(len(rows) == 2000 and len(set(acked.values())) == 2000, "exactly 2,000 rows with unique ids")
        check(ok, "every stored body is whole")
        with open(os.path.join(work, "access.log")) as f:
            spread = {}
            for line in f:
                upstream = line.split()[0]
                spread[upstream] = spread.get(upstream, 0) + 1
        check(len([u for u in spread if u.startswith("127.0.0.1:")]) == 3, "all three instances took part: %s" % spread)

        # 3. kill -9 of one instance half-way.
        def kill_one():
            instances[0].send_signal(signal.SIGKILL)

        acked, failures = load(front, "kill", 2000, 100, during=kill_one)
        ok, rows = whole(url, "kill", acked)
        late = [i for i, _ in failures if i > 1500]
        check(instances[0].wait(10) is not None, "one instance was killed")
        check(len(acked) >= 1800 and not late,
              "the other two carried on: %d acknowledged, %d failed, none late" % (len(acked), len(failures)))
        check(ok, "nothing acknowledged was lost, and every body is whole")

        # 4. PostgreSQL stopped, then started again.
        setup.stop_database()
        client = Client(front)
        during = [client.post({"title": "outage %d" % i}) for i in range(5)]
        check(all(s == 503 and retry for s, _, retry in during),
              "503 with Retry-After while the database is down: %s" % [s for s, _, _ in during])
        setup.start_database()
        after = []
        for i in range(20):
            after.append(client.post({"title": "after %d" % i})[0])
            if after[-1] == 200 and len(after) >= 3 and after[-3:] == [200, 200, 200]:
                break
            time.sleep(0.5)
        check(after[-3:] == [200, 200, 200], "200 again once the database is back: %s" % after)
        check(psql(url, "SELECT count(*) FROM reports WHERE title LIKE 'outage %'") == "0",
              "no report acknowledged or stored while it was down")
    finally:
        if setup is not None:
            setup.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
