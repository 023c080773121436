#!/usr/bin/env python3
"""Finding reports on the desk, in a real headless Chromium: a report's
"This player's reports" lists that player's reports alone (not another
player of the same name, nor one whose name holds it), and a Chinese word
inside an unspaced sentence finds its reports from the list's search box.

Starts snagpost-inbox (on a SQLite file, or with --postgres on a fresh
database of the test run's PostgreSQL cluster), as browser_test.py does,
and drives the browser with its WebDriver.
Exits 77 (skipped) when Chromium or its driver is not installed, and fails
instead in CI (CI=true), where every part must run.
Usage: browser_search_test.py SNAGPOST_INBOX_BINARY [--postgres]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import CHROMIUM, DRIVER, FAILED, PASSED, WebDriver, check, skip  # noqa: E402
from scale import free_port, wait_port  # noqa: E402  (browser_test put its folder on the path)

REPORTS = [  # player, player id, title, content
    ("风之子", "501", "进入游戏后闪退", "每次打开公会大厅就闪退了"),
    ("风之子", "777", "another player of the same name", "nothing"),
    ("风之子2", "888", "a name that holds the other", "nothing"),
    ("风之子", "501", "公会任务", "the same player again"),
]


def main():
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    work = tempfile.mkdtemp(prefix="snagpost-browser-search-")
    os.chmod(work, 0o755)
    database = os.path.join(work, "r.db")
    cluster = os.environ.get("SNAGPOST_TEST_POSTGRES", "")
    if "--postgres" in sys.argv:
        if not cluster:
            return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
        name = "browser_search_%d" % os.getpid()
        subprocess.run(["psql", cluster, "-c", "CREATE DATABASE " + name], check=True, capture_output=True)
        database = cluster.rsplit("/", 1)[0] + "/" + name
    env = dict(os.environ)
    env.pop("SNAGPOST_INBOX_TOKEN", None)
    inbox = subprocess.Popen([sys.argv[1], "--port=0", "--db=" + database, "--quiet"], stdout=subprocess.PIPE,
                             text=True, env=env)
    driver_port = free_port()
    driver = subprocess.Popen([DRIVER, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    browser = None
    try:
        desk = ""
        while not desk:
            line = inbox.stdout.readline()
            if not line:
                raise AssertionError("the inbox ended before printing the desk's address")
            if line.startswith("staff desk: "):
                desk = line.split(": ", 1)[1].strip()
        base = "http://127.0.0.1:%d" % urllib.parse.urlsplit(desk).port
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(desk).query)["token"][0]
        ids = []
        for player, player_id, title, content in REPORTS:
            doc = {"playername": player, "playerid": player_id, "title": title, "content": content, "type": "2"}
            req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                         headers={"Content-Type": "Application/json", "Accept": "Application/json"})
            ids.append(json.loads(urllib.request.urlopen(req, timeout=10).read())["id"])
        # The words are the background pass's work: wait for the last report's.
        deadline = time.time() + 15
        while time.time() < deadline:
            req = urllib.request.Request(base + "/api/reports?text=" + urllib.parse.quote("任务"),
                                         headers={"Authorization": "Bearer " + token})
            if json.loads(urllib.request.urlopen(req, timeout=10).read()).get("total") == 1:
                break
            time.sleep(0.1)
        wait_port(driver_port)
        browser = WebDriver(driver_port, work)
        browser.go(desk)
        browser.go(base + "/reports/%d" % ids[0])
        browser.follow(browser.find("#player-link"))
        shown = sorted(int(browser.text(e)) for e in browser.find_all("a.report-link") if browser.text(e).isdigit())
        check(shown == sorted([ids[0], ids[3]]), "this player's reports are that player's alone: %s" % shown)
        check("501" in browser.text(browser.find("#one-player")), "and the list says whose they are")
        browser.go(base + "/")
        browser.type(browser.find("#text"), "公会大厅")
        browser.follow(browser.find("#search"))
        shown = sorted(int(browser.text(e)) for e in browser.find_all("a.report-link") if browser.text(e).isdigit())
        check(shown == [ids[0]], "a Chinese word inside a sentence finds its report: %s" % shown)
        browser.go(base + "/")
        browser.type(browser.find("#text"), "闪退")
        browser.follow(browser.find("#search"))
        shown = sorted(int(browser.text(e)) for e in browser.find_all("a.report-link") if browser.text(e).isdigit())
        check(shown == [ids[0]], "so does a two-character word in its title and content: %s" % shown)
        print("%d passed, %d failed" % (PASSED[0], FAILED[0]))
        return 0 if FAILED[0] == 0 else 1
    finally:
        if browser:
            try:
                browser.quit()
            except Exception:
                pass
        driver.terminate()
        inbox.terminate()
        inbox.wait(10)
        driver.wait(10)
        if "--postgres" in sys.argv and cluster:
            subprocess.run(["psql", cluster, "-c", "DROP DATABASE IF EXISTS browser_search_%d WITH (FORCE)" % os.getpid()],
                           capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
