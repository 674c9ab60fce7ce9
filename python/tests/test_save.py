"""Saving through the module: mutagen reads back what was set, the other
items stay, the audio packets are the same, a fast-start file starts fast
again, and the module's refusals carry the library's status."""
import os
import signal
import subprocess
import sys

import pytest

import velmor
from conftest import CORPUS, audio_packets, sha256

mutagen_mp4 = pytest.importorskip("mutagen.mp4")

# Files of different makers, with and without items, movie first or last.
SAVE_FILES = [
    "taglib/has-tags.m4a", "taglib/no-tags.m4a", "mutagen/alac.m4a", "beets/full.m4a",
    "beets/min.m4a", "taglib/blank_video.m4v", "taglib/ac3.m4a",
    "mp4parse-rust/metadata.mp4", "taglib/gnre.m4a", "mutagen/covr-with-name.m4a",
]

PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00"
       b"\x00\x90wS\xde\x00\x00\x00\x0cIDATx\x9cc\xf8\x0f\x00\x01\x01\x01\x00\x18\xdd\x8d\xb0"
       b"\x00\x00\x00\x00IEND\xaeB`\x82")

CHANGES = {
    "\xa9nam": ["A new title", "and a second value"],
    "\xa9ART": ["Ünïcödé ártist"],
    "trkn": [(3, 12)],
    "disk": [(1, 2)],
    "tmpo": [120],
    "cpil": True,
    "covr": [velmor.Cover(PNG, velmor.Cover.FORMAT_PNG), velmor.Cover(b"\xff\xd8\xff\xe0jpeg")],
    "----:com.apple.iTunes:MOOD": [velmor.FreeForm(b"calm"), velmor.FreeForm(b"bright")],
}


def moov_first(path):
    for atom in velmor._core.tree(path):
        if atom["type"] == b"moov":
            return True
        if atom["type"] == b"mdat":
            return False
    return False


@pytest.mark.parametrize("name", SAVE_FILES)
def test_saved_items_read_back_in_mutagen(copy_of, name):
    path = copy_of(name)
    before = dict(mutagen_mp4.MP4(path).tags or {})
    packets = audio_packets(path)
    f = velmor.File(path)
    for key, value in CHANGES.items():
        f[key] = value
    removed = next((k for k in sorted(before) if k not in CHANGES), None)
    if removed:
        del f[removed]
    report = f.save()
    assert report["written"]
    after = dict(mutagen_mp4.MP4(path).tags)
    expected = {k: v for k, v in before.items() if k != removed}
    if "\xa9gen" in expected and name == "taglib/gnre.m4a":
        pass  # read from the gnre item, which stays as it was
    expected.update(CHANGES)
    assert sorted(after) == sorted(expected)
    for key, value in expected.items():
        assert after[key] == value, key
    assert after["covr"][0].imageformat == mutagen_mp4.MP4Cover.FORMAT_PNG
    assert after["covr"][1].imageformat == mutagen_mp4.MP4Cover.FORMAT_JPEG
    # The object shows what the file now holds.
    assert dict(f.items()) == after
    if packets is not None:
        assert audio_packets(path) == packets


def test_save_of_nothing_changed_leaves_the_file_alone(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    digest = sha256(path)
    f = velmor.File(path)
    f["\xa9ART"] = list(f["\xa9ART"])  # the same values again
    report = f.save()
    assert report["changes"] == [] and not report["written"]
    assert sha256(path) == digest


def test_a_value_changed_in_place_is_saved(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    f = velmor.File(path)
    f["\xa9ART"].append("a second artist")
    report = f.save()
    assert [c[0] for c in report["changes"]] == ["changed"]
    assert mutagen_mp4.MP4(path)["\xa9ART"] == ["Test Artist", "a second artist"]


def test_changes_by_another_program_to_other_items_are_kept(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    ours = velmor.File(path)
    other = mutagen_mp4.MP4(path)
    other["\xa9alb"] = ["set meanwhile"]
    other.save()
    ours["\xa9nam"] = ["ours"]
    ours.save()
    after = mutagen_mp4.MP4(path)
    assert after["\xa9alb"] == ["set meanwhile"]
    assert after["\xa9nam"] == ["ours"]


def test_fast_start_is_kept(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    velmor.optimize(path)
    assert moov_first(path)
    packets = audio_packets(path)
    f = velmor.File(path)
    f["covr"] = [velmor.Cover(os.urandom(200000))]  # far more than the free space
    report = f.save()
    assert report["optimized"]
    assert moov_first(path)
    assert len(mutagen_mp4.MP4(path)["covr"][0]) == 200000
    if packets is not None:
        assert audio_packets(path) == packets


def test_save_without_keeping_fast_start_reports_it(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    velmor.optimize(path)
    f = velmor.File(path)
    f["covr"] = [velmor.Cover(os.urandom(200000))]
    report = f.save(keep_fast_start=False)
    assert report["movie_after_media"] and not report["optimized"]
    assert not moov_first(path)


def test_a_refused_optimize_after_a_save_is_reported_not_raised(copy_of):
    # A second hard link makes the optimize that keeps fast start refuse
    # (it would split the two names); the save itself stands.
    path = copy_of("taglib/has-tags.m4a")
    velmor.optimize(path)
    other = path + ".link"
    os.link(path, other)
    f = velmor.File(path)
    f["covr"] = [velmor.Cover(os.urandom(200000))]
    report = f.save()
    assert report["written"] and not report["optimized"]
    assert report["optimize_refused"] and report["optimize_status"] != 0
    assert report["movie_after_media"]
    assert len(mutagen_mp4.MP4(other)["covr"][0]) == 200000


def test_optimize_puts_the_movie_first(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    assert not moov_first(path)
    before = dict(mutagen_mp4.MP4(path).tags)
    packets = audio_packets(path)
    velmor.optimize(path)
    assert moov_first(path)
    assert dict(mutagen_mp4.MP4(path).tags) == before
    if packets is not None:
        assert audio_packets(path) == packets


def test_delete_removes_every_item(copy_of):
    path = copy_of("beets/full.m4a")
    f = velmor.File(path)
    assert len(f) > 5
    f.delete()
    assert len(f) == 0
    assert not mutagen_mp4.MP4(path).tags


def test_gnre_read_as_genre_is_replaced_by_text(copy_of):
    path = copy_of("taglib/gnre.m4a")
    f = velmor.File(path)
    assert "\xa9gen" in f
    f["\xa9gen"] = ["Ambient"]
    f.save()
    tags = mutagen_mp4.MP4(path).tags
    assert tags["\xa9gen"] == ["Ambient"]
    raw = [i[0] for i in velmor._core.open(path)[1]]
    assert b"gnre" not in raw


def test_a_save_held_by_another_fails_with_open_failed(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    held = velmor._core.open(path, True)[0]
    try:
        f = velmor.File(path)
        f["\xa9nam"] = ["x"]
        with pytest.raises(velmor.Error) as caught:
            f.save()
        assert caught.value.status == velmor.Status.OPEN_FAILED
    finally:
        held.close()
    f.save()
    assert mutagen_mp4.MP4(path)["\xa9nam"] == ["x"]


@pytest.mark.parametrize("key, value", [
    ("nam", ["three letters"]),
    ("\xa9nam", [b"bytes for text"]),
    ("\u20acnam", ["not latin-1"]),
])
def test_values_that_cannot_be_stored_are_refused_when_set(copy_of, key, value):
    f = velmor.File(copy_of("taglib/has-tags.m4a"))
    with pytest.raises((KeyError, TypeError, UnicodeEncodeError)):
        f[key] = value


def test_refused_save_carries_the_status_and_changes_nothing(copy_of):
    # Its chunk offsets point past the media atom: saving could write over media.
    path = copy_of("taglib/ilst-is-last.m4a")
    digest = sha256(path)
    f = velmor.File(path)
    f["\xa9nam"] = ["x"]
    with pytest.raises(velmor.Error) as caught:
        f.save()
    assert caught.value.status == velmor.Status.MEDIA_OUTSIDE
    assert "media" in caught.value.message
    assert sha256(path) == digest


def test_closed_file_refuses_changes(copy_of):
    path = copy_of("taglib/has-tags.m4a")
    with velmor.File(path) as f:
        artist = f["\xa9ART"]
    assert artist
    with pytest.raises(velmor.Error):
        f["\xa9nam"] = ["after close"]
    with pytest.raises(velmor.Error):
        f.save()


KILLED_SAVE = r"""
import sys, velmor
f = velmor.File(sys.argv[1])
f["\xa9nam"] = ["new title"]
f["covr"] = [velmor.Cover(bytes(range(256)) * 4000)]
sys.stdout.write("go\n"); sys.stdout.flush()
f.save()
"""


def test_a_killed_save_leaves_the_old_file_or_the_new(copy_of):
    """The process is killed at different moments of a save: mutagen reads
    the old title or the new one, and the audio packets are all there."""
    original = copy_of("taglib/has-tags.m4a", "original.m4a")
    packets = audio_packets(original)
    old_title = mutagen_mp4.MP4(original).get("\xa9nam")
    for delay in [0, 0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.03, 0.06, 0.1]:
        path = copy_of("taglib/has-tags.m4a")
        child = subprocess.Popen([sys.executable, "-c", KILLED_SAVE, path],
                                 stdout=subprocess.PIPE, env=os.environ.copy())
        assert child.stdout.readline() == b"go\n"
        if delay:
            import time
            time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        title = mutagen_mp4.MP4(path).get("\xa9nam")
        assert title in (old_title, ["new title"])
        if packets is not None:
            assert audio_packets(path) == packets
        # The file saves again after the kill.
        f = velmor.File(path)
        f["\xa9nam"] = ["again"]
        f.save()
        assert mutagen_mp4.MP4(path)["\xa9nam"] == ["again"]


def test_unchanged_file_keeps_its_bytes_when_only_read(copy_of):
    path = copy_of("beets/full.m4a")
    digest = sha256(path)
    with velmor.File(path) as f:
        list(f.items())
    assert sha256(path) == digest
