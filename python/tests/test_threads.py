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


def outcome(path):
    """What File(path) gives: its summary, or the status it fails with."""
    try:
        return summary(path)
    except velmor.Error as e:
        return ("error", int(e.status), e.message)


def test_read_many_reads_what_file_reads():
    # Every file of the corpus, readable or not, several times over, so that
    # the threads overtake one another.
    paths = [os.path.join(CORPUS, n) for n in corpus_files()] * 3
    alone = [outcome(p) for p in paths]
    for threads in (1, 3, 8):
        got = velmor.read_many(paths, threads=threads, errors="return")
        assert len(got) == len(paths)
        shown = []
        for path, f in zip(paths, got):
            if isinstance(f, velmor.Error):
                shown.append(("error", int(f.status), f.message))
            else:
                assert f.filename == path
                shown.append((sorted(f.keys()), repr(sorted(f.items())), f.info.length,
                              f.info.channels))
        assert shown == alone


def test_read_many_raises_the_first_failure(tmp_path):
    good = os.path.join(CORPUS, "taglib", "has-tags.m4a")
    bad = tmp_path / "not-mpeg4.m4a"
    bad.write_bytes(b"\x00" * 64)
    try:
        velmor.File(str(bad))
    except velmor.Error as e:
        expected = int(e.status)
    else:
        raise AssertionError("File read a file of zero bytes")
    for threads in (1, 4):
        try:
            velmor.read_many([good] * 20 + [str(bad)] + [good] * 20, threads=threads)
        except velmor.Error as e:
            assert int(e.status) == expected
        else:
            raise AssertionError("read_many did not raise")
    assert velmor.read_many([], threads=4) == []
    with_path = velmor.read_many([tmp_path / ".." / bad.parent.name / "not-mpeg4.m4a", good],
                                 errors="return")
    # Path-like names are taken, and given back as os.fspath gives them.
    assert isinstance(with_path[0], velmor.Error)
    assert with_path[1].filename == good and dict(with_path[1].items()) == dict(
        velmor.File(good).items()) != {}


def test_read_many_stops_its_threads_when_python_fails():
    # An exception while the objects are made (here from a File class whose
    # attributes cannot all be set; a Ctrl-C comes the same way) ends the
    # batch: the threads are joined, and the next batch reads as before.
    path = os.path.join(CORPUS, "taglib", "has-tags.m4a")
    made = []

    class Failing(velmor.File):
        def __setattr__(self, name, value):
            if name == "_reading":
                if len(made) == 5:
                    raise KeyboardInterrupt
                made.append(self)
            super().__setattr__(name, value)

    velmor._core._set_file_class(Failing)
    try:
        try:
            velmor.read_many([path] * 400, threads=4)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the failure did not end read_many")
    finally:
        velmor._core._set_file_class(velmor.File)
    assert len(made) == 5 and all(dict(f.items()) == dict(velmor.File(path).items())
                                  for f in made)
    again = velmor.read_many([path] * 50, threads=4)
    assert all(type(f) is velmor.File for f in again)
    assert [dict(f.items()) for f in again] == [dict(velmor.File(path).items())] * 50
