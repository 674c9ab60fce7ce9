"""Threads reading different files at once (the library works without the
interpreter's lock) get what one thread gets; saves from threads run one at
a time and all land."""
import os
import shutil
from concurrent.futures import ThreadPoolExecutor

import velmor
from conftest import CORPUS, corpus_files


def readable():
    out = []
    for name in corpus_files():
        try:
            velmor.File(os.path.join(CORPUS, name))
        except velmor.Error:
            continue
        out.append(os.path.join(CORPUS, name))
    return out


def summary(path):
    f = velmor.File(path)
    return sorted(f.keys()), repr(sorted(f.items())), f.info.length, f.info.channels


def test_threads_read_what_one_thread_reads():
    paths = readable() * 4
    alone = [summary(p) for p in paths]
    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(summary, paths))
    assert together == alone


def test_saves_from_threads_all_land(tmp_path):
    paths = []
    for i in range(12):
        path = tmp_path / ("file-%d.m4a" % i)
        shutil.copyfile(os.path.join(CORPUS, "taglib", "has-tags.m4a"), path)
        paths.append(str(path))

    def save(path):
        f = velmor.File(path)
        f["\xa9nam"] = [os.path.basename(path)]
        f.save()
        return velmor.File(path)["\xa9nam"]

    with ThreadPoolExecutor(6) as pool:
        titles = list(pool.map(save, paths))
    assert titles == [[os.path.basename(p)] for p in paths]
