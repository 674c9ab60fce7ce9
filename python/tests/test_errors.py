"""Bad input raises velmor.Error with the library's status and never
crashes the interpreter: missing files, folders, truncated files and bytes
changed at random."""
import os
import random
import subprocess
import sys

import pytest

import velmor
from conftest import CORPUS, corpus_files


def test_missing_file_and_folder_fail_to_open(tmp_path):
    for path in (str(tmp_path / "missing.m4a"), str(tmp_path)):
        with pytest.raises(velmor.Error) as caught:
            velmor.File(path)
        assert caught.value.status == velmor.Status.OPEN_FAILED
        assert caught.value.message
        assert "status 7" in str(caught.value)


@pytest.mark.parametrize("data", [b"", b"not an mpeg-4 file at all", b"\x00\x00\x00\x08free",
                                  b"\x00\x00\x00\x10moov\x00\x00\x00\x08mvhd"])
def test_small_files_that_are_no_movie(tmp_path, data):
    path = tmp_path / "bad.m4a"
    path.write_bytes(data)
    with pytest.raises(velmor.Error) as caught:
        velmor.File(str(path))
    assert caught.value.status in (velmor.Status.NO_MOVIE, velmor.Status.NO_TRACK,
                                   velmor.Status.READ_ERROR, velmor.Status.NO_MODIFICATION_TIME)


def test_paths_as_bytes_and_path_objects(tmp_path):
    name = os.path.join(CORPUS, "taglib", "has-tags.m4a")
    import pathlib
    assert velmor.File(pathlib.Path(name)).keys() == velmor.File(os.fsencode(name)).keys()


def test_a_path_that_is_not_utf8_is_refused(tmp_path):
    with pytest.raises(velmor.Error) as caught:
        velmor.File(os.path.join(os.fsencode(str(tmp_path)), b"\xff.m4a"))
    assert caught.value.status == velmor.Status.OPEN_FAILED


def damaged_copies(seed, count):
    """Files of the corpus cut short or with bytes changed at random."""
    rng = random.Random(seed)
    names = [n for n in corpus_files() if os.path.getsize(os.path.join(CORPUS, n)) < 400000]
    for i in range(count):
        with open(os.path.join(CORPUS, rng.choice(names)), "rb") as f:
            data = bytearray(f.read())
        if i % 3 == 0:
            data = data[:rng.randrange(len(data) + 1)]
        else:
            for _ in range(rng.randrange(1, 16)):
                if data:
                    data[rng.randrange(len(data))] = rng.randrange(256)
        yield bytes(data)


# Read in a child interpreter, so that a crash fails the test instead of
# ending the run: every file is read or refused with velmor.Error, and
# saved when it opens.
CHILD = r"""
import sys, velmor
read = refused = 0
for path in sys.argv[1:]:
    try:
        f = velmor.File(path)
        dict(f.items()); f.info.length; f.keyed
        f["\xa9nam"] = ["fuzzed"]
        f.save()
        velmor.File(path)
        read += 1
    except velmor.Error as e:
        assert isinstance(e.status, int) and e.message
        refused += 1
print(read, refused)
"""


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_damaged_files_raise_error_never_crash(tmp_path, seed):
    paths = []
    for i, data in enumerate(damaged_copies(seed, 60)):
        path = tmp_path / ("damaged-%d.m4a" % i)
        path.write_bytes(data)
        paths.append(str(path))
    run = subprocess.run([sys.executable, "-c", CHILD] + paths, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=300, check=False)
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-3000:]
    read, refused = map(int, run.stdout.split())
    assert read + refused == len(paths)
