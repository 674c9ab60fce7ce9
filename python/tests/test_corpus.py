"""Every file of the corpus that mutagen opens reads the same through velmor:
the same keys with the same values, and the same stream figures within the
known differences (checked against ffprobe where the two disagree)."""
import json
import os
import shutil
import subprocess

import pytest

import velmor
from conftest import CORPUS, corpus_files

mutagen_mp4 = pytest.importorskip("mutagen.mp4")

# Files mutagen opens that velmor refuses, with the status it gives.
REFUSED = {
    # Only an item list, no track: the library reads files with tracks.
    "mutagen/64bit.mp4": velmor.Status.NO_TRACK,
    "taglib/64bit.mp4": velmor.Status.NO_TRACK,
    "mp4parse-rust/clusterfuzz-testcase-minimized-mp4-6093954524250112": velmor.Status.NO_TRACK,
    # A movie header too short for its fields.
    "atomicparsley/issue-32.mp4": velmor.Status.NO_MODIFICATION_TIME,
    "mp4parse-rust/no_timescale.mp4": velmor.Status.NO_MODIFICATION_TIME,
}

# Files whose items mutagen does not read: a meta atom without its version
# and flags, which velmor reads as iTunes writes it.
MUTAGEN_READS_NO_ITEMS = {"taglib/non-full-meta.m4a": {"\xa9ART": ["Test Artist!!!!"]}}


def mutagen_files():
    out = []
    for name in corpus_files():
        try:
            mutagen_mp4.MP4(os.path.join(CORPUS, name))
        except Exception:
            continue
        out.append(name)
    return out


MUTAGEN_FILES = mutagen_files()


def test_mutagen_opens_files_of_the_corpus():
    assert len(MUTAGEN_FILES) > 50


def ffprobe_audio(path):
    """ffprobe's figures of the first audio stream: channels, sample_rate,
    duration; None without ffprobe or an audio stream."""
    if not shutil.which("ffprobe"):
        return None
    run = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=channels,sample_rate,duration", "-of", "json", path],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    try:
        streams = json.loads(run.stdout.decode())["streams"]
    except (ValueError, KeyError):
        return None
    return streams[0] if streams else None


def atom_types(path):
    found = set()

    def walk(atoms):
        for atom in atoms:
            found.add(atom["type"].decode("latin-1"))
            walk(atom["children"])
    walk(velmor._core.tree(path))
    return found


@pytest.mark.parametrize("name", MUTAGEN_FILES)
def test_items_equal_mutagens(name):
    path = os.path.join(CORPUS, name)
    theirs = dict(mutagen_mp4.MP4(path).tags or {})
    if name in REFUSED:
        with pytest.raises(velmor.Error) as caught:
            velmor.File(path)
        assert caught.value.status == REFUSED[name]
        return
    ours = velmor.File(path)
    if name in MUTAGEN_READS_NO_ITEMS:
        assert theirs == {}
        for key, value in MUTAGEN_READS_NO_ITEMS[name].items():
            assert ours[key] == value
        return
    assert sorted(ours.keys()) == sorted(theirs.keys())
    for key in theirs:
        assert ours[key] == theirs[key], key
        # The same shapes: lists of the same types, or one bool.
        if isinstance(theirs[key], list):
            assert [type(v).__name__ for v in ours[key]] == [
                type(v).__name__.replace("MP4", "") for v in theirs[key]], key
            for a, b in zip(ours[key], theirs[key]):
                if hasattr(b, "imageformat"):
                    assert a.imageformat == b.imageformat
                if hasattr(b, "dataformat"):
                    assert a.dataformat == b.dataformat
        else:
            assert type(ours[key]) is type(theirs[key]), key


@pytest.mark.parametrize("name", [n for n in MUTAGEN_FILES if n not in REFUSED])
def test_info_agrees_with_mutagen(name):
    """Where velmor and mutagen differ, velmor's figure is the decoder's
    (ffprobe's): channels from the codec configuration, the sample rate of
    the stream, the duration of fragmented files, which mutagen gives as 0."""
    path = os.path.join(CORPUS, name)
    theirs = mutagen_mp4.MP4(path).info
    ours = velmor.File(path).info
    probe = None

    def probed(field):
        nonlocal probe
        if probe is None:
            probe = ffprobe_audio(path) or {}
        return probe.get(field)

    if theirs.codec == "" and theirs.length == 0 and ours.codec != "":
        # mutagen finds no audio track (the tracks' atoms stand after one of
        # a type it does not parse); velmor's figures are ffprobe's.
        assert ours.channels == probed("channels") and ours.sample_rate == int(probed("sample_rate"))
        assert abs(ours.length - float(probed("duration"))) < 0.002
        return
    if abs(ours.length - theirs.length) > 0.001:
        duration = probed("duration")
        assert duration is not None, (ours.length, theirs.length)
        if float(duration) == 0:
            # An initial segment without fragments: velmor gives the
            # duration its fragment header (mvex.mehd) declares.
            assert "mehd" in atom_types(path), (ours.length, theirs.length)
        elif abs(ours.length - float(duration)) >= 0.002:
            # The presented duration, shorter by what the edit list leaves
            # out, where mutagen and ffprobe give the media's (a partial
            # file, whose packets ffprobe does not all see).
            assert abs(ours.exact_length - theirs.length) <= 0.001, (ours.exact_length, theirs.length)
            assert ours.length < ours.exact_length, (ours.length, duration)
    if ours.channels != theirs.channels:
        if ours.sample_entry == "samr":
            assert ours.channels == 0  # AMR configurations carry no channel count
        else:
            assert ours.channels == probed("channels"), (ours.channels, theirs.channels)
    if ours.sample_rate != theirs.sample_rate:
        assert ours.sample_rate == int(probed("sample_rate")), (ours.sample_rate, theirs.sample_rate)
    if theirs.bitrate:
        # velmor's average is in whole kbit/s (as the library's record has it).
        assert abs(ours.bitrate - theirs.bitrate) <= max(1000, theirs.bitrate * 0.03), (
            ours.bitrate, theirs.bitrate)
    if ours.codec != theirs.codec:
        # velmor names HE-AAC by its SBR signalling (mp4a.40.5), mutagen by
        # the core's type with "+SBR" in its description.
        assert (ours.codec, theirs.codec) == ("mp4a.40.5", "mp4a.40.2")
        assert ours.codec_description == "HE-AAC" and "SBR" in theirs.codec_description
    if theirs.codec == "":
        assert ours.codec == "" and ours.length == 0 and ours.sample_rate == 0
