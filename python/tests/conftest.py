"""Shared fixtures of the tests of the Python module: the corpus, files that
mutagen opens, ffmpeg's listing of audio packets."""
import hashlib
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.environ.get("VELMOR_CORPUS_DIR", os.path.join(ROOT, "tests", "corpus"))
FIXTURES = os.environ.get("VELMOR_FIXTURES_DIR", os.path.join(ROOT, "tests", "fixtures"))


def corpus_files():
    """Every media file of the corpus, as paths relative to it."""
    out = []
    for folder, _, names in os.walk(CORPUS):
        for name in names:
            if name.endswith((".md", ".tsv")) or name == "SHA256SUMS":
                continue
            out.append(os.path.relpath(os.path.join(folder, name), CORPUS))
    return sorted(out)


def audio_packets(path):
    """ffmpeg's checksums of every audio packet (framemd5), without the
    header lines, or None when ffmpeg is not there."""
    if not shutil.which("ffmpeg"):
        return None
    run = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "framemd5", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    lines = [l for l in run.stdout.decode("latin-1").splitlines() if l and not l.startswith("#")]
    return lines


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def copy_of(tmp_path):
    """Copies a corpus file into the test's own folder."""
    def make(relative, name=None):
        target = tmp_path / (name or os.path.basename(relative))
        shutil.copyfile(os.path.join(CORPUS, relative), target)
        return str(target)
    return make
