#!/usr/bin/env python3
"""The groups list and a report as a headless Chromium lays them out: a
group's id on one line however narrow the window, the pager's words apart,
an untitled group that says so, a report's content with its line breaks,
and a group page's counts as a table beside its chart. Prints how many
group rows fit at 1440x900 and 1024x768 (a figure, not checked).
Exits 77 (skipped) when Chromium or its driver is not installed, and fails
instead in CI (CI=true).
Usage: browser_counts_test.py SNAGPOST_INBOX_BINARY [--postgres]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (CHROMIUM, DRIVER, WebDriver, check, end_walk, inbox_address, skip,  # noqa: E402
                          start_walk, walk_result, walk_store)
from scale import wait_port  # noqa: E402

# Titles and failure lines as players and games write them: long, some of
# them words without a break.
TITLES = ["Crash when opening the guild hall after the patch, every time since the update",
          "Freeze on the loading screen of the arena map",
          "Black screen after alt-tab in fullscreen mode on the second monitor",
          "Game closes itself in the middle of a raid",
          "Cannot log in: endless spinner on the server list"]
LINE = "12:00:03 FATAL nvwgf2umx.dll+0x1f2e3a access violation reading 0x0000000000000000 in RenderThread#"


def main():
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    inbox_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="snagpost-counts-")
    database, cluster, name = walk_store(work, "browser_counts_%d" % os.getpid())
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    storage = os.path.join(work, "store")
    os.makedirs(os.path.join(storage, "logs"))
    token = "tok-" + os.urandom(8).hex()
    env = dict(os.environ, SNAGPOST_INBOX_TOKEN="tester:" + token)
    inbox, driver, driver_port = start_walk([inbox_binary, "--port=0", "--db=" + database, "--storage=" + storage,
                                             "--quiet", "--archive-retry=1", "--report-types=1:bug,3:crash"], env)
    browser = None
    try:
        base = inbox_address(inbox)
        wait_port(driver_port)

        def post(title, content="c", logurl=""):
            doc = {"title": title, "content": content, "logurl": logurl, "playername": "p", "gamename": "Demo",
                   "gameversion": "2.4.0", "type": "3"}
            req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
            return json.loads(urllib.request.urlopen(req, timeout=10).read())["id"]

        def api(path):
            req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
            return json.loads(urllib.request.urlopen(req, timeout=10).read())

        # Names apart by letters: the signature sets numbers aside.
        def word(n):
            return "".join("ghijklmnopqrstuvwxyz"[int(d)] for d in "%02d" % n)

        groups = 60
        for n in range(groups - 1):
            archive = "g%d.zip" % n
            with zipfile.ZipFile(os.path.join(storage, "logs", archive), "w") as z:
                z.writestr("game.log", "12:00:01 INFO start\n%s%s\n" % (LINE, word(n)))
            post("%s %s" % (TITLES[n % len(TITLES)], word(n)), logurl="ftp://127.0.0.1/logs/" + archive)
        post("")  # the first report of its group has no title
        lines = post("Lines", content="one\ntwo\n\nfour  five<br>six")
        for _ in range(300):
            if api("/api/groups").get("total") == groups + 1:
                break
            time.sleep(0.1)
        check(api("/api/groups")["total"] == groups + 1, "every report is in a group of its own")

        browser = WebDriver(driver_port, work)
        browser.go(base + "/groups?token=" + token)
        fit = {}
        for width, height in [(1440, 900), (1024, 768)]:
            browser.s("POST", "/window/rect", {"width": width, "height": height})
            browser.go(base + "/groups?per_page=100")
            fit[width] = browser.script(
                "return [...document.querySelectorAll('#groups tr')].slice(1)"
                ".filter(r => r.getBoundingClientRect().bottom <= window.innerHeight).length;")
            # One line box, and no wider than its cell: the id is whole.
            wrapped = browser.script(
                "return [...document.querySelectorAll('#groups tr')].slice(1).map(r => r.cells[0])"
                ".filter(c => c.firstElementChild.getClientRects().length > 1 || c.scrollWidth > c.clientWidth)"
                ".map(c => c.textContent);")
            browser.screenshot("groups-%d" % width)
            check(wrapped == [], "at %d px wide no group's id wraps (%s)" % (width, ", ".join(wrapped[:5])))
        print("figure: group rows within the first screen: %d at 1440x900, %d at 1024x768" % (fit[1440], fit[1024]))

        browser.s("POST", "/window/rect", {"width": 1280, "height": 900})
        browser.go(base + "/groups?per_page=100")
        links = browser.find_all("a.group-link")
        texts = [browser.text(e) for e in links]
        check("" not in [t.strip() for t in texts], "no group's link is empty")
        check("(no title)" in texts, "the untitled group says so")

        # The pagers: their words apart, each link saying where it goes.
        for path, pager in [("/groups?per_page=5&page=3", "groups"), ("/?per_page=1&page=999", "reports")]:
            browser.go(base + path)
            text = browser.script("return document.body.innerText;")
            runs = re.findall(r"\w*[0-9,](?:previous|next|newer|older)\w*|(?:previous|next|page)[0-9]\w*", text)
            check(runs == [], "the %s pager's words are apart: %r" % (pager, runs))
            back = browser.script("const a = document.getElementById('newer'); return a ? a.innerText : '';")
            check(back == "previous page", "its link back says so: %r" % back)
        past = browser.script("return document.getElementById('last-page').innerText;")
        check(re.fullmatch(r"Go to the last page, \d+", past) is not None, "past the end: %r" % past)

        # A report's content as the player wrote it, line by line.
        browser.go(base + "/reports/%d" % lines)
        content = browser.script("return document.getElementById('field-content').innerText;")
        check(content == "one\ntwo\n\nfour  five\nsix", "the content keeps its lines and spaces: %r" % content)

        # A group's counts a day: a scale with numbers, and a table of them.
        group = [g for g in api("/api/groups?per_page=100")["groups"] if g["title"] == "Lines"][0]
        browser.go(base + "/groups/%d" % group["id"])
        ticks = [browser.text(t) for t in browser.find_all("#day-chart .tick")]
        check("0" in ticks and "1" in ticks, "the chart's scale is numbered: %r" % ticks)
        rows = browser.script("return [...document.querySelectorAll('#day-counts tr')].map(r => r.innerText);")
        check(any(r.endswith("\t1") for r in rows), "the table beside it has today's report")
        versions = browser.script("const t = document.getElementById('version-counts'); return t ? t.innerText : '';")
        check("2.4.0" in versions and "1" in versions, "the versions with their counts")
        return walk_result()
    finally:
        end_walk(browser, driver, inbox, cluster, name, work)


if __name__ == "__main__":
    sys.exit(main())
