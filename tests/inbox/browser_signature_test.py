#!/usr/bin/env python3
"""Groups by what broke, as staff see them in a real headless Chromium: the
groups page sorted by count puts the crash that most reports tell of first,
whatever their titles; a grouping rule added on the desk's rules page that
drops a benign ERROR line regroups the reports in the background, and the
groups page then shows the real failures in its place.

Runs on a SQLite file, or with --postgres on a fresh database of the test
run's PostgreSQL cluster. Exits 77 (skipped) when Chromium or its driver is
not installed, and fails instead in CI (CI=true).
Usage: browser_signature_test.py SNAGPOST_INBOX_BINARY [--sqlite|--postgres]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as walk  # noqa: E402
from browser_test import WebDriver, check, skip  # noqa: E402

BENIGN = "[Achievements] ERROR Failed to sync stats (HTTP 429)"
SITE = "FATAL Unhandled EXCEPTION_ACCESS_VIOLATION (0xC0000005) in Game.exe+0x3a4760"


def main():
    if not walk.CHROMIUM or not walk.DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    work = tempfile.mkdtemp(prefix="snagpost-browser-signature-")
    os.chmod(work, 0o755)
    database, cluster, dropped = walk.walk_store(work, "browser_signature_%d" % os.getpid())
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    storage = os.path.join(work, "store")
    os.makedirs(os.path.join(storage, "logs"))
    archives = {"crash": ["10:00:01 INFO start", "10:00:02 WARN slow frame", "10:00:03 " + SITE],
                "mesh": ["10:00:01 INFO start", "10:00:02 " + BENIGN, "10:00:03 ERROR guild hall mesh missing"],
                "shader": ["10:00:01 INFO start", "10:00:02 " + BENIGN, "10:00:04 ERROR shader cache corrupt"]}
    for archive, lines in archives.items():
        with zipfile.ZipFile(os.path.join(storage, "logs", archive + ".zip"), "w") as z:
            z.writestr("Logs\\client.log", "\r\n".join(lines) + "\r\n")
    inbox, driver, driver_port = walk.start_desk(sys.argv[1], database, "--storage=" + storage)
    browser = None
    try:
        desk = walk.desk_address(inbox)
        base = "http://127.0.0.1:%d" % urllib.parse.urlsplit(desk).port
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(desk).query)["token"][0]
        walk.wait_port(driver_port)

        def api(path):
            req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
            return json.loads(urllib.request.urlopen(req, timeout=10).read())

        # Players word one crash in every way; two other problems share a
        # benign line that comes first in their logs.
        posts = [("crash", t) for t in ["Game crashed", "crash!!", "\u6e38\u620f\u5d29\u6e83 \U0001F62D",
                                        "\u0432\u044b\u043b\u0435\u0442", "jogo travou", "cant play crashs"]]
        posts += [("mesh", t) for t in ["guild hall empty", "no guild hall", "hall missing?"]]
        posts += [("shader", t) for t in ["textures broken", "purple textures"]]
        for archive, title in posts:
            doc = {"playername": "p-" + title, "title": title, "logurl": "ftp://127.0.0.1/logs/%s.zip" % archive,
                   "content": "", "gameversion": "2.4.0", "gamename": "Demo", "type": "2"}
            req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                         headers={"Content-Type": "Application/json", "Accept": "Application/json"})
            urllib.request.urlopen(req, timeout=10).read()
        deadline = time.time() + 20
        while api("/api/groups?sort=count")["total"] != 2 or sum(
                g["reports"] for g in api("/api/groups")["groups"]) != len(posts):
            if time.time() > deadline:
                raise AssertionError("the reports were not grouped: %s" % api("/api/groups"))
            time.sleep(0.1)

        browser = WebDriver(driver_port, work)
        browser.go(desk)
        browser.go(base + "/groups")
        browser.select("#sort", "count")
        browser.follow(browser.find("#search"))
        counts = [int(browser.text(e)) for e in browser.find_all("td.group-count")]
        check(counts == [6, 5], "groups by count: the crash's six reports in one group first (%s)" % counts)
        rows = browser.find_all("#groups tr[data-kind]")
        check("Game.exe+0x3a4760" in browser.text(rows[0]), "the top group names its crash site")
        check(BENIGN in browser.text(rows[1]), "the benign line holds two problems together")

        # The rule, on the desk's page.
        browser.follow(browser.find("nav a[href='/rules']"))
        browser.select("#rule-kind", "ignore")
        browser.type(browser.find("#rule-pattern"), r"\[Achievements\].*HTTP 429")
        browser.type(browser.find("#rule-note"), "rate limited, harmless")
        browser.follow(browser.find("#rule-save"))
        check("/rules/" in browser.url(), "the rule is kept, and its page shown")
        check("HTTP 429" in browser.text(browser.find("#rule-history")), "with its history")

        # The reports are regrouped in the background: the page shows it.
        shown = []
        deadline = time.time() + 30
        while time.time() < deadline:
            browser.go(base + "/groups?sort=count")
            shown = [browser.text(r) for r in browser.find_all("#groups tr[data-kind]")]
            if len(shown) == 3 and not any(BENIGN in r for r in shown):
                break
            time.sleep(0.3)
        counts = [int(browser.text(e)) for e in browser.find_all("td.group-count")]
        check(counts == [6, 3, 2], "after the rule: the crash, then the two problems apart (%s)" % counts)
        check(any("guild hall mesh missing" in r for r in shown) and any("shader cache corrupt" in r for r in shown),
              "each by its own failure line")
        check(not any(BENIGN in r for r in shown), "the benign line is no group's signature")
        check(browser.no_alert(), "no script ran")
        return walk.walk_result()
    finally:
        walk.end_walk(browser, driver, inbox, cluster, dropped, work)

if __name__ == "__main__":
    sys.exit(main())
