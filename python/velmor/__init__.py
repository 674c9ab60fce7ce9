"""velmor: the tags and stream summary of MPEG-4 audio files.

Shaped as mutagen's MP4, so that moving over is a small change::

    import velmor
    with velmor.File("song.m4a") as f:
        print(f["\\xa9nam"], f.get("trkn"), f.info.length)
        f["\\xa9nam"] = ["New title"]
        f.save()

`File(path)` reads the file and is a mapping of its items by key, with the
value types of mutagen's MP4: text items are lists of str, "trkn" and "disk"
lists of (number, total), "covr" a list of `Cover`, freeform items
("----:mean:name") lists of `FreeForm`, integer items lists of int and the
flags "cpil", "pgap", "pcst" a bool. `save()` writes crash-safely: the old
movie atom or the new one is whole at every moment, the media never moves,
and a file that started fast still does. What velmor knows beyond that is in
`keyed` (QuickTime keyed metadata), `tracks` and `info.sample_entry`;
`chapters` reads both the chapter list and the chapter track.

`read_many(paths, threads=N)` reads many files in the library's own threads
while the calling thread makes their Python objects.
"""

import enum as _enum
import os as _os

from . import _core

__all__ = [
    "Error", "Status", "File", "Info", "Track", "Chapter", "Chapters", "Cover", "FreeForm",
    "optimize", "open", "read_many", "AtomDataType",
]


class Status(_enum.IntEnum):
    """The library's status codes, as velmor/status.h names them."""

    OK = 0
    CHECK_ONLY = 1
    ROOT_PRESENT = 2
    ROOT_NOT_CREATED = 3
    NO_MODIFICATION_TIME = 4
    NO_TIME_SCALE = 5
    NO_DURATION = 6
    OPEN_FAILED = 7
    TRACK_FAILED = 8
    NO_SIZE = 9
    FRAGMENTS_FOLLOW = 10
    SECOND_MOVIE = 11
    NO_MOVIE = 12
    NO_SUCH_TRACK = 13
    REPLACE_FAILED = 15
    READ_ONLY_MODE = 16
    DESCRIPTOR_OVERRUN = 18
    READ_ERROR = 21
    NO_TRACK = 22
    MEDIA_OUTSIDE = 23


class Error(Exception):
    """A failure of the library: `status` is its code (a Status where the
    code is known), `message` says what failed."""

    def __init__(self, message, status=Status.READ_ERROR):
        super().__init__(message, status)
        self.message = message
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status

    def __str__(self):
        return "%s (status %d)" % (self.message, int(self.status))


_core._set_error_class(Error)


class AtomDataType(_enum.IntEnum):
    """The type indicators of data atoms, numbered as mutagen numbers them."""

    IMPLICIT = 0
    UTF8 = 1
    UTF16 = 2
    SJIS = 3
    HTML = 6
    XML = 7
    UUID = 8
    ISRC = 9
    MI3P = 10
    GIF = 12
    JPEG = 13
    PNG = 14
    URL = 15
    DURATION = 16
    DATETIME = 17
    GENRES = 18
    INTEGER = 21
    RIAA_PA = 24
    UPC = 25
    BMP = 27


class Cover(bytes):
    """A picture of "covr": its bytes, and its format in `imageformat`."""

    FORMAT_JPEG = AtomDataType.JPEG
    FORMAT_PNG = AtomDataType.PNG

    def __new__(cls, data, imageformat=AtomDataType.JPEG):
        self = bytes.__new__(cls, data)
        self.imageformat = imageformat
        return self

    def __eq__(self, other):
        if not isinstance(other, bytes):
            return NotImplemented
        if bytes(self) != bytes(other):
            return False
        return getattr(other, "imageformat", self.imageformat) == self.imageformat

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = bytes.__hash__

    def __repr__(self):
        return "Cover(%r, %r)" % (bytes(self), _data_type(self.imageformat))


class FreeForm(bytes):
    """A value of a freeform item: its bytes, their type in `dataformat`
    (AtomDataType.UTF8 for text) and the data atom's `version`."""

    FORMAT_DATA = AtomDataType.IMPLICIT
    FORMAT_TEXT = AtomDataType.UTF8

    def __new__(cls, data, dataformat=AtomDataType.UTF8, version=0):
        self = bytes.__new__(cls, data)
        self.dataformat = dataformat
        self.version = version
        return self

    def __eq__(self, other):
        if not isinstance(other, bytes):
            return NotImplemented
        if bytes(self) != bytes(other):
            return False
        return (getattr(other, "dataformat", self.dataformat) == self.dataformat and
                getattr(other, "version", self.version) == self.version)

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = bytes.__hash__

    def __repr__(self):
        return "FreeForm(%r, %r)" % (bytes(self), _data_type(self.dataformat))


def _data_type(code):
    try:
        return AtomDataType(code)
    except ValueError:
        return code


_core._set_value_classes(Cover, FreeForm, {int(t): t for t in AtomDataType})


# How each kind of item is stored: the integer items with their widths, the
# flags, the (number, total) pairs (the library's module holds the tables).
_INTEGER_WIDTH = _core.INTEGER_ITEMS
_BOOL_TYPES = _core.FLAG_ITEMS
_PAIR_TYPES = _core.PAIR_ITEMS


# ---------------------------------------------------------- writing values

def _encode(key, value):
    """The item (type, mean, name) and values [(indicator, payload)] that
    store `value` under `key`, as mutagen stores them."""
    if key.startswith("----:"):
        _, mean, name = key.split(":", 2)
        if isinstance(value, (bytes, str)):
            value = [value]
        values = []
        for v in value:
            if isinstance(v, str):
                values.append((AtomDataType.UTF8, v.encode("utf-8")))
            elif isinstance(v, bytes):
                values.append((int(getattr(v, "dataformat", AtomDataType.UTF8)), bytes(v)))
            else:
                raise TypeError("%s: freeform values are bytes or str" % key)
        return (b"----", mean.encode("latin-1"), name.encode("latin-1")), values
    item_type = key.encode("latin-1")
    if len(item_type) != 4:
        raise KeyError("an item key is four characters or '----:mean:name': %r" % key)
    ident = (item_type, b"", b"")
    if item_type in _BOOL_TYPES:
        return ident, [(AtomDataType.INTEGER, b"\x01" if value else b"\x00")]
    if isinstance(value, (str, bytes, int, tuple)) and not isinstance(value, bool):
        value = [value]
    values = []
    for v in value:
        if item_type in _PAIR_TYPES:
            number, total = v
            tail = b"\x00\x00" if item_type == b"trkn" else b""
            values.append((AtomDataType.IMPLICIT, b"\x00\x00" + int(number).to_bytes(2, "big") +
                           int(total).to_bytes(2, "big") + tail))
        elif item_type == b"covr":
            fmt = int(getattr(v, "imageformat", AtomDataType.JPEG))
            values.append((fmt, bytes(v)))
        elif item_type in _INTEGER_WIDTH:
            width = _INTEGER_WIDTH[item_type]
            values.append((AtomDataType.INTEGER, int(v).to_bytes(width, "big", signed=True)))
        elif isinstance(v, str):
            values.append((AtomDataType.UTF8, v.encode("utf-8")))
        else:
            raise TypeError("%s: text items are lists of str" % key)
    return ident, values


# ------------------------------------------------------------------ info

class Info:
    """The stream summary of the audio track, with mutagen's names: `length`
    (seconds presented), `bitrate` (bits per second), `channels`,
    `sample_rate`, `bits_per_sample` (0: not known), `codec` ("mp4a.40.2",
    "alac", ...) and `codec_description`; velmor's own figures beside them:
    `exact_length`, `ticks` of `time_scale`, `sample_count`, `sample_entry`,
    `object_type_id`, `audio_object_type`, `track_count`, `audio_track`,
    `video_track`, `file_size`. The extension fills it when a file is read."""

    __slots__ = ("length", "exact_length", "bitrate", "max_bitrate", "channels",
                 "sample_rate", "sample_count", "time_scale", "ticks", "bits_per_sample",
                 "sample_entry", "object_type_id", "audio_object_type", "codec",
                 "codec_description", "track_count", "audio_track", "video_track", "file_size")

    def pprint(self):
        return "MPEG-4 audio (%s), %.2f seconds, %d bps" % (
            self.codec_description, self.length, self.bitrate)

    def __repr__(self):
        return "<velmor.Info %s>" % self.pprint()


_core._set_info_class(Info)

# A track of the file: `position` (from 1), `id`, `handler` ("soun"),
# `time_scale`, `duration` (in those ticks), `sample_entry`, `codec`.
Track = _core.Track


class Chapter:
    """A chapter: `start` and `title` as mutagen names them (seconds, str),
    `end` and `duration` in seconds, and the exact figures in ticks of
    `time_scale` (the audio track's): `start_ticks`, `duration_ticks`."""

    __slots__ = ("start_ticks", "duration_ticks", "time_scale", "title")

    def __init__(self, start_ticks, duration_ticks, time_scale, title):
        self.start_ticks = start_ticks
        self.duration_ticks = duration_ticks
        self.time_scale = time_scale
        self.title = title

    @property
    def start(self):
        return self.start_ticks / self.time_scale if self.time_scale else 0.0

    @property
    def duration(self):
        return self.duration_ticks / self.time_scale if self.time_scale else 0.0

    @property
    def end(self):
        return ((self.start_ticks + self.duration_ticks) / self.time_scale
                if self.time_scale else 0.0)

    def __eq__(self, other):
        if not isinstance(other, Chapter):
            return NotImplemented
        return (self.start_ticks, self.duration_ticks, self.time_scale, self.title) == (
            other.start_ticks, other.duration_ticks, other.time_scale, other.title)

    def __repr__(self):
        return "Chapter(start=%r, title=%r)" % (self.start, self.title)


class Chapters(list):
    """The chapters of a file, in order: from its chapter track when it has
    one, else from its chapter list. `in_list` and `in_track` tell which
    forms the file holds, `disagree` that the two say different things."""

    def __init__(self, chapters, in_list, in_track, disagree):
        super().__init__(chapters)
        self.in_list = in_list
        self.in_track = in_track
        self.disagree = disagree

    def pprint(self):
        return "\n".join("%s %s" % (_clock(c.start), c.title) for c in self)


def _clock(seconds):
    whole = int(seconds)
    return "%02d:%02d:%02d.%03d" % (whole // 3600, whole // 60 % 60, whole % 60,
                                    int(round((seconds - whole) * 1000)) % 1000)


# ------------------------------------------------------------------ files

def _fspath(path):
    return _os.fspath(path)


class File:
    """An MPEG-4 audio file, read when made: a mapping of its items by key
    (mutagen's MP4 keys and value types), with `info`, `tracks` and `keyed`.

    `save()` writes the items that were set or deleted since the file was
    read (other items keep what the file holds then); `delete()` removes
    every item of the item list. Nothing stays open between calls, so
    `close()` and the context manager only make the object unusable.
    """

    # What a reader seldom asks for, made when first asked for (by name).
    _cache = None

    def __init__(self, filename):
        self.filename = _fspath(filename)
        self._closed = False
        self._tags, self.unreadable, self.info, self._reading = _core.read(self.filename)

    # read_many makes its File objects without __init__, with the same
    # attributes: filename, _closed, _tags, unreadable, info, _reading.

    def _load(self):
        self._tags, self.unreadable, self.info, self._reading = _core.read(self.filename)
        self._cache = None

    def _made(self, name, make):
        cache = self._cache
        if cache is None:
            cache = self._cache = {}
        if name not in cache:
            cache[name] = make()
        return cache[name]

    @property
    def tracks(self):
        """The tracks of the file, in the order of their trak atoms."""
        return self._made("tracks", lambda: _core.tracks(self._reading))

    @property
    def keyed(self):
        """QuickTime keyed metadata (read-only): values by key."""
        def make():
            keyed = {}
            for item in _core.keyed(self._reading):
                keyed.setdefault(item[4].decode("utf-8", "replace"), []).extend(
                    _keyed_value(i, p) for i, p in item[6])
            return keyed
        return self._made("keyed", make)

    @property
    def chapters(self):
        """The chapters (a Chapters list), or None when the file has neither
        a chapter list nor a chapter track; raises Error when they cannot
        be read."""
        def make():
            read = _core.chapters(self._reading)
            if read is None:
                return None
            marks, in_list, in_track, disagree = read
            return Chapters([Chapter(s, d, t, title.decode("utf-8", "replace"))
                             for s, d, t, title in marks], in_list, in_track, disagree)
        return self._made("chapters", make)

    # The mapping.
    def __getitem__(self, key):
        return self._tags[key]

    def __setitem__(self, key, value):
        self._check_open()
        _encode(key, value)  # refuses what cannot be stored, now
        self._tags[key] = value

    def __delitem__(self, key):
        self._check_open()
        del self._tags[key]

    def __contains__(self, key):
        return key in self._tags

    def __iter__(self):
        return iter(list(self._tags))

    def __len__(self):
        return len(self._tags)

    def keys(self):
        return list(self._tags.keys())

    def values(self):
        return list(self._tags.values())

    def items(self):
        return list(self._tags.items())

    def get(self, key, default=None):
        return self._tags.get(key, default)

    def pop(self, key, *default):
        self._check_open()
        return self._tags.pop(key, *default)

    def setdefault(self, key, default=None):
        if key not in self._tags:
            self[key] = default
        return self._tags[key]

    def update(self, other=(), **kw):
        for k, v in dict(other, **kw).items():
            self[k] = v

    def clear(self):
        self._check_open()
        self._tags.clear()

    @property
    def tags(self):
        """The mapping itself (mutagen's `MP4.tags`)."""
        return self

    def pprint(self):
        lines = [self.info.pprint()]
        for k, v in sorted(self._tags.items()):
            lines.append("%s=%r" % (k, v))
        return "\n".join(lines)

    def __repr__(self):
        return "<velmor.File %r>" % (self.filename,)

    # Saving.
    def _changes(self):
        """[(key, values or None)]: what differs from the file as read."""
        out = []
        read = _core.read_values(self._reading)
        for key in read:
            if key not in self._tags:
                out.append((key, None))
        for key, value in self._tags.items():
            if key not in read or not _same(read[key], value):
                out.append((key, value))
        return out

    def save(self, keep_fast_start=True):
        """Writes the items set or deleted since the file was read; returns
        what velmor's save reports (a dict: changes, written, optimized,
        movie_after_media, and optimize_refused with optimize_status when
        keeping fast start asked for an optimize that was refused: the file
        is saved all the same). Raises Error when the file could not be saved:
        it then holds its old items or the new ones, whole."""
        self._check_open()
        changes = self._changes()
        if not changes:
            # Nothing to write: the file is not touched.
            return {"changes": [], "written": False, "optimized": False,
                    "movie_after_media": False, "optimize_refused": False,
                    "optimize_status": 0}
        handle = _core.open(self.filename, True)[0]
        owners = _core.owners(self._reading)
        try:
            for key, value in changes:
                self._apply(handle, owners, key, value)
            report = handle.save(False, keep_fast_start)
        finally:
            handle.close()
        self._load()
        return report

    @staticmethod
    def _apply(handle, owners, key, value):
        # Every item the key was read from goes (a "gnre" read as "\xa9gen"
        # too), then the new values are written under the key's own item.
        idents = list(owners.get(key, []))
        if value is None:
            for item_type, mean, name in idents:
                handle.set_item(item_type, mean, name, [])
            return
        ident, values = _encode(key, value)
        for other in idents:
            if other != ident:
                handle.set_item(other[0], other[1], other[2], [])
        if ident in idents or not values:
            handle.set_item(ident[0], ident[1], ident[2], [])
        if values:
            handle.set_item(ident[0], ident[1], ident[2], [(int(i), p) for i, p in values])

    def delete(self):
        """Removes every item of the item list (keyed metadata stays) and
        saves."""
        self._check_open()
        handle, items = _core.open(self.filename, True)[:2]
        try:
            for item_type, mean, name, _, key, _, _, _ in items:
                if not key:
                    handle.set_item(item_type, mean, name, [])
            handle.save(False, True)
        finally:
            handle.close()
        self._load()

    def add_tags(self):
        """Nothing to do: every file can take items (mutagen's add_tags)."""

    # Closing.
    def _check_open(self):
        if self._closed:
            raise Error("the file is closed", Status.READ_ERROR)

    def close(self):
        self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return a == b


def _keyed_value(indicator, payload):
    """A value of keyed metadata: text as str, integers as int, pictures as
    Cover, anything else as FreeForm bytes with its type."""
    if indicator == AtomDataType.UTF8:
        try:
            return payload.decode("utf-8")
        except UnicodeDecodeError:
            pass
    elif indicator in (AtomDataType.JPEG, AtomDataType.PNG):
        return Cover(payload, AtomDataType(indicator))
    elif indicator in (21, 22, 65, 66, 67, 74, 75, 76, 77, 78) and len(payload) in (1, 2, 4, 8):
        return int.from_bytes(payload, "big", signed=indicator in (21, 65, 66, 67, 74))
    return FreeForm(payload, _data_type(indicator))


def open(filename):
    """The same as File(filename)."""
    return File(filename)


_core._set_file_class(File)


def read_many(filenames, threads=None, errors="raise"):
    """Reads the files in `threads` threads of the library (None: one per
    processor) and returns their File objects in the order given, as
    File(name) would read each. The calling thread makes the Python objects
    of each file while the others go on reading. A file that cannot be read
    raises its Error (once the threads have stopped), or with
    errors="return" stands in the list as its Error."""
    if errors not in ("raise", "return"):
        raise ValueError("errors is 'raise' or 'return'")
    if threads is None:
        threads = 0
    elif threads < 1:
        raise ValueError("threads is at least 1")
    return _core.read_many(filenames, threads, errors == "return")


def optimize(filename, build_path=None):
    """Rewrites the file with its movie atom first (fast start) and its media
    interleaved after it; on failure the file is unchanged and Error is
    raised. `build_path` names where the new file is built (a temporary
    beside the file by default)."""
    _core.optimize(_fspath(filename), None if build_path is None else _fspath(build_path))
