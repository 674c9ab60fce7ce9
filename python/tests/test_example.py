"""The example of examples/python walks a folder, prints and sets tags."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import CORPUS, ROOT

mutagen_mp4 = pytest.importorskip("mutagen.mp4")
EXAMPLE = os.path.join(ROOT, "examples", "python", "tags.py")


def test_example_prints_and_sets_tags(tmp_path):
    for name in ("taglib/has-tags.m4a", "beets/full.m4a", "mutagen/ep7.m4b"):
        shutil.copyfile(os.path.join(CORPUS, name), tmp_path / os.path.basename(name))
    (tmp_path / "notes.m4a").write_bytes(b"not audio")
    run = subprocess.run([sys.executable, EXAMPLE, str(tmp_path)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=False)
    assert run.returncode == 1  # notes.m4a is reported
    out = run.stdout.decode()
    assert "full.m4a: the artist - full (track 2/3" in out
    assert "ep7.m4b: " in out and ", 1 chapters)" in out
    assert [l for l in out.splitlines() if "chapters" in l] == [
        l for l in out.splitlines() if "ep7.m4b" in l]
    assert "notes.m4a" in run.stderr.decode()
    os.remove(tmp_path / "notes.m4a")
    run = subprocess.run([sys.executable, EXAMPLE, str(tmp_path), "\\xa9gen", "Jazz"],
                         stdout=subprocess.PIPE, check=False)
    assert run.returncode == 0
    for name in ("has-tags.m4a", "full.m4a", "ep7.m4b"):
        assert mutagen_mp4.MP4(str(tmp_path / name))["\xa9gen"] == ["Jazz"]
