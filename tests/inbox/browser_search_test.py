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
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (CHROMIUM, DRIVER, WebDriver, check, desk_address, end_walk, skip,  # noqa: E402
                          start_desk, walk_store, walk_result)
from scale import wait_port  # noqa: E402  (browser_test put its folder on the path)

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
    database, cluster, name = walk_store(work, "browser_search_%d" % os.getpid())
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    inbox, driver, driver_port = start_desk(sys.argv[1], database)
    browser = None
    try:
        desk = desk_address(inbox)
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
        return walk_result()
    finally:
        end_walk(browser, driver, inbox, cluster, name, work)


if __name__ == "__main__":
    sys.exit(main())
