#!/usr/bin/env python3
"""Players' personal data as a headless Chromium walks the desk: a viewer's
report page without the player's contact details or a triage form, and an
admin who erases a player by e-mail through the form and its confirmation,
then finds the event in the audit without the address.
Exits 77 (skipped) when Chromium or its driver is not installed, and fails
instead in CI (CI=true).
Usage: browser_privacy_test.py SNAGPOST_INBOX_BINARY [--postgres]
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
from browser_test import (CHROMIUM, DRIVER, WebDriver, check, end_walk, skip, walk_result,  # noqa: E402
                          walk_store)
from scale import free_port, wait_port  # noqa: E402


def main():
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    inbox_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="snagpost-privacy-")
    database, cluster, name = walk_store(work, "browser_privacy_%d" % os.getpid())
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    storage = os.path.join(work, "store")
    os.makedirs(storage)
    viewer, admin = "tv-" + os.urandom(8).hex(), "ta-" + os.urandom(8).hex()
    env = dict(os.environ, SNAGPOST_INBOX_TOKEN="vera:%s:viewer,ada:%s:admin" % (viewer, admin))
    inbox = subprocess.Popen([inbox_binary, "--port=0", "--db=" + database, "--storage=" + storage, "--quiet"],
                             stdout=subprocess.PIPE, text=True, env=env)
    driver_port = free_port()
    driver = subprocess.Popen([DRIVER, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    browser = None
    try:
        base = ""
        while not base:
            line = inbox.stdout.readline()
            if not line:
                raise AssertionError("the inbox ended before printing its address")
            found = re.search(r"listening on (http://127\.0\.0\.1:\d+)/", line)
            base = found.group(1) if found else ""
        wait_port(driver_port)

        def api(path):
            req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + admin})
            return json.loads(urllib.request.urlopen(req, timeout=10).read())

        archive = os.path.join(storage, "a.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("game.log", "12:00:01 INFO start\n")
        doc = {"title": "Crash in the guild hall", "content": "c", "email": "Li.Wang@example.cn", "qq": "88127733",
               "phone": "+86 139 0000 1111", "playerid": "p-7", "playername": "li", "gamename": "Demo",
               "logurl": "ftp://127.0.0.1/a.zip", "type": "3"}
        req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        report = json.loads(urllib.request.urlopen(req, timeout=10).read())["id"]
        for _ in range(200):
            if api("/api/reports?text=guild").get("total") == 1:
                break
            time.sleep(0.1)
        check(api("/api/reports?text=guild")["total"] == 1, "the report's words are made")

        browser = WebDriver(driver_port, work)
        browser.go(base + "/reports/%d?token=%s" % (report, viewer))
        check(browser.text(browser.find("#field-email")) == "not shown to viewers", "a viewer sees no e-mail")
        body = browser.script("return document.body.innerText;")
        check("88127733" not in body and "0000 1111" not in body, "nor the messenger id or phone")
        check("Crash in the guild hall" in body, "but the report")
        check(browser.find_all("#triage") == [], "and no triage form")

        browser.go(base + "/erase?token=" + admin)
        browser.select("#by", "email")
        browser.type(browser.find("#value"), "li.wang@EXAMPLE.cn")
        browser.follow(browser.find("#erase-next"))
        check(browser.text(browser.find("#erase-value")) == "li.wang@EXAMPLE.cn", "the erasure asks to confirm")
        check(os.path.exists(archive) and api("/api/reports")["total"] == 1, "and erases nothing before")
        browser.follow(browser.find("#erase-confirm"))
        check("Erased 1 reports and 1 archives" in browser.text(browser.find("#erased")), "then erases the player")
        check(not os.path.exists(archive), "with the archive")
        check(api("/api/reports")["total"] == 0, "and the report")

        browser.go(base + "/audit")
        actions = [browser.text(e) for e in browser.find_all("#audit .action")]
        check("erase" in actions, "the audit keeps the erasure: %r" % actions)
        page = browser.script("return document.body.innerText;").lower()
        check("li.wang" not in page and "example.cn" not in page, "without the address")
        return walk_result()
    finally:
        end_walk(browser, driver, inbox, cluster, name, work)


if __name__ == "__main__":
    sys.exit(main())
