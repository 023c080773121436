#!/usr/bin/env python3
"""Writes a deterministic tree of game logs that compresses like real ones.

Text logs carry timestamps, levels, repeated message templates and random
ids; a few binary dumps are mostly noise; folders nest; some files and
folders are empty. The same size and seed always give the same bytes.

Usage: gen_logs.py small|many|medium|large|dump OUT_DIR
  small   about 5 MB in 50 files
  many    20,000 files of 4 KB
  medium  about 200 MB in 2,000 files
  large   about 1 GB in 500 files
  dump    one crash dump of 1 GiB
"""
import os
import random
import sys

SIZES = {"small": (5 << 20, 50), "many": (20000 * 4096, 20000), "medium": (200 << 20, 2000), "large": (1 << 30, 500), "dump": (1 << 30, 1)}
LEVELS = ["DEBUG", "INFO", "INFO", "INFO", "WARN", "ERROR"]
TEMPLATES = [
    "frame {n} rendered in {ms}ms, draw calls {dc}",
    "player {id} joined match {match} on map {map}",
    "asset {asset} loaded from pak {pak} ({kb} KB)",
    "net: rtt {ms}ms loss {loss}% to server {ip}",
    "ai: hero {id} switched state {a} -> {b}",
    "gc: collected {kb} KB in {ms}ms",
    "shader {asset} compiled for pipeline {pak}",
    "input: device {id} connected",
]
MAPS = ["canyon", "harbor", "citadel", "jungle", "tundra"]
STATES = ["idle", "chase", "attack", "flee", "dead"]


def log_text(rng, size):
    out = []
    total = 0
    t = rng.randrange(0, 86400)
    while total < size:
        t += rng.randrange(0, 3)
        template = rng.choice(TEMPLATES)
        line = "2026-12-%02d %02d:%02d:%02d.%03d [%s] [T%d] %s\n" % (
            1 + (t // 86400) % 28, (t // 3600) % 24, (t // 60) % 60, t % 60, rng.randrange(1000),
            rng.choice(LEVELS), rng.randrange(1, 17),
            template.format(n=rng.randrange(10**6), ms=rng.randrange(1, 90), dc=rng.randrange(200, 4000),
                            id="%08x" % rng.getrandbits(32), match=rng.randrange(10**5), map=rng.choice(MAPS),
                            asset="%s_%04d" % (rng.choice(MAPS), rng.randrange(10000)), pak=rng.randrange(40),
                            kb=rng.randrange(1, 9000), loss=rng.randrange(0, 5),
                            ip="10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(256)),
                            a=rng.choice(STATES), b=rng.choice(STATES)))
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def dump_bytes(rng, size):
    # Mostly noise with some zero pages, as minidumps are.
    chunks, made = [], 0
    while made < size:
        chunks.append(bytes(4096) if rng.random() < 0.3 else rng.randbytes(4096))
        made += 4096
    return b"".join(chunks)[:size]


def main():
    kind, out = sys.argv[1], sys.argv[2]
    total, count = SIZES[kind]
    rng = random.Random(kind)
    if kind == "dump":
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "crash.dmp"), "wb") as f:
            for _ in range(total >> 26):
                f.write(dump_bytes(rng, 1 << 26))
        return
    dumps = max(2, count // 100)
    # A fifth of the bytes are dumps, except in the tree of small files,
    # where every file is the same size.
    dump_share = total // count * dumps if kind == "many" else total // 5
    text_files = count - dumps - 2
    for i in range(count):
        depth = rng.randrange(0, 4)
        folder = os.path.join(out, *["sub%d" % rng.randrange(6) for _ in range(depth)])
        os.makedirs(folder, exist_ok=True)
        if i < 2:
            open(os.path.join(folder, "empty-%d.log" % i), "wb").close()
        elif i < 2 + dumps:
            with open(os.path.join(folder, "crash-%d.dmp" % i), "wb") as f:
                f.write(dump_bytes(rng, dump_share // dumps))
        else:
            with open(os.path.join(folder, "client-%d.log" % i), "wb") as f:
                f.write(log_text(rng, (total - dump_share) // text_files))
    os.makedirs(os.path.join(out, "empty-folder", "inner"), exist_ok=True)


if __name__ == "__main__":
    main()
