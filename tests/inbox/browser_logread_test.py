#!/usr/bin/env python3
"""A big log and an archive packed on a Chinese Windows, in a real headless
Chromium driven through chromedriver.

Starts snagpost-inbox (on a SQLite file, or with --postgres on a fresh
database of the test run's PostgreSQL cluster) with a storage folder holding
two archives: one with a log of 60,000 lines whose crash is its last line,
one whose entry names are GBK bytes without the UTF-8 flag. In the browser:
the big log, opened from its report, shows its last line in the window (at
its first open, which builds its line index, and at the next); its first
error is a link away; the GBK names read as Chinese, and in another code
page on request.
Exits 77 (skipped) when Chromium or its driver is not installed, and fails
instead in CI (CI=true), where every part must run.
Usage: browser_logread_test.py SNAGPOST_INBOX_BINARY [--postgres]
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (CHROMIUM, DRIVER, WebDriver, check, end_walk, skip,  # noqa: E402
                          walk_result, walk_store)
from scale import free_port, wait_port  # noqa: E402

TOKEN = "tok-" + os.urandom(8).hex()
LOG = "日志"  # "log", the folder a Chinese game writes its logs to
IN_VIEW = ("var r = document.querySelector(arguments_0).getBoundingClientRect();"
           "return r.top >= -1 && r.bottom <= window.innerHeight + 1;")


def in_view(browser, css):
    return browser.script(IN_VIEW.replace("arguments_0", json.dumps(css)))


def choose(browser, css, text):
    for option in browser.find_all(css + " option"):
        if browser.text(option) == text:
            browser.click(option)


def gbk_archive(path):
    # Python flags non-ASCII names as UTF-8: the GBK bytes go in over ASCII
    # stand-ins of the same length, unflagged, as a Chinese Windows packs.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("@@@@/game.log", "10:00:00 INFO started\n10:00:01 ERROR lost\n")
        z.writestr("@@@@/####.log", "10:00:00 INFO net\n")
    data = open(path, "rb").read()
    data = data.replace(b"@@@@", LOG.encode("cp936")).replace(b"####", "网络".encode("cp936"))
    open(path, "wb").write(data)


def main():
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    inbox_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="snagpost-logread-")
    database, cluster, name = walk_store(work, "browser_logread_%d" % os.getpid())
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    storage = os.path.join(work, "store")
    os.makedirs(os.path.join(storage, "logs"))
    lines = ["10:%02d:%02d INFO frame %d rendered" % (n // 60 % 60, n % 60, n) for n in range(1, 60000)]
    lines[99] = "10:01:40 ERROR shader failed"
    lines.append("10:59:59 FATAL crash in the render thread, the last line")
    with zipfile.ZipFile(os.path.join(storage, "logs", "big.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Logs/game.log", "\r\n".join(lines) + "\r\n")
    gbk_archive(os.path.join(storage, "logs", "gbk.zip"))
    inbox_port, driver_port = free_port(), free_port()
    env = dict(os.environ, SNAGPOST_INBOX_TOKEN=TOKEN)
    inbox = subprocess.Popen([inbox_binary, "--port=%d" % inbox_port, "--db=" + database, "--storage=" + storage,
                              "--log-index=" + os.path.join(work, "index"), "--quiet"],
                             stdout=subprocess.DEVNULL, env=env)
    driver = subprocess.Popen([DRIVER, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    browser = None
    try:
        wait_port(inbox_port)
        wait_port(driver_port)
        base = "http://127.0.0.1:%d" % inbox_port
        for logurl in ["ftp://127.0.0.1/logs/big.zip", "ftp://127.0.0.1/logs/gbk.zip"]:
            doc = {"title": "Crash", "playername": "p1", "logurl": logurl, "content": "it crashed", "type": "3"}
            req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                         headers={"Content-Type": "Application/json", "Accept": "Application/json"})
            urllib.request.urlopen(req, timeout=10).read()
        browser = WebDriver(driver_port, work)
        browser.go(base + "/reports/1?token=" + TOKEN)
        last = "#L%d" % len(lines)
        for visit in ("first", "second"):
            browser.go(base + "/reports/1")
            browser.follow(browser.find("a.entry-link"))
            check(browser.find("#end-view") is not None, "the %s open of the big log shows its end" % visit)
            check("fatal" in browser.attribute(browser.find(last), "class"), "its last line is the crash")
            check(in_view(browser, last), "and it is in the window, not 2,000 lines below it (%s open)" % visit)
        browser.follow(browser.find("#first-marked"))
        check(in_view(browser, "#L100") and "marked" in browser.attribute(browser.find("#L100"), "class"),
              "the first error is a link away")
        browser.screenshot("big-log-end")

        browser.go(base + "/reports/2")
        names = [browser.text(e) for e in browser.find_all("a.entry-link")]
        check(names == [LOG + "/game.log", LOG + "/网络.log"], "the GBK names read as Chinese: %r" % names)
        choose(browser, "#names", "BIG5")
        browser.follow(browser.find("#names-button"))
        other = [browser.text(e) for e in browser.find_all("a.entry-link")]
        check("names=BIG5" in browser.url() and other != names, "another code page reads them otherwise")
        choose(browser, "#names", "GBK")
        browser.follow(browser.find("#names-button"))
        browser.follow(browser.find("a.entry-link"))
        check(browser.text(browser.find("#entry-name")) == LOG + "/game.log", "the log's page names it the same")
        return walk_result()
    finally:
        end_walk(browser, driver, inbox, cluster, name, work)


if __name__ == "__main__":
    sys.exit(main())
