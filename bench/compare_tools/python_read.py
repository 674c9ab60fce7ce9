"""Reading the tags and stream info of many small files in one Python
process: velmor's module against mutagen, and velmor with threads.
  python_read.py FOLDER [THREADS]
FOLDER holds the files (made by bench/compare); prints one line per way:
"<way> files=N seconds=S per_file_us=U" and the ratios to mutagen.
Each way runs 3 times after a first untimed pass; the best run counts."""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import velmor
from mutagen.mp4 import MP4


def touch(tags, info):
    check = int(info.length * 1000) + info.bitrate + info.sample_rate + info.channels
    for key, value in tags.items():
        if isinstance(value, list):
            check += len(value)
    return check


def with_mutagen(path):
    f = MP4(path)
    return touch(f.tags or {}, f.info)


def with_velmor(path):
    f = velmor.File(path)
    return touch(f, f.info)


def best(run, paths):
    run(paths)
    times = []
    for _ in range(3):
        start = time.perf_counter()
        run(paths)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    folder = sys.argv[1]
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    paths = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    pool = ThreadPoolExecutor(threads)
    ways = [
        ("mutagen", lambda ps: [with_mutagen(p) for p in ps]),
        ("velmor", lambda ps: [with_velmor(p) for p in ps]),
        ("velmor-threads-%d" % threads, lambda ps: list(pool.map(with_velmor, ps, chunksize=16))),
    ]
    results = {}
    for name, run in ways:
        seconds = best(run, paths)
        results[name] = seconds
        print("%s files=%d seconds=%.4f per_file_us=%.1f" % (
            name, len(paths), seconds, seconds / len(paths) * 1e6))
    for name, seconds in results.items():
        if name != "mutagen":
            print("ratio %s/mutagen=%.3f" % (name, seconds / results["mutagen"]))


if __name__ == "__main__":
    main()
