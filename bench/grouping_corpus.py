#!/usr/bin/env python3
"""How well reports group by what broke, on a labelled corpus posted
through the running service.

The corpus (deterministic for a seed): 40 problems with Zipf-like counts
(3,145 reports by default) over 3 games and 6 versions, two of them new in
the newest version; titles as players write them (English, Russian,
Chinese, Portuguese, German, misspelt, with emoji, and words any problem
shares: "crash", "help"); logs of INFO/WARN noise with times and numbers,
a benign "[Achievements] ... Failed to sync stats (HTTP 429)" ERROR line in
many of them before the real failure; the failures: crashes with a
minidump in the archive (some also logging the site as an access-violation
line, some faulting inside a graphics driver whose offset moves with the
driver's version while the game's own frame stays), access-violation lines
naming module+offset, FATAL lines with varying numbers, plain ERROR lines,
and feedback with no failure at all. The minidumps are written here from
the documented format (header, stream directory, exception, module list,
system info, the crashing thread with its stack memory and context).

The archives go to the service's storage folder as a player's upload puts
them, the reports are posted with their logurl, and once every report is
placed it prints, per problem, the groups its reports are in and the
largest group's share, and the purity (each group's reports of its main
problem, over all reports); then it sets the corpus's one rule (the
Achievements line is never a failure line) through the API, waits for the
regroup, and prints them again with the top 10 signatures and whether a
benign line is among them.
Usage: grouping_corpus.py INBOX_BINARY [--postgres URL] [--reports N] [--seed N]
"""
import http.client
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "servers"))
from scale import free_port, wait_port  # noqa: E402

TOKEN = "bench-staff-token"
GAMES = ["Skyforge Tactics", "Lantern Row", "Pocket Brigade"]
VERSIONS = ["2.1.0", "2.2.0", "2.2.1", "2.3.0", "2.3.1", "2.4.0"]
BENIGN = "[Achievements] Failed to sync stats (HTTP 429)"
RULE = r"\[Achievements\].*HTTP 429"
EXE = {"Skyforge Tactics": "Skyforge.exe", "Lantern Row": "LanternRow.exe", "Pocket Brigade": "Brigade.exe"}
OWN_DLL = {"Skyforge Tactics": "SkyCore.dll", "Lantern Row": "LanternEngine.dll", "Pocket Brigade": "BrigadeRender.dll"}
DRIVER = "nvwgf2umx.dll"

# What players call a problem, in the languages the desk sees.
SUBJECTS = [("guild hall", "\u0433\u0438\u043b\u044c\u0434\u0438\u044f", "\u516c\u4f1a\u5927\u5385", "sal\u00e3o da guilda", "Gildenhalle"),
            ("loading screen", "\u044d\u043a\u0440\u0430\u043d \u0437\u0430\u0433\u0440\u0443\u0437\u043a\u0438", "\u52a0\u8f7d\u753b\u9762", "tela de carregamento", "Ladebildschirm"),
            ("match start", "\u043d\u0430\u0447\u0430\u043b\u043e \u043c\u0430\u0442\u0447\u0430", "\u6bd4\u8d5b\u5f00\u59cb", "in\u00edcio da partida", "Matchbeginn"),
            ("inventory", "\u0438\u043d\u0432\u0435\u043d\u0442\u0430\u0440\u044c", "\u80cc\u5305", "invent\u00e1rio", "Inventar"),
            ("alt-tab", "alt-tab", "\u5207\u51fa", "alt-tab", "Alt-Tab"),
            ("boss fight", "\u0431\u043e\u0441\u0441", "\u6253\u9996\u9886", "chef\u00e3o", "Bosskampf"),
            ("settings menu", "\u043d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438", "\u8bbe\u7f6e\u83dc\u5355", "menu de op\u00e7\u00f5es", "Einstellungen"),
            ("map", "\u043a\u0430\u0440\u0442\u0430", "\u5730\u56fe", "mapa", "Karte")]
VERBS = [("crash on {}", "\u0432\u044b\u043b\u0435\u0442 {}", "{}\u5d29\u6e83", "o jogo fecha no {}", "Absturz bei {}"),
         ("freeze in {}", "\u0437\u0430\u0432\u0438\u0441\u0430\u0435\u0442 {}", "{}\u5361\u6b7b", "trava no {}", "h\u00e4ngt bei {}"),
         ("black screen after {}", "\u0447\u0451\u0440\u043d\u044b\u0439 \u044d\u043a\u0440\u0430\u043d {}", "{}\u540e\u9ed1\u5c4f", "tela preta depois {}", "schwarzer Bildschirm nach {}")]
FEEDBACK = ["please add a {}", "{} is too hard", "more {} please", "I love the {}", "{} needs a search"]
GENERIC = ["crash", "game crashed!!", "help", "\u6e38\u620f\u5d29\u6e83", "\u0432\u044b\u043b\u0435\u0442", "it broke again",
           "jogo travou", "cant play", "bug"]
EMOJI = ["", "", "", " \U0001F62D", " \U0001F621", " \u2639\ufe0f", " !!!", " ??"]
FATALS = ["Out of memory allocating {n} bytes for {what}", "Assertion failed: {what} != nullptr ({file}.cpp:{n})",
          "D3D device removed (reason 0x{h:08x}) while {what}", "Shader compile failed for {what}, error {n}",
          "Save file corrupt at block {n} ({what})", "Network thread deadlock after {n} ms in {what}",
          "Lua panic: attempt to index nil value '{what}' at line {n}", "Vulkan: vkQueueSubmit returned {n} in {what}",
          "Pak file checksum mismatch 0x{h:x} in {what}.pak", "Audio device lost ({n} channels) in {what}"]
ERRORS = ["Failed to load texture {what}_{n}.dds", "Matchmaking ticket {n} rejected for {what}",
          "Animation graph {what} missing state {n}", "Physics island overflow ({n} bodies) in {what}",
          "Could not open replay {what}-{n}.rep"]
WHATS = ["guild_hall", "loading_screen", "match_start", "inventory", "boss_arena", "settings", "world_map", "lobby",
         "shop", "tutorial"]
NOISE = ["INFO frame {n} rendered in {f:.2f} ms", "INFO loaded asset pack {n}", "WARN slow frame {f:.1f} ms",
         "INFO player joined session {h:x}", "WARN launcher news feed timeout after {n} ms", "INFO gc freed {n} KB",
         "INFO errors=0 warnings={n}", "WARN texture streaming budget at {n}%"]


def typo(text, rng):
    if len(text) < 5 or rng.random() < 0.5:
        return text
    i = rng.randrange(1, len(text) - 2)
    op = rng.randrange(3)
    if op == 0:
        return text[:i] + text[i + 1:]
    if op == 1:
        return text[:i] + text[i + 1] + text[i] + text[i + 2:]
    return text[:i] + text[i] + text[i:]


def title_of(problem, rng):
    if rng.random() < 0.15:
        return rng.choice(GENERIC) + rng.choice(EMOJI)
    lang = rng.randrange(5)
    subject = SUBJECTS[problem["subject"]][lang]
    if problem["kind"] == "feedback":
        text = rng.choice(FEEDBACK).format(SUBJECTS[problem["subject"]][0])
    else:
        text = VERBS[problem["verb"]][lang].format(subject)
    if rng.random() < 0.4:
        text = text.upper() if rng.random() < 0.3 else text.capitalize()
    return typo(text, rng) + rng.choice(EMOJI)


def minidump(code, fault_module, fault_offset, modules, stack_addresses):
    """A minimal minidump of an AMD64 process: the exception, the module
    list, system info and the crashing thread with its stack and context."""
    out = bytearray()
    streams = []

    def put(data):
        while len(out) % 8:
            out.append(0)
        rva = len(out)
        out.extend(data)
        return rva, len(data)

    out.extend(b"\0" * 32)  # the header, written last
    bases = {}
    names = {}
    for i, (name, size) in enumerate(modules):
        bases[name] = 0x140000000 + i * 0x10000000
        encoded = name.encode("utf-16-le")
        names[name] = put(struct.pack("<I", len(encoded)) + encoded + b"\0\0")[0]
    stack_base = 0x000000AB1234000
    stack = b"".join(struct.pack("<Q", bases[m] + off) if m else struct.pack("<Q", off) for m, off in stack_addresses)
    stack_rva, stack_size = put(stack)
    fault_address = bases[fault_module] + fault_offset
    context = bytearray(1232)
    struct.pack_into("<I", context, 0x30, 0x10001F)
    struct.pack_into("<Q", context, 0x98, stack_base)  # rsp
    struct.pack_into("<Q", context, 0xF8, fault_address)  # rip
    context_rva, context_size = put(bytes(context))
    module_list = struct.pack("<I", len(modules))
    for name, size in modules:
        fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x20004, 0x0, 0x20004, 0x0, 0x3F, 0, 0x40004, 1, 0, 0, 0)
        module_list += struct.pack("<QIIII", bases[name], size, 0, 0x65000000, names[name]) + fixed + \
            struct.pack("<IIIIQQ", 0, 0, 0, 0, 0, 0)
    streams.append((4, put(module_list)))
    exception = struct.pack("<II", 1, 0) + struct.pack("<IIQQII", code, 0, 0, fault_address, 2, 0) + \
        struct.pack("<15Q", 0, 0x10, *([0] * 13)) + struct.pack("<II", context_size, context_rva)
    streams.append((6, put(exception)))
    system = struct.pack("<HHHBBIIIIIHH", 9, 6, 0x9E0A, 8, 1, 10, 0, 19045, 2, 0, 0, 0) + b"\0" * 24
    streams.append((7, put(system)))
    thread = struct.pack("<IIIIQ", 1, 0, 0x20, 0, 0x7FF000000000) + \
        struct.pack("<QII", stack_base, stack_size, stack_rva) + struct.pack("<II", context_size, context_rva)
    streams.append((3, put(struct.pack("<I", 1) + thread)))
    directory = b"".join(struct.pack("<III", kind, loc[1], loc[0]) for kind, loc in streams)
    dir_rva = put(directory)[0]
    struct.pack_into("<IIIIIIQ", out, 0, 0x504D444D, 0xA793, len(streams), dir_rva, 0, 0x65000000, 0)
    return bytes(out)


def make_problems(rng):
    kinds = ["dump"] * 12 + ["avline"] * 8 + ["fatal"] * 10 + ["error"] * 5 + ["feedback"] * 5
    rng.shuffle(kinds)
    kinds[0] = "dump"  # the top crash has dumps
    problems = []
    for i, kind in enumerate(kinds):
        game = GAMES[i % 3]
        p = {"id": i, "kind": kind, "game": game, "subject": rng.randrange(len(SUBJECTS)),
             "verb": rng.randrange(len(VERBS)), "what": rng.choice(WHATS),
             "first": rng.randrange(5), "offset": rng.randrange(0x1000, 0x7FFFFF) & ~0xF}
        if i in (3, 7):
            p["first"] = 5  # new in the newest version
        p["module"] = EXE[game] if rng.random() < 0.6 else OWN_DLL[game]
        p["in_driver"] = kind == "dump" and rng.random() < 0.3
        p["fatal"] = FATALS[i % len(FATALS)]
        p["error"] = ERRORS[i % len(ERRORS)]
        p["av_fatal"] = rng.random() < 0.5
        problems.append(p)
    return problems


def zipf_counts(total, n, s=1.07):
    weights = [1 / (r + 1) ** s for r in range(n)]
    counts = [max(1, int(total * w / sum(weights))) for w in weights]
    counts[0] += total - sum(counts)
    return counts


def log_of(problem, rng):
    lines = []
    t = rng.randrange(36000)

    def stamp():
        nonlocal t
        t += rng.randrange(1, 30)
        return "%02d:%02d:%02d.%03d" % (t // 3600 % 24, t // 60 % 60, t % 60, rng.randrange(1000))

    fill = {"n": 0, "f": 0.0, "h": 0}

    def noise(count):
        for _ in range(count):
            fill.update(n=rng.randrange(100000), f=rng.random() * 40, h=rng.getrandbits(32))
            lines.append(stamp() + " " + rng.choice(NOISE).format(**fill))

    noise(rng.randrange(20, 120))
    if rng.random() < 0.45:
        lines.append(stamp() + " ERROR " + BENIGN)
        noise(rng.randrange(1, 20))
    kind = problem["kind"]
    values = {"n": rng.randrange(1, 1 << 20), "h": rng.getrandbits(32), "what": problem["what"],
              "file": problem["what"]}
    dump = None
    if kind == "dump":
        offset = problem["offset"]
        own = EXE[problem["game"]]
        modules = [(own, 0x900000), (OWN_DLL[problem["game"]], 0x800000), ("ntdll.dll", 0x200000),
                   ("kernelbase.dll", 0x300000), (DRIVER, 0x4000000)]
        stack = [(None, rng.getrandbits(40)), ("ntdll.dll", 0x1234)]
        if problem["in_driver"]:
            # The driver's own offset moves with each driver version.
            fault = (DRIVER, 0x100000 + rng.randrange(4) * 0x20000)
            stack += [(problem["module"], offset), (own, 0x1000)]
        else:
            fault = (problem["module"], offset)
            stack += [(own, 0x2000), (own, 0x1000)]
        dump = minidump(0xC0000005, fault[0], fault[1], modules, stack)
        if rng.random() < 0.5 and not problem["in_driver"]:
            lines.append(stamp() + " FATAL Unhandled exception EXCEPTION_ACCESS_VIOLATION (0xC0000005) reading 0x%x in %s+0x%x"
                         % (rng.getrandbits(16), problem["module"], offset))
    elif kind == "avline":
        level = "FATAL" if problem["av_fatal"] else "ERROR"
        form = rng.randrange(2)
        if form == 0:
            lines.append(stamp() + " %s EXCEPTION_ACCESS_VIOLATION (0xC0000005) at 0x%x in %s+0x%x"
                         % (level, rng.getrandbits(44), problem["module"], problem["offset"]))
        else:
            lines.append(stamp() + " %s crash handler: code 0xc0000005 in %s+0x%X (thread %d)"
                         % (level, problem["module"].upper(), problem["offset"], rng.randrange(1, 64)))
    elif kind == "fatal":
        lines.append(stamp() + " FATAL " + problem["fatal"].format(**values))
    elif kind == "error":
        lines.append(stamp() + " ERROR " + problem["error"].format(**values))
    noise(rng.randrange(0, 8))
    return "\r\n".join(lines) + "\r\n", dump


class Service:
    def __init__(self, binary, database, storage, log):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "--port=%d" % self.port, "--db=" + database, "--storage=" + storage,
                                      "--quiet"], stdout=subprocess.DEVNULL, stderr=open(log, "w"),
                                     env=dict(os.environ, SNAGPOST_INBOX_TOKEN="bench:" + TOKEN + ":admin"))
        wait_port(self.port, 60)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def call(self, method, path, body=None, staff=True):
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        if staff:
            headers["Authorization"] = "Bearer " + TOKEN
        for attempt in range(3):
            try:
                self.conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
                reply = self.conn.getresponse()
                data = reply.read()
                return reply.status, json.loads(data) if data else None
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        raise RuntimeError("the service did not answer " + path)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


def pages(service, path):
    """Every item of a list, following its "next" (keyset pages, or numbered
    ones in a build before them)."""
    items = []
    while path:
        status, body = service.call("GET", path)
        if status != 200:
            raise RuntimeError("%s: %d %s" % (path, status, body))
        key = "reports" if "reports" in body else "groups"
        items += body[key]
        path = body.get("next")
    return items


def placements(service):
    """Each report's group, and each group as the API gives it."""
    groups_of = {r["id"]: r["group"] for r in pages(service, "/api/reports?per_page=200")}
    groups = {g["id"]: g for g in pages(service, "/api/groups?sort=count&per_page=200")}
    return groups_of, groups


def settle(service, count, seconds=300):
    """Waits until every report is placed and the placing has stopped moving them."""
    deadline = time.time() + seconds
    last, steady = None, 0
    while time.time() < deadline:
        groups_of, groups = placements(service)
        done = len(groups_of) == count and all(groups_of.values())
        if done and groups_of == last:
            steady += 1
            if steady >= 3:
                return groups_of, groups
        else:
            steady = 0
        last = groups_of
        time.sleep(1.0)
    raise RuntimeError("the reports did not settle in their groups")


def measure(label, problems, truth, groups_of, groups):
    by_problem = {}
    by_group = {}
    for report, group in groups_of.items():
        p = truth[report]
        by_problem.setdefault(p, {}).setdefault(group, 0)
        by_problem[p][group] += 1
        by_group.setdefault(group, {}).setdefault(p, 0)
        by_group[group][p] += 1
    majority = sum(max(members.values()) for members in by_group.values())
    purity = majority / len(groups_of)
    print("\n== %s: %d reports in %d groups, purity %.3f" % (label, len(groups_of), len(by_group), purity))
    print("%-4s %-9s %-17s %7s %7s %8s" % ("#", "kind", "game", "reports", "groups", "largest"))
    targeted = []
    for p in problems:
        members = by_problem.get(p["id"], {})
        total = sum(members.values())
        share = max(members.values()) / total if total else 0
        print("%-4d %-9s %-17s %7d %7d %7.0f%%" % (p["id"], p["kind"] + ("/drv" if p["in_driver"] else ""),
                                                  p["game"], total, len(members), share * 100))
        if p["kind"] in ("dump", "fatal") or (p["kind"] == "avline" and p["av_fatal"]):
            targeted.append(len(members))
    # Purity over the groups of the problems with a dump or a FATAL line.
    tgt_ids = {p["id"] for p in problems if p["kind"] in ("dump", "fatal") or (p["kind"] == "avline" and p["av_fatal"])}
    tgt_groups = {g for pid in tgt_ids for g in by_problem.get(pid, {})}
    tgt_purity = sum(max(by_group[g].values()) for g in tgt_groups) / max(1, sum(sum(by_group[g].values()) for g in tgt_groups))
    failure_ids = {p["id"] for p in problems if p["kind"] != "feedback"}
    failure_groups = {g for pid in failure_ids for g in by_problem.get(pid, {})}
    print("problems with a dump or a FATAL line: %d, %.2f groups each (most %d), purity of their groups %.3f"
          % (len(targeted), sum(targeted) / max(1, len(targeted)), max(targeted or [0]), tgt_purity))
    print("all failure problems: %d groups for %d problems" % (len(failure_groups), len(failure_ids)))
    top = sorted(groups.values(), key=lambda g: -g["reports"])[:10]
    print("top 10 signatures:")
    benign = False
    for g in top:
        line = g["failure_line"] or "(feedback) " + g["title"]
        benign = benign or "[Achievements]" in line
        print("  %5d  %-8s %s" % (g["reports"], g.get("kind", ""), line[:110]))
    print("a benign ERROR line in the top 10: %s" % ("YES" if benign else "no"))
    return sum(targeted) / max(1, len(targeted)), tgt_purity, benign


def main():
    args = sys.argv[1:]
    binary = args[0]
    reports = int(args[args.index("--reports") + 1]) if "--reports" in args else 3145
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 31
    pg = args[args.index("--postgres") + 1] if "--postgres" in args else ""
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="snagpost-grouping-")
    service = None
    try:
        storage = os.path.join(work, "storage")
        os.makedirs(os.path.join(storage, "logs"))
        problems = make_problems(rng)
        counts = zipf_counts(reports, len(problems))
        plan = []
        for p, n in zip(problems, counts):
            plan += [p] * n
        rng.shuffle(plan)
        database = os.path.join(work, "r.db")
        if pg:
            # A fresh database of the cluster for each run.
            subprocess.run(["psql", pg, "-c", "CREATE DATABASE grouping_%d" % os.getpid()], check=True,
                           capture_output=True)
            database = pg.rsplit("/", 1)[0] + "/grouping_%d" % os.getpid()
        service = Service(binary, database, storage, os.path.join(work, "inbox.log"))
        truth = {}
        dumps = 0
        started = time.time()
        for i, p in enumerate(plan):
            log, dump = log_of(p, rng)
            logurl = ""
            if p["kind"] != "feedback" or rng.random() < 0.7:
                name = "logs/%s-%d.zip" % (p["game"].replace(" ", "_"), i)
                with zipfile.ZipFile(os.path.join(storage, name), "w", zipfile.ZIP_DEFLATED) as z:
                    z.writestr("Logs\\game.log", log)
                    if dump:
                        z.writestr("Logs\\crash.dmp", dump)
                        dumps += 1
                logurl = "ftp://127.0.0.1/" + name
            version = VERSIONS[rng.randrange(p["first"], 6)]
            doc = {"playername": "player%d" % rng.randrange(2000), "title": title_of(p, rng), "logurl": logurl,
                   "content": "", "gameversion": version, "gamename": p["game"], "type": "2", "gameid": "1"}
            status, body = service.call("POST", "/feedback", doc, staff=False)
            if status != 200:
                raise RuntimeError("a post was refused: %d %s" % (status, body))
            truth[body["id"]] = p["id"]
        print("corpus: %d reports (%d with a minidump) of %d problems posted in %.1f s; seed %d, %s"
              % (len(plan), dumps, len(problems), time.time() - started, seed, "PostgreSQL" if pg else "SQLite"))
        groups_of, groups = settle(service, len(plan))
        measure("before the rule", problems, truth, groups_of, groups)
        status, body = service.call("POST", "/api/rules", {"kind": "ignore", "pattern": RULE,
                                                           "note": "the achievements service's rate limit: harmless"})
        if status == 404:
            print("\nthis build has no grouping rules: measured without")
            return
        if status != 201:
            raise RuntimeError("the rule was refused: %d %s" % (status, body))
        started = time.time()
        deadline = time.time() + 300
        while not service.call("GET", "/api/rules")[1]["regrouped"]:
            if time.time() > deadline:
                raise RuntimeError("no regroup")
            time.sleep(0.2)
        groups_of, groups = settle(service, len(plan))
        print("\nregrouped after the rule in %.1f s (with the wait for a steady placing)" % (time.time() - started))
        each, purity, benign = measure("with the rule", problems, truth, groups_of, groups)
        print("\ntargets: <= 1.1 groups each: %s (%.2f); purity >= 0.98: %s (%.3f); no benign line in the top 10: %s"
              % ("met" if each <= 1.1 else "MISSED", each, "met" if purity >= 0.98 else "MISSED", purity,
                 "met" if not benign else "MISSED"))
    finally:
        if service:
            service.stop()
        if pg:
            subprocess.run(["psql", pg, "-c", "DROP DATABASE IF EXISTS grouping_%d WITH (FORCE)" % os.getpid()],
                           capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
