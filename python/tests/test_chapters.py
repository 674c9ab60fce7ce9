"""Chapters read through the module: the chapter list as mutagen reads it,
the chapter track as ffprobe reads it, and what velmor tells of the two."""
import json
import os
import shutil
import struct
import subprocess

import pytest

import velmor
from conftest import CORPUS, FIXTURES, corpus_files

mutagen_mp4 = pytest.importorskip("mutagen.mp4")

needs_ffmpeg = pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("ffprobe")),
                                  reason="ffmpeg and ffprobe are not installed")

# (start in ms, title) of the chapters of the file ffmpeg makes.
MARKS = [(0, "Intro"), (1500, "Caf\u00e9 \u266a"), (3250, "End")]
LENGTH_MS = 5000


def movie_time_scale(path):
    """The movie header's time scale, read from its bytes."""
    for atom in velmor._core.tree(path):
        for child in atom["children"]:
            if child["path"] == b"moov.mvhd":
                with open(path, "rb") as f:
                    f.seek(child["offset"] + 8)
                    head = f.read(32)
                return struct.unpack(">I", head[12:16] if head[0] == 0 else head[20:24])[0]
    return None


def mutagen_chapters(path):
    try:
        found = mutagen_mp4.MP4(path).chapters
    except Exception:
        return None
    return None if found is None else [(c.start, c.title) for c in found]


def test_corpus_chapter_lists_read_as_mutagen_reads_them():
    compared = 0
    for name in corpus_files():
        path = os.path.join(CORPUS, name)
        theirs = mutagen_chapters(path)
        if theirs is None:
            continue
        try:
            ours = velmor.File(path).chapters
        except velmor.Error:
            continue
        assert ours is not None and ours.in_list, name
        assert [c.title for c in ours] == [t for _, t in theirs], name
        # mutagen reads the list's starts (100 ns units) through the movie
        # time scale as if it were 1000: equal where it is.
        scale = movie_time_scale(path) / 1000.0
        for c, (start, _) in zip(ours, theirs):
            assert c.start == pytest.approx(start * scale, abs=1e-4), name
        compared += 1
    assert compared >= 3  # ep7.m4b, ep9.m4b, infloop.m4a


def test_a_file_without_chapters_has_none(tmp_path):
    path = os.path.join(FIXTURES, "sample.m4a")
    assert velmor.File(path).chapters is None
    assert mutagen_chapters(path) is None


@pytest.fixture
def chaptered(tmp_path):
    """A 5 s AAC file with the chapters of MARKS in both forms, by ffmpeg."""
    meta = [";FFMETADATA1"]
    ends = [m[0] for m in MARKS[1:]] + [LENGTH_MS]
    for (start, title), end in zip(MARKS, ends):
        meta += ["[CHAPTER]", "TIMEBASE=1/1000", "START=%d" % start, "END=%d" % end,
                 "title=" + title]
    (tmp_path / "meta.txt").write_text("\n".join(meta) + "\n", encoding="utf-8")
    path = str(tmp_path / "chapters.m4a")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=duration=%g" % (LENGTH_MS / 1000.0), "-i", str(tmp_path / "meta.txt"),
                    "-map", "0", "-map_metadata", "1", "-map_chapters", "1", "-c:a", "aac",
                    "-b:a", "64k", path], check=True)
    return path


def ffprobe_chapters(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-show_chapters", "-of", "json", path],
                         stdout=subprocess.PIPE, check=True)
    return [(float(c["start_time"]), float(c["end_time"]), c.get("tags", {}).get("title"))
            for c in json.loads(run.stdout.decode("utf-8"))["chapters"]]


@needs_ffmpeg
def test_chapters_equal_ffprobes_and_mutagens(chaptered):
    f = velmor.File(chaptered)
    ours = f.chapters
    assert (ours.in_list, ours.in_track, ours.disagree) == (True, True, False)
    theirs = ffprobe_chapters(chaptered)
    assert [(c.title) for c in ours] == [t for _, _, t in theirs] == [t for _, t in MARKS]
    for c, (start, end, _) in zip(ours, theirs):
        assert c.start == pytest.approx(start, abs=1e-3)
        assert c.time_scale == f.info.time_scale
        assert c.start_ticks == round(c.start * c.time_scale)
    # Each chapter runs to the next one's start, the last to the end of the
    # audio (ffprobe ends it at the movie's duration: the same within the
    # encoder's padding).
    for c, (_, end, _) in zip(ours[:-1], theirs[:-1]):
        assert c.end == pytest.approx(end, abs=1e-3)
    assert ours[-1].end == pytest.approx(f.info.exact_length, abs=1e-3)
    assert ours[-1].end == pytest.approx(theirs[-1][1], abs=0.05)
    assert [(round(c.start, 3), c.title) for c in ours] == [
        (round(s, 3), t) for s, t in mutagen_chapters(chaptered)]


@needs_ffmpeg
def test_the_chapter_track_wins_where_the_list_disagrees(chaptered):
    with open(chaptered, "r+b") as f:
        data = f.read()
        at = data.find(b"chpl")
        title = data.find(b"Intro", at)
        assert at > 0 and title > at
        f.seek(title)
        f.write(b"Intra")
    ours = velmor.File(chaptered).chapters
    assert (ours.in_list, ours.in_track, ours.disagree) == (True, True, True)
    assert [c.title for c in ours] == [t for _, t in MARKS]
    assert [t for _, t in mutagen_chapters(chaptered)][0] == "Intra"
    assert [t for _, _, t in ffprobe_chapters(chaptered)] == [c.title for c in ours]


@needs_ffmpeg
def test_read_many_reads_the_chapters(chaptered):
    one = velmor.File(chaptered).chapters
    assert [f.chapters for f in velmor.read_many([chaptered] * 3, threads=2)] == [one] * 3
