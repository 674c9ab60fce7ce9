"""Reading the tags and stream info of many small files in one Python
process: velmor's module against mutagen, and velmor with threads.
  python_read.py FOLDER [THREADS] [ROUNDS]
FOLDER holds the files (made by bench/compare); prints one line per way:
"<way> files=N seconds=S per_file_us=U" and the ratios to mutagen.

The ways: mutagen and velmor.File in one thread; velmor.File in THREADS
threads of Python, each given an equal share of the files up front (as a
program that splits its work would: no submission per file); and
velmor.read_many, which reads in THREADS threads of the library while the
calling thread makes the Python objects. Every way touches the same values
(all items and four figures of the info). The ways take turns for ROUNDS
rounds (default 7) after an untimed first pass, so that a change of the
machine's load falls on all of them; the best round of each counts."""
import os
import sys
import threading
import time

import velmor
from mutagen.mp4 import MP4


def touch(tags, info):
    check = int(info.length * 1000) + info.bitrate + info.sample_rate + info.channels
    for key, value in tags.items():
        if isinstance(value, list):
            check += len(value)
    return check


def with_mutagen(paths):
    total = 0
    for p in paths:
        f = MP4(p)
        total += touch(f.tags or {}, f.info)
    return total


def with_velmor(paths):
    total = 0
    for p in paths:
        f = velmor.File(p)
        total += touch(f, f.info)
    return total


def in_threads(threads):
    """velmor.File in `threads` Python threads, each with its share."""
    def run(paths):
        shares = [paths[i::threads] for i in range(threads)]
        totals = [0] * threads
        def work(i):
            totals[i] = with_velmor(shares[i])
        started = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for t in started:
            t.start()
        for t in started:
            t.join()
        return sum(totals)
    return run


def batched(threads):
    def run(paths):
        return sum(touch(f, f.info) for f in velmor.read_many(paths, threads=threads))
    return run


def main():
    folder = sys.argv[1]
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    paths = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    ways = [
        ("mutagen", with_mutagen),
        ("velmor", with_velmor),
        ("velmor-threads-%d" % threads, in_threads(threads)),
        ("velmor-read_many-%d" % threads, batched(threads)),
    ]
    # velmor's ways see the same values: a way that skipped work would show
    # (mutagen's figures differ from velmor's where their readings do:
    # presented duration, channels from the codec configuration).
    checks = {name: run(paths) for name, run in ways}
    if len(set(v for name, v in checks.items() if name != "mutagen")) != 1:
        sys.exit("the ways disagree: %r" % checks)
    best = {name: float("inf") for name, _ in ways}
    load_at_start = os.getloadavg()
    for _ in range(rounds):
        for name, run in ways:
            start = time.perf_counter()
            run(paths)
            best[name] = min(best[name], time.perf_counter() - start)
    for name, seconds in best.items():
        print("%s files=%d seconds=%.4f per_file_us=%.1f" % (
            name, len(paths), seconds, seconds / len(paths) * 1e6))
    for name, seconds in best.items():
        if name != "mutagen":
            print("ratio %s/mutagen=%.3f" % (name, seconds / best["mutagen"]))
    print("load average (1, 5, 15 min) at the start %.2f %.2f %.2f, at the end %.2f %.2f %.2f" % (
        load_at_start + os.getloadavg()))


if __name__ == "__main__":
    main()
