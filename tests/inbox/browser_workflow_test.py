#!/usr/bin/env python3
"""Groups' workflow as staff use it, in a real headless Chromium driven
through chromedriver (see browser_test.py, whose driver this reuses).

Starts snagpost-inbox (on a SQLite file, or with --postgres on a fresh
database of the test run's PostgreSQL cluster), posts reports the way the
tool does, then in the browser: sets a group fixed in 1.5, sees a late 1.4
report leave it fixed and a 1.6 one reopen it as regressed with an event in
its history; selects three groups on the groups page and merges them into
one, then has the stored signatures made unknown, as a change of the
signature rule does, and restarts with --regroup: the merged group keeps
its reports and takes a later one, while a group nobody touched is made
afresh. Exits 77 (skipped) when Chromium or its driver is not installed,
and fails instead in CI (CI=true).
Usage: browser_workflow_test.py SNAGPOST_INBOX_BINARY [--postgres]
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (CHROMIUM, DRIVER, WebDriver, check, end_walk, free_port, skip,  # noqa: E402
                          wait_port, walk_result, walk_store)


def main():
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    inbox_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="snagpost-workflow-")
    postgres = "--postgres" in sys.argv
    name = "workflow_%d" % os.getpid()
    database, cluster, dropped = walk_store(work, name)
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    token = "tok-" + os.urandom(8).hex()
    env = dict(os.environ, SNAGPOST_INBOX_TOKEN="tester:" + token)
    port = free_port()
    base = "http://127.0.0.1:%d" % port

    def start(*more):
        proc = subprocess.Popen([inbox_binary, "--port=%d" % port, "--db=" + database, "--quiet"] + list(more),
                                stdout=subprocess.DEVNULL, env=env)
        wait_port(port)
        return proc

    def api(path):
        req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
        return json.loads(urllib.request.urlopen(req, timeout=10).read())

    def post(title, version="1.4", player="p1"):
        doc = {k: "" for k in ["email", "qq", "phone", "gameid", "playerid", "heroid", "source", "launcherversion",
                               "gamemode", "logurl", "content"]}
        doc.update(title=title, gameversion=version, playername=player, gamename="Demo", type="2")
        req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "Application/json", "Accept": "Application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=10).read())["id"]

    def group_of(report, wait=True):
        for _ in range(300):
            group = api("/api/reports/%d" % report)["group"]
            if group or not wait:
                return group
            time.sleep(0.05)
        return 0

    def sql(statement):
        if postgres:
            subprocess.run(["psql", database, "-q", "-c", statement], check=True, capture_output=True)
        else:
            with sqlite3.connect(database) as db:
                db.execute(statement)

    inbox = start()
    driver_port = free_port()
    driver = subprocess.Popen([DRIVER, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    browser = None
    try:
        reports = {t: post(t, player="p%d" % i) for i, t in enumerate(
            ["Crash in guild hall", "Black screen", "black screen!!", "Screen goes black", "Lag in market"])}
        groups = {t: group_of(r) for t, r in reports.items()}
        wait_port(driver_port)
        browser = WebDriver(driver_port, work)

        # A fixed group that regresses.
        crash = groups["Crash in guild hall"]
        browser.go(base + "/groups/%d?token=%s" % (crash, token))
        browser.select("#state", "fixed")
        browser.type(browser.find("#fixed-in"), "1.5")
        browser.follow(browser.find("#save-group"))
        check(browser.text(browser.find("#group-state")) == "fixed in 1.5", "the group is fixed in 1.5")
        late = post("Crash in guild hall", "1.4", "p7")
        check(group_of(late) == crash, "a late 1.4 report comes to the group")
        browser.go(base + "/groups/%d" % crash)
        check(browser.text(browser.find("#group-state")) == "fixed in 1.5", "and leaves it fixed")
        newer = post("Crash in guild hall", "1.6", "p8")
        check(group_of(newer) == crash, "a 1.6 report comes to the group")
        browser.go(base + "/groups/%d" % crash)
        check(browser.text(browser.find("#group-state")) == "regressed in 1.6", "and reopens it as regressed in 1.6")
        regressed = browser.find_all("#events li[data-kind='regressed']")
        check(len(regressed) == 1 and "1.6" in browser.text(regressed[0]), "with the regression in its history")
        browser.go(base + "/reports/%d" % newer)
        check(browser.text(browser.find("#group-state")) == "Its state: regressed in 1.6",
              "a report's page shows its group's state")
        check(browser.no_alert(), "no script ran")

        # A bulk merge that survives a regroup after the signatures changed.
        black = [groups[t] for t in ["Black screen", "black screen!!", "Screen goes black"]]
        browser.go(base + "/groups")
        for box in browser.find_all("input.select-group"):
            if int(browser.attribute(box, "value")) in black:
                browser.click(box)
        browser.type(browser.find("#bulk-into"), str(black[0]))
        browser.follow(browser.find("#bulk-merge-button"))
        check(browser.url() == base + "/groups/%d" % black[0], "the merge leads to the group merged into")
        check(browser.text(browser.find("#group-count")) == "3", "which holds the three reports")
        inbox.terminate()
        inbox.wait(10)
        # Every stored signature unknown to the grouper now: what a change
        # of the rule that makes them does.
        sql("UPDATE group_signatures SET signature_key = 'older rule ' || signature_key")
        sql("UPDATE report_groups SET signature = 'older rule ' || signature,"
            " signature_key = 'older rule ' || signature_key")
        inbox = start("--regroup")
        lag = groups["Lag in market"]
        for _ in range(300):
            if group_of(reports["Lag in market"]) != lag:
                break
            time.sleep(0.05)
        check(group_of(reports["Lag in market"]) != lag, "a group nobody touched is made afresh")
        browser.go(base + "/groups/%d" % black[0])
        check(browser.text(browser.find("#group-count")) == "3", "the merged group keeps its reports")
        again = post("Screen goes black", "1.4", "p9")
        check(group_of(again) == black[0], "and takes a later report of a merged group's title")
        browser.go(base + "/groups/%d" % black[1])
        check(browser.url() == base + "/groups/%d" % black[0], "a merged group's page goes on to the one it joined")
        return walk_result()
    finally:
        end_walk(browser, driver, inbox, cluster, dropped, work)


if __name__ == "__main__":
    sys.exit(main())
