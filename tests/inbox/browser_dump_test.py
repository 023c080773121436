#!/usr/bin/env python3
"""A report's crash dump as staff see it, in a real headless Chromium.

Runs the Windows build's crashing program under wine, which writes a dump
of itself with MiniDumpWriteDump; starts snagpost-inbox (a SQLite file, or
with --postgres a fresh database of the test run's cluster) with a storage
folder holding an archive with that dump; uploads the program's GNU ld map
through the API; then opens the report in the browser and reads the dump's
exception, its faulting module and the frames, named by the map and marked
as scanned.
Exits 77 (skipped) when Chromium, its driver, wine or the Windows build is
missing, and fails instead in CI (CI=true), where every part must run; a
build that leaves the Windows program's cases to another (WINDOWS_BUILD
"-") skips.
Usage: browser_dump_test.py SNAGPOST_INBOX_BINARY WINDOWS_BUILD WINE_PREFIXES [--postgres]
"""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (CHROMIUM, DRIVER, FAILED, WebDriver, check, end_walk, inbox_address, skip,  # noqa: E402
                          start_walk, wait_port, walk_database)


def wine_env(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    return env


def make_dump(windows_build, prefixes, folder):
    """The crashing program's dump, in a wine prefix made once (as the C++
    tests make theirs, under the same lock)."""
    prefix = os.path.join(prefixes, "cp1252")
    os.makedirs(prefixes, exist_ok=True)
    env = wine_env(prefix)
    with open(prefix + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(prefix, ".snagpost-ready")):
            subprocess.run(["wine", "wineboot", "--init"], env=env, capture_output=True, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=300)
            open(os.path.join(prefix, ".snagpost-ready"), "w").close()
    dump = os.path.join(folder, "crash.dmp")
    subprocess.run(["wine", os.path.join(windows_build, "tests", "windows", "crasher.exe"),
                    "Z:" + dump.replace("/", "\\")], env=env, capture_output=True, timeout=120)
    with open(dump, "rb") as f:
        return f.read()


def main():
    inbox_binary, windows_build, prefixes = sys.argv[1], sys.argv[2], sys.argv[3]
    if windows_build == "-":
        print("skipped: this build leaves the Windows program's cases to another (SNAGPOST_WINDOWS_TESTS=OFF)")
        return 77
    if not CHROMIUM or not DRIVER:
        return skip("chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)")
    if not windows_build or not os.path.exists(os.path.join(windows_build, "tests", "windows", "crasher.exe")):
        return skip("this build was not given a Windows build with crasher.exe (SNAGPOST_WINDOWS_BUILD)")
    if not shutil.which("wine"):
        return skip("wine is not installed")
    work = tempfile.mkdtemp(prefix="snagpost-browser-dump-")
    os.chmod(work, 0o755)
    name = "browser_dump_%d" % os.getpid()
    database = walk_database(work, name)
    if database is None:
        return skip("no PostgreSQL cluster (scripts/test.sh starts one)")
    cluster = os.environ.get("SNAGPOST_TEST_POSTGRES", "")
    storage = os.path.join(work, "store")
    os.makedirs(storage)
    env = dict(os.environ)
    env["SNAGPOST_INBOX_TOKEN"] = "dump-walk-token"
    inbox, driver, driver_port = start_walk([inbox_binary, "--port=0", "--db=" + database, "--storage=" + storage], env)
    browser = None
    try:
        base = inbox_address(inbox)
        dump = make_dump(windows_build, prefixes, work)
        check(dump[:4] == b"MDMP", "the crashing program wrote a dump")
        with zipfile.ZipFile(os.path.join(storage, "crash.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("Logs\\client.log", "10:00:01 INFO client started\r\n")
            z.writestr("Logs\\crash.dmp", dump)
        doc = {k: "x" for k in ["email", "qq", "phone", "gameid", "playerid", "heroid", "source", "launcherversion",
                                "gamename", "gamemode", "content"]}
        doc.update(playername="player1", title="crashed in the hall", type="2", gameversion="2.4.0",
                   logurl="ftp://127.0.0.1/crash.zip")
        req = urllib.request.Request(base + "/feedback", data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "Application/json", "Accept": "Application/json"})
        urllib.request.urlopen(req, timeout=10).read()
        with open(os.path.join(windows_build, "tests", "windows", "crasher.map"), "rb") as f:
            req = urllib.request.Request(base + "/api/maps?module=crasher.exe&version=2.4.0.17", data=f.read(),
                                         method="POST", headers={"Authorization": "Bearer dump-walk-token",
                                                                 "Content-Type": "text/plain"})
            check(urllib.request.urlopen(req, timeout=20).status == 200, "the program's GNU ld map is taken")

        wait_port(driver_port)
        browser = WebDriver(driver_port, work)
        browser.go(base + "/reports/1?token=dump-walk-token")
        check(browser.text(browser.find("#dump-code")) == "0xc0000005 EXCEPTION_ACCESS_VIOLATION",
              "the report shows the dump's exception")
        check(browser.text(browser.find("#dump-site")).startswith("crasher.exe+0x"), "and its faulting module+offset")
        rows = browser.find_all("#dump-frames tr.frame")
        functions = [browser.text(browser.find_all("#dump-frames tr.frame td.function")[i]) for i in range(len(rows))]
        hows = [browser.text(e) for e in browser.find_all("#dump-frames tr.frame td.how")]
        check(functions and functions[0].startswith("crasher_fault+0x"), "the top frame is named by the map")
        check(any(f.startswith("crasher_middle+0x") for f in functions[1:]), "its caller is found on the stack")
        check(hows and hows[0] == "exception" and all(h == "scanned" for h in hows[1:]),
              "the frames after the first are marked as scanned")
        modules = browser.text(browser.find("#dump-modules"))
        check("crasher.exe" in modules and "2.4.0.17" in modules, "the module list shows the program's version")
        browser.screenshot("dump")
        return 0 if FAILED[0] == 0 else 1
    finally:
        end_walk(browser, driver, inbox, cluster, name if "--postgres" in sys.argv else "", work)

if __name__ == "__main__":
    sys.exit(main())
