#!/usr/bin/env python3
"""The inbox pages in a real headless Chromium, driven through chromedriver.

Starts snagpost-inbox with a storage folder holding one archive, posts two
reports the way the tool does, then in the browser: opens the list, searches
by player name, opens the report, and reads its content and archive entries.
Exits 77 (skipped) when Chromium or its driver is not installed.
Usage: browser_test.py SNAGPOST_INBOX_BINARY
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp()]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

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

    def type(self, element, text):
        self.s("POST", "/element/%s/value" % element, {"text": text})

    def quit(self):
        self.s("DELETE", "")


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def main():
    if not CHROMIUM or not DRIVER:
        print("skipped: chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
        return 77
    inbox_binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="snagpost-browser-")
    storage = os.path.join(work, "store")
    os.makedirs(os.path.join(storage, "logs"))
    with zipfile.ZipFile(os.path.join(storage, "logs", "demo-player1-PC-log-5.zip"), "w") as z:
        z.writestr("Logs\\", "")
        z.writestr("Logs\\client.log", "x" * 1234)
    inbox_port, driver_port = free_port(), free_port()
    inbox = subprocess.Popen([inbox_binary, "--port=%d" % inbox_port, "--db=" + os.path.join(work, "r.db"),
                              "--storage=" + storage], stdout=subprocess.DEVNULL)
    driver = subprocess.Popen([DRIVER, "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    browser = None
    try:
        wait_port(inbox_port)
        wait_port(driver_port)
        base = "http://127.0.0.1:%d" % inbox_port
        for player, title, logurl in [("someone", "Old report", ""),
                                      ("player1", "Freeze <in> match", "ftp://127.0.0.1/logs/demo-player1-PC-log-5.zip")]:
            doc = {k: "" for k in ["email", "qq", "phone", "gameid", "playerid", "heroid", "type", "source",
                                   "launcherversion", "gameversion", "gamename", "gamemode"]}
            doc.update(playername=player, title=title, logurl=logurl, content="It froze.<br>Twice.")
            req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                         headers={"Content-Type": "Application/json", "Accept": "Application/json"})
            urllib.request.urlopen(req, timeout=10).read()

        browser = WebDriver(driver_port)
        browser.go(base + "/")
        check(browser.text(browser.find("#count")) == "2 reports", "the list shows both reports")
        browser.type(browser.find("#player"), "player1")
        browser.click(browser.find("#search"))
        links = browser.find_all("a.report-link")
        check(browser.text(browser.find("#count")) == "1 reports", "the search by player finds one")
        check(browser.text(links[-1]) == "Freeze <in> match", "the title is shown as text")
        browser.click(links[-1])
        check(browser.text(browser.find("#field-content")) == "It froze.\nTwice.", "the content keeps its line break")
        entries = browser.text(browser.find("#entries"))
        check("Logs\\client.log 1234" in entries, "the archive's entries are listed")
        check(browser.text(browser.find("#download")) == "Download the archive", "the archive can be downloaded")
        print("1 passed, 0 failed")
        return 0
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
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
