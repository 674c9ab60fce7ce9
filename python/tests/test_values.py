"""Items of every kind and of wrong forms, written as raw data atoms, read
through velmor as mutagen reads them (or left out where mutagen refuses the
file for them)."""
import shutil

import pytest

import velmor
from conftest import CORPUS

mutagen_mp4 = pytest.importorskip("mutagen.mp4")

# (item type, type indicator, payload) of one data atom.
CASES = [
    (b"tmpo", 21, b"\xff\xfe"), (b"rtng", 21, b"\x80"), (b"stik", 0, b"\xff"),
    (b"plID", 21, b"\xff" * 8), (b"cnID", 21, b"\x80\x00\x00\x00"), (b"tvsn", 21, b"\x01\x02\x03"),
    (b"tmpo", 1, b"\x00\x01"), (b"tmpo", 21, b""), (b"akID", 0, b"\x05"),
    (b"cpil", 21, b"\x02"), (b"cpil", 21, b"\x00\x01"), (b"pgap", 0, b"\x01"),
    (b"pcst", 21, b"\x00"),
    (b"trkn", 0, b"\x00\x00\x00\x01\x00\x02"), (b"trkn", 0, b"\x00\x00\x00\x01"),
    (b"disk", 0, b"\x00\x00\x00\x01\x00\x02\x00\x00"),
    (b"gnre", 0, b"\x00\x05"), (b"gnre", 0, b"\x00\xff"), (b"gnre", 0, b"\x00"),
    (b"\xa9nam", 0, b"implicit"), (b"\xa9nam", 2, b"utf16"), (b"\xa9nam", 1, b"\xff\xfe"),
    (b"\xa9nam", 21, b"i"), (b"\xa9enc", 0, b"implicit"), (b"\xa9wrk", 1, b"work"),
    (b"purl", 0, b"implicit"), (b"purl", 1, b"u"), (b"egid", 21, b"e"), (b"egid", 0, b"e"),
    (b"covr", 0, b"x"), (b"covr", 27, b"bmp"), (b"covr", 14, b"png"),
    (b"xyz1", 21, b"\x01"), (b"xyz1", 0, b"i"), (b"xyz1", 1, b"text"),
]


@pytest.mark.parametrize("item_type, indicator, payload", CASES)
def test_raw_values_read_as_mutagen_reads_them(tmp_path, item_type, indicator, payload):
    path = str(tmp_path / "item.m4a")
    shutil.copyfile(CORPUS + "/taglib/no-tags.m4a", path)
    handle = velmor._core.open(path, True)[0]
    handle.set_item(item_type, b"", b"", [(indicator, payload)])
    handle.save()
    ours = dict(velmor.File(path).items())
    try:
        theirs = dict(mutagen_mp4.MP4(path).tags or {})
    except mutagen_mp4.MP4MetadataError:
        assert ours == {}  # mutagen refuses the file; velmor leaves the item out
        return
    assert ours == theirs
    for key in theirs:
        assert type(ours[key]).__name__ == type(theirs[key]).__name__
        if isinstance(theirs[key], list):
            assert [type(v).__name__ for v in ours[key]] == [
                type(v).__name__.replace("MP4", "") for v in theirs[key]]
