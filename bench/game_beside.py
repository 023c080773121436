#!/usr/bin/env python3
"""A stand-in game beside the packer: what a player feels while a report is made.

The game (bench/stand_in_game.cpp) runs its threads at normal priority, in
two modes: "frames", a fixed amount of work a frame on every thread and a
barrier, as a job system does (a frame waits for its slowest thread), and
"work", the same threads without the barrier (iterations per 100 ms). It
runs at 8 threads and at one thread a core, alone and while the tree
(bench/gen_logs.py, default "large": 1 GiB in 500 files) is packed three
times over, by snagpost (its default: the idle cores less one, one floor
worker at the default class, the rest in SCHED_IDLE; the upload aimed at a
closed port) and by `tar | pigz -p CORES`. Prints, for the time the packer
ran: frames lost against the game alone, the 99th-percentile frame time
against the game alone's, work lost, and the packing time beside the game
and alone. The game alone is measured in the same run, in spells between
the packs as long as each pack, since the host's own load drifts. Targets: at most 5 % of frames lost, p99 within 1.5x, and
packing beside the game no slower than tar | pigz beside it.
Usage: bench/game_beside.py [small|medium|large] [ROUNDS] [GAME_THREADS,...]
(default game threads: 8 and one a core)
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(TOP, "build-bench")
CORES = os.cpu_count()
WORK_PER_FRAME = 5000000  # about 11 ms a frame on this machine's cores


def build():
    if shutil.which("pigz") is None:
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "pigz"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-S", TOP, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DSNAGPOST_BUILD_TESTS=OFF",
                    "-DSNAGPOST_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(CORES), "--target", "snagpost", "stand_in_game"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "snagpost"), os.path.join(BUILD, "bench", "stand_in_game")


def tree(size):
    data = os.path.join(BUILD, "data", size)
    if not os.path.isdir(data):
        subprocess.run([sys.executable, os.path.join(TOP, "bench", "gen_logs.py"), size, data + ".tmp"], check=True)
        os.rename(data + ".tmp", data)
    return data


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def packers(snagpost, data):
    port = closed_port()

    def snagpost_pack():
        work = tempfile.mkdtemp(prefix="snagpost-beside-")
        env = dict(os.environ, SNAGPOST_CONFIG="/dev/null", SNAGPOST_OUTBOX_DIR=os.path.join(work, "outbox"))
        subprocess.run([snagpost, "-log=" + data, "-ftp=127.0.0.1:%d" % port, "-api=http://127.0.0.1:%d/" % port],
                       cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
        shutil.rmtree(work, ignore_errors=True)

    def pigz_pack():
        subprocess.run("tar -C '%s' -cf - . | pigz -p %d > /dev/null" % (data, CORES), shell=True, check=True,
                       timeout=900)

    return {"snagpost": snagpost_pack, "tar | pigz": pigz_pack}


def game(binary, mode, threads, seconds):
    """seconds 0: the game runs until its standard input is closed."""
    return subprocess.Popen([binary, mode, str(threads), str(seconds), str(WORK_PER_FRAME)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def frames_in(lines, start, end):
    """Frame times (ms) of the frames that ended inside [start, end], and their count a second."""
    ends = [float(l) for l in lines if l.strip()]
    times = [(b - a) * 1000 for a, b in zip(ends, ends[1:]) if start <= b <= end]
    return times, len(times) / max(end - start, 1e-9)


def work_in(lines, start, end):
    ticks = [l.split() for l in lines if l.strip()]
    done = [int(n) for t, n in ticks if start <= float(t) <= end]
    return statistics.mean(done) if done else 0.0


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else 0.0


def beside(game_binary, mode, threads, pack, rounds):
    """The game while pack runs rounds times, each pack between two spells of
    the game alone as long as it; (game lines, [(start, end)] of each pack,
    [(start, end)] of the game alone). The host is shared: what the game does
    alone is measured in the same run, beside the packs, not once before."""
    proc = game(game_binary, mode, threads, 0)
    time.sleep(1.0)
    windows, gaps = [], []
    last = time.monotonic()
    for _ in range(rounds):
        start = time.monotonic()
        pack()
        end = time.monotonic()
        windows.append((start, end))
        # Alone for as long as the pack took, its first 0.2 s left out (the
        # packer's files are still being removed).
        time.sleep(0.2)
        rest = max(1.0, end - start)
        gaps.append((time.monotonic(), time.monotonic() + rest))
        time.sleep(rest)
    out, _ = proc.communicate(input="", timeout=120)  # its input closes: it prints and ends
    return out.splitlines(), windows, gaps


def main():
    size = sys.argv[1] if len(sys.argv) > 1 else "large"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    snagpost, game_binary = build()
    data = tree(size)
    tools = packers(snagpost, data)
    pack_alone = {}
    for name, pack in tools.items():
        times = []
        for _ in range(rounds):
            start = time.monotonic()
            pack()
            times.append(time.monotonic() - start)
        pack_alone[name] = statistics.median(times)
    print("packing the %s tree alone: %s" % (size, ", ".join("%s %.2f s" % kv for kv in pack_alone.items())))
    ok = True
    print("%-22s %-11s %12s %14s %10s %14s %8s" % ("game", "packer", "frames lost", "p99 frame", "work lost",
                                                   "pack beside", "alone"))
    counts = [int(t) for t in sys.argv[3].split(",")] if len(sys.argv) > 3 else sorted({8, CORES})
    for threads in counts:
        label = "%d threads, frames" % threads
        results = {}
        for name, pack in tools.items():
            flines, windows, gaps = beside(game_binary, "frames", threads, pack, rounds)
            times, rates, base_times, base_rates = [], [], [], []
            for (start, end), (gap_start, gap_end) in zip(windows, gaps):
                t, r = frames_in(flines, start, end)
                times += t
                rates.append(r)
                t, r = frames_in(flines, gap_start, gap_end)
                base_times += t
                base_rates.append(r)
            lost = 1 - statistics.mean(rates) / statistics.mean(base_rates)
            wl, wwindows, wgaps = beside(game_binary, "work", threads, pack, 1)
            alone_work = statistics.mean(work_in(wl, s, e) for s, e in wgaps)
            work_lost = 1 - statistics.mean(work_in(wl, s, e) for s, e in wwindows) / alone_work if alone_work else 0.0
            packed = statistics.median(e - s for s, e in windows)
            results[name] = (lost, p99(times) / p99(base_times), packed)
            print("%-22s %-11s %11.1f%% %6.1f ms %4.2fx %9.1f%% %12.2f s %6.2f s" % (
                label, name, lost * 100, p99(times), p99(times) / p99(base_times), work_lost * 100, packed,
                pack_alone[name]))
            print("%-22s %-11s %12s %6.1f ms" % ("", "(alone)", "-", p99(base_times)))
        lost, slow, packed = results["snagpost"]
        good = lost <= 0.05 and slow <= 1.5 and packed <= results["tar | pigz"][2]
        ok = ok and good
        print("  targets (<= 5 %% frames lost, p99 <= 1.5x, packing no slower than tar | pigz): %s" %
              ("met" if good else "NOT MET"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
