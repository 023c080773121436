#!/usr/bin/env python3
"""The inbox as staff use it, in a real headless Chromium driven through
chromedriver, with hostile values in every field.

Starts snagpost-inbox (on a SQLite file, or with --postgres on a fresh
database of the test run's PostgreSQL cluster) with a storage folder holding
one archive, posts reports the way the tool does, then in the browser:
searches the list, opens a report and a log of its archive, follows the
link to the first marked line, uses the find box, opens a dump's hex view,
changes the report's state and finds it by that state, exports the search
as CSV and reads the file, and reads the overview chart's bars. No script of
a report's values ever runs. With SNAGPOST_SCREENSHOTS set, screenshots of
the report, a log and the overview go to that folder.
Exits 77 (skipped) when Chromium or its driver is not installed, and fails
instead in CI (CI=true), where every part must run.
Usage: browser_test.py SNAGPOST_INBOX_BINARY [--postgres]
"""
import base64
import csv
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "servers"))
from scale import free_port, wait_port  # noqa: E402


# Markup that would run if a value were not escaped (no "error" in it, so
# a log line holding it is not marked).
HOSTILE = "<script>alert(1)</script>\"'><svg onload=alert(2)>"


class WebDriver:
    def __init__(self, port, downloads):
        self.base = "http://127.0.0.1:%d" % port
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp()]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        prefs = {"download.default_directory": downloads, "download.prompt_for_download": False}
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"binary": CHROMIUM, "args": args,
                                                                          "prefs": prefs}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.s("POST", "/window/rect", {"width": 1280, "height": 1000})

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as reply:
            return json.loads(reply.read())["value"]

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def find(self, css):
        element = self.s("POST", "/element", {"using": "css selector", "value": css})
        return list(element.values())[0]

    def find_all(self, css):
        return [list(e.values())[0] for e in self.s("POST", "/elements", {"using": "css selector", "value": css})]

    def text(self, element):
        return self.s("GET", "/element/%s/text" % element)

    def click(self, element):
        self.s("POST", "/element/%s/click" % element, {})

    def script(self, code):
        return self.s("POST", "/execute/sync", {"script": code, "args": []})

    def follow(self, element):
        """Clicks something that loads a new page, and waits until it has:
        an element of the old page may otherwise be found and go stale."""
        self.script("window.__snagpost_old_page = true;")
        self.click(element)
        for _ in range(200):
            if self.script("return !window.__snagpost_old_page && document.readyState === 'complete';"):
                return
            time.sleep(0.05)
        raise AssertionError("the page did not load")

    def type(self, element, text):
        self.s("POST", "/element/%s/value" % element, {"text": text})

    def attribute(self, element, name):
        return self.s("GET", "/element/%s/attribute/%s" % (element, name))

    def url(self):
        return self.s("GET", "/url")

    def select(self, css, value):
        for option in self.find_all(css + " option"):
            if self.attribute(option, "value") == value:
                self.click(option)

    def no_alert(self):
        try:
            self.s("GET", "/alert/text")
            return False
        except urllib.error.HTTPError:
            return True

    def screenshot(self, name):
        folder = os.environ.get("SNAGPOST_SCREENSHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name + ".png"), "wb") as f:
                f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def quit(self):
        self.s("DELETE", "")


# A page of another origin: serves argv[2] as HTML on port argv[1].
ATTACKER = """
import http.server, sys
page = sys.argv[2].encode()
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Page).serve_forever()
"""

PASSED, FAILED = [0], [0]


def check(condition, what):
    if condition:
        PASSED[0] += 1
        print("ok:", what)
    else:
        FAILED[0] += 1
        print("FAILED:", what)


def skip(reason):
    if os.environ.get("CI") == "true":
        print("FAILED: cannot run in CI:", reason)
        return 1
    print("skipped:", reason)
    return 77


def walk_database(work, name):
    """A walk's --db: a SQLite file in work, or with --postgres a database
    of that name made in the test run's cluster; None without a cluster."""
    if "--postgres" not in sys.argv:
        return os.path.join(work, "r.db")
    cluster = os.environ.get("SNAGPOST_TEST_POSTGRES", "")
    if not cluster:
        return None
    subprocess.run(["psql", cluster, "-c", "CREATE DATABASE " + name], check=True, capture_output=True)
    return cluster.rsplit("/", 1)[0] + "/" + name


def start_walk(argv, env):
    """Starts the inbox (argv, with --port=0) and chromedriver on a free
    port: (inbox, driver, the driver's port)."""
    inbox = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=env)
    driver_port = free_port()
    driver = subprocess.Popen([DRIVER, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    return inbox, driver, driver_port


def start_desk(binary, database, *flags):
    """The inbox without a configured token, and chromedriver: (inbox,
    driver, the driver's port). The service makes a token and prints the
    desk's address with it, which is how staff sign in; it takes a free
    port itself and names it there (a port picked here could be taken by
    another test before it listens)."""
    env = dict(os.environ)
    env.pop("SNAGPOST_INBOX_TOKEN", None)
    return start_walk([binary, "--port=0", "--db=" + database, "--quiet"] + list(flags), env)


def inbox_address(inbox):
    """The address the inbox says it listens on, as http://127.0.0.1:port."""
    while True:
        line = inbox.stdout.readline()
        if not line:
            raise AssertionError("the inbox ended before printing its address")
        found = re.search(r"listening on (http://127\.0\.0\.1:\d+)/", line)
        if found:
            return found.group(1)


def desk_address(inbox):
    """The desk's address with its token, as the inbox prints it."""
    while True:
        line = inbox.stdout.readline()
        if not line:
            raise AssertionError("the inbox ended before printing the desk's address")
        if line.startswith("staff desk: "):
            return line.split(": ", 1)[1].strip()


def walk_store(work, name):
    """walk_database's database with what end_walk needs: (database, the
    test run's cluster, the name to drop or "")."""
    cluster = os.environ.get("SNAGPOST_TEST_POSTGRES", "")
    database = walk_database(work, name)
    return database, cluster, name if database is not None and "--postgres" in sys.argv else ""


def walk_result():
    """The checks' tally, printed; the walk's exit status."""
    print("%d passed, %d failed" % (PASSED[0], FAILED[0]))
    return 0 if FAILED[0] == 0 else 1


def end_walk(browser, driver, inbox, cluster, database, work):
    """Stops what a walk started and drops what it made (database: the
    PostgreSQL database's name, or nothing)."""
    if browser:
        try:
            browser.quit()
        except Exception:
            pass
    driver.terminate()
    inbox.terminate()
    inbox.wait(10)
    driver.wait(10)
    if database and cluster:
        subprocess.run(["psql", cluster, "-c", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % database],
                       capture_output=True)
    shutil.rmtree(work, ignore_errors=True)


def main():
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    inbox_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="snagpost-browser-")
    os.chmod(work, 0o755)
    database, cluster, name = walk_store(work, "browser_%d" % os.getpid())
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    storage = os.path.join(work, "store")
    downloads = os.path.join(work, "downloads")
    os.makedirs(os.path.join(storage, "logs"))
    os.makedirs(downloads)
    log_lines = ["10:00:01 INFO client started", "10:00:02 INFO " + HOSTILE, "10:00:09 ERROR render device lost",
                 "10:00:10 INFO retrying", "10:00:11 FATAL giving up"]
    with zipfile.ZipFile(os.path.join(storage, "logs", "demo-player1-PC-log-5.zip"), "w") as z:
        z.writestr("Logs\\", "")
        z.writestr("Logs\\client.log", "\r\n".join(log_lines) + "\r\n")
        z.writestr("Logs\\crash.dmp", b"MDMP\x00\x01\x02" + bytes(range(256)) * 4)
        long_log = ["%05d INFO frame" % n for n in range(1, 3001)]
        long_log[9] = "00010 ERROR shader failed " + HOSTILE
        long_log[2989] = "02990 ERROR device removed"
        long_log[2999] = "03000 FATAL crash " + HOSTILE
        z.writestr("Logs\\long.log", "\n".join(long_log) + "\n")
    inbox, driver, driver_port = start_desk(inbox_binary, database, "--storage=" + storage)
    browser = None
    try:
        desk = desk_address(inbox)
        inbox_port = urllib.parse.urlsplit(desk).port
        wait_port(driver_port)
        base = "http://127.0.0.1:%d" % inbox_port
        members = ["email", "qq", "phone", "gameid", "playerid", "heroid", "type", "source", "launcherversion",
                   "gameversion", "gamename", "gamemode"]
        for player, title, logurl in [("someone", "Old report", ""),
                                      ("player1", "Freeze <in> match", "ftp://127.0.0.1/logs/demo-player1-PC-log-5.zip"),
                                      (HOSTILE, "=HYPERLINK(\"http://evil\")," + HOSTILE, "")]:
            doc = {k: HOSTILE for k in members}
            doc.update(playername=player, title=title, logurl=logurl, content="It froze.<br>Twice." + HOSTILE,
                       gameversion="1.4", type="2")
            req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                         headers={"Content-Type": "Application/json", "Accept": "Application/json"})
            urllib.request.urlopen(req, timeout=10).read()
        # A player's trigrams are the background pass's work: wait for it.
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(desk).query)["token"][0]
        deadline = time.time() + 15
        while True:
            req = urllib.request.Request(base + "/api/reports?player=player1",
                                         headers={"Authorization": "Bearer " + token})
            if json.loads(urllib.request.urlopen(req, timeout=10).read())["total"] == 1 or time.time() > deadline:
                break
            time.sleep(0.1)

        browser = WebDriver(driver_port, downloads)
        browser.go(base + "/")
        check("access token" in browser.text(browser.find("#error")), "without the token the desk shows an error page")
        browser.go(desk)
        check(browser.url() == base + "/", "the printed address signs in and leaves the token out of the address bar")
        check(browser.text(browser.find("#count")) == "3 reports", "the list shows the three reports")
        browser.type(browser.find("#player"), "player1")
        browser.follow(browser.find("#search"))
        links = browser.find_all("a.report-link")
        check(browser.text(browser.find("#count")) == "1 reports", "the search by player finds one")
        check("player=player1" in browser.url(), "the search stays in the address")
        check(browser.text(links[-1]) == "Freeze <in> match", "the title is shown as text")
        browser.follow(links[-1])
        check(browser.text(browser.find("#field-content")).startswith("It froze.\nTwice.<script>"),
              "the content keeps its line break and shows the rest as text")
        entries = browser.text(browser.find("#entries"))
        check("Logs\\client.log" in entries and "Logs\\crash.dmp" in entries, "the archive's entries are listed")
        browser.screenshot("report")

        # A log, its first marked line, and the find box.
        report_url = browser.url()
        log_link = [e for e in browser.find_all("a.entry-link") if browser.text(e) == "Logs\\client.log"][0]
        browser.follow(log_link)
        check(browser.text(browser.find("#L2 td.t")) == "10:00:02 INFO " + HOSTILE, "a hostile log line is text")
        first = browser.find("#first-marked")
        check("3" in browser.text(first), "the first marked line is named")
        browser.click(first)
        check(browser.url().endswith("#L3"), "its link leads to line 3")
        check("marked" in browser.attribute(browser.find("#L3"), "class"), "line 3 is marked")
        check("marked" in browser.attribute(browser.find("#L5"), "class"), "the FATAL line is marked too")
        browser.type(browser.find("#find"), "retrying")
        browser.follow(browser.find("#find-button"))
        check("the first is 4" in browser.text(browser.find("#first-found")), "the find box finds line 4")
        check("found" in browser.attribute(browser.find("#L4"), "class"), "the found line is shown")
        browser.screenshot("log")
        browser.go(report_url)
        dump = [e for e in browser.find_all("a.entry-link") if browser.text(e) == "Logs\\crash.dmp"][0]
        browser.follow(dump)
        check(browser.text(browser.find("#hex")).startswith("00000000  4d 44 4d 50 00 01 02"), "a dump shows in hex")

        # Triage: a report's state is its group's, set on the group's page;
        # the report keeps a note of its own. The list finds it by that state.
        browser.go(report_url)
        browser.type(browser.find("#note"), "known: driver " + HOSTILE)
        browser.follow(browser.find("#save-state"))
        check(browser.text(browser.find("#note")) == "known: driver " + HOSTILE, "the note is kept as text")
        browser.follow(browser.find("#state-from-group a"))
        browser.select("#state", "in progress")
        browser.follow(browser.find("#save-group"))
        check(browser.attribute(browser.find("#group-state"), "data-state") == "in progress", "the group's state is saved")
        browser.go(report_url)
        check(browser.text(browser.find("#state-now")).startswith("in progress"), "the report's state is its group's")
        browser.go(base + "/")
        browser.select("#filters #state", "in progress")
        browser.follow(browser.find("#search"))
        states = [browser.text(e) for e in browser.find_all("td.state")]
        check(len(states) >= 1 and all(st == "in progress" for st in states),
              "the list filtered by the group's state finds it: %r" % states)

        # A page on another port of this host (the same site, so the desk's
        # cookie goes along) posts a form to the desk and plants a cookie of
        # the same name: neither changes the state.
        attacker_port = free_port()
        attack = ("<!DOCTYPE html><form method='post' action='%s/reports/2/state'>"
                  "<input name='state' value='new'><input name='csrf' value='planted'></form>"
                  "<script>document.cookie = 'snagpost_csrf=planted; path=/';"
                  "document.forms[0].submit();</script>" % base)
        attacker = subprocess.Popen([sys.executable, "-c", ATTACKER, str(attacker_port), attack],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(attacker_port)
            browser.go("http://127.0.0.1:%d/" % attacker_port)
            for _ in range(100):
                if browser.url().startswith(base):
                    break
                time.sleep(0.05)
            check(browser.url().startswith(base + "/reports/2"), "the other site's form reached the desk")
        finally:
            attacker.terminate()
            attacker.wait(10)
        browser.go(report_url)
        check(browser.text(browser.find("#note")) == "known: driver " + HOSTILE,
              "a form from another origin changes nothing")

        # Export a search and read the file.
        browser.go(base + "/?version=1.4")
        browser.click(browser.find("#export-csv"))
        path = os.path.join(downloads, "reports.csv")
        for _ in range(200):
            if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
                break
            time.sleep(0.05)
        with open(path, encoding="utf-8-sig", newline="") as f:
            rows = list(csv.DictReader(f))
        check(len(rows) == 3, "the export holds the search's three reports")
        hostile = [r for r in rows if r["title"].startswith("'=HYPERLINK")]
        check(len(hostile) == 1 and hostile[0]["title"] == "'=HYPERLINK(\"http://evil\")," + HOSTILE,
              "a formula is exported as text, its quotes and comma intact")
        check([r["state"] for r in rows if r["playername"] == "player1"] == ["in progress"], "with the group's state")

        # The overview's chart.
        browser.go(base + "/overview")
        today = datetime.datetime.utcnow().strftime("%Y-%m-%d")
        bars = browser.find_all("rect.bar")
        counts = {browser.attribute(b, "data-day"): browser.attribute(b, "data-count") for b in bars}
        check(len(bars) == 30 and counts.get(today) == "3", "the chart has 30 days and today's bar counts 3")
        check("1.4" in browser.text(browser.find("#top-version")), "the top game versions are listed")
        browser.screenshot("overview")

        # The groups, as a named staff member: the desk signs in with the
        # token once, and "me" is that member's name.
        inbox.terminate()
        inbox.wait(10)
        token = "tok-" + os.urandom(8).hex()
        inbox = subprocess.Popen([inbox_binary, "--port=%d" % inbox_port, "--db=" + database, "--storage=" + storage,
                                  "--quiet"], stdout=subprocess.DEVNULL, env=dict(os.environ, SNAGPOST_INBOX_TOKEN="tester:" + token))
        wait_port(inbox_port)
        for _ in range(200):
            req = urllib.request.Request(base + "/api/groups", headers={"Authorization": "Bearer " + token})
            if json.loads(urllib.request.urlopen(req, timeout=10).read())["total"] == 3:
                break
            time.sleep(0.05)
        browser.go(base + "/groups?token=" + token)
        browser.select("#sort", "count")
        browser.follow(browser.find("#search"))
        check("sort=count" in browser.url(), "the groups are sorted by count")
        titles = [browser.text(e) for e in browser.find_all("a.group-link")]
        check("Freeze <in> match" in titles, "a group's title is shown as text")
        group = [e for e in browser.find_all("a.group-link") if browser.text(e) == "Freeze <in> match"][0]
        browser.follow(group)
        group_url = browser.url()
        check(browser.find("svg.spark") is not None, "the group has its sparkline")
        browser.follow(browser.find_all("a.report-link")[0])
        check(browser.find("#group-link") is not None, "the report links to its group")
        long_link = [e for e in browser.find_all("a.entry-link") if browser.text(e) == "Logs\\long.log"][0]
        browser.follow(long_link)
        check(browser.find("#end-view") is not None, "a long log opens at its end")
        check("fatal" in browser.attribute(browser.find("#L3000"), "class"), "where the crash is")
        browser.follow(browser.find("#log-start"))
        check("marked" in browser.attribute(browser.find("#L10"), "class"), "its start has the first error")
        browser.follow(browser.find("#L10 a.next-marked"))
        check(browser.url().endswith("#L2990"), "the next error is a link away")
        check("marked" in browser.attribute(browser.find("#L2990"), "class"), "and marked")
        browser.screenshot("long-log")
        browser.go(group_url)
        browser.select("#assignee", "tester")
        browser.select("#state", "in progress")
        browser.type(browser.find("#note"), "looking " + HOSTILE)
        browser.follow(browser.find("#save-group"))
        check(browser.text(browser.find("#group-assignee")) == "tester", "the group is assigned to me")
        check(browser.text(browser.find("#group-state")) == "in progress", "and in progress")
        check(("looking " + HOSTILE) in browser.text(browser.find("#events")), "the note is in its history, as text")
        browser.go(base + "/groups")
        browser.select("#assignee", "me")
        browser.follow(browser.find("#search"))
        check("Freeze <in> match" in [browser.text(e) for e in browser.find_all("a.group-link")], "assigned to me finds it")
        check(browser.text(browser.find("#count")) == "1 groups", "and only it")
        browser.screenshot("groups")
        check(browser.no_alert(), "no script of a report ever ran")
        return walk_result()
    finally:
        end_walk(browser, driver, inbox, cluster, name, work)


if __name__ == "__main__":
    sys.exit(main())
