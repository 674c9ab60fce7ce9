import enum
import os
from typing import (Any, Dict, Iterable, Iterator, List, Literal, Optional, Tuple, Union,
                    overload)

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What an item holds: text lists, (number, total) lists, integer lists,
# pictures, freeform bytes, or one flag.
Value = Union[List[str], List[Tuple[int, int]], List[int], List["Cover"], List["FreeForm"], bool]

class Status(enum.IntEnum):
    OK: int
    CHECK_ONLY: int
    ROOT_PRESENT: int
    ROOT_NOT_CREATED: int
    NO_MODIFICATION_TIME: int
    NO_TIME_SCALE: int
    NO_DURATION: int
    OPEN_FAILED: int
    TRACK_FAILED: int
    NO_SIZE: int
    FRAGMENTS_FOLLOW: int
    SECOND_MOVIE: int
    NO_MOVIE: int
    NO_SUCH_TRACK: int
    REPLACE_FAILED: int
    READ_ONLY_MODE: int
    DESCRIPTOR_OVERRUN: int
    READ_ERROR: int
    NO_TRACK: int
    MEDIA_OUTSIDE: int

class Error(Exception):
    message: str
    status: Union[Status, int]
    def __init__(self, message: str, status: int = ...) -> None: ...

class AtomDataType(enum.IntEnum):
    IMPLICIT: int
    UTF8: int
    UTF16: int
    SJIS: int
    HTML: int
    XML: int
    UUID: int
    ISRC: int
    MI3P: int
    GIF: int
    JPEG: int
    PNG: int
    URL: int
    DURATION: int
    DATETIME: int
    GENRES: int
    INTEGER: int
    RIAA_PA: int
    UPC: int
    BMP: int

class Cover(bytes):
    FORMAT_JPEG: AtomDataType
    FORMAT_PNG: AtomDataType
    imageformat: Union[AtomDataType, int]
    def __new__(cls, data: bytes, imageformat: int = ...) -> "Cover": ...

class FreeForm(bytes):
    FORMAT_DATA: AtomDataType
    FORMAT_TEXT: AtomDataType
    dataformat: Union[AtomDataType, int]
    version: int
    def __new__(cls, data: bytes, dataformat: int = ..., version: int = ...) -> "FreeForm": ...

class Info:
    # Filled by the extension when a file is read.
    length: float
    exact_length: float
    bitrate: int
    max_bitrate: int
    channels: int
    sample_rate: int
    sample_count: int
    time_scale: int
    ticks: int
    bits_per_sample: int
    sample_entry: str
    object_type_id: int
    audio_object_type: int
    codec: str
    codec_description: str
    track_count: int
    audio_track: int
    video_track: int
    file_size: int
    def pprint(self) -> str: ...

class Track:
    position: int
    id: int
    handler: str
    time_scale: int
    duration: int
    sample_entry: str
    codec: str

class Chapter:
    start_ticks: int
    duration_ticks: int
    time_scale: int
    title: str
    def __init__(self, start_ticks: int, duration_ticks: int, time_scale: int,
                 title: str) -> None: ...
    @property
    def start(self) -> float: ...
    @property
    def duration(self) -> float: ...
    @property
    def end(self) -> float: ...

class Chapters(List[Chapter]):
    in_list: bool
    in_track: bool
    disagree: bool
    def __init__(self, chapters: Iterable[Chapter], in_list: bool, in_track: bool,
                 disagree: bool) -> None: ...
    def pprint(self) -> str: ...

class File:
    filename: Union[str, bytes]
    info: Info
    unreadable: List[str]
    @property
    def tracks(self) -> List[Track]: ...
    @property
    def keyed(self) -> Dict[str, List[Union[str, int, Cover, FreeForm]]]: ...
    @property
    def chapters(self) -> Optional[Chapters]: ...
    def __init__(self, filename: _Path) -> None: ...
    def __getitem__(self, key: str) -> Value: ...
    def __setitem__(self, key: str, value: Any) -> None: ...
    def __delitem__(self, key: str) -> None: ...
    def __contains__(self, key: object) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def keys(self) -> List[str]: ...
    def values(self) -> List[Value]: ...
    def items(self) -> List[Tuple[str, Value]]: ...
    def get(self, key: str, default: Any = ...) -> Any: ...
    def pop(self, key: str, *default: Any) -> Any: ...
    def setdefault(self, key: str, default: Any = ...) -> Any: ...
    def update(self, other: Any = ..., **kw: Any) -> None: ...
    def clear(self) -> None: ...
    @property
    def tags(self) -> "File": ...
    def pprint(self) -> str: ...
    def save(self, keep_fast_start: bool = ...) -> Dict[str, Any]: ...
    def delete(self) -> None: ...
    def add_tags(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "File": ...
    def __exit__(self, *exc: Any) -> bool: ...

def open(filename: _Path) -> File: ...
@overload
def read_many(filenames: Iterable[_Path], threads: Optional[int] = ...,
              errors: Literal["raise"] = ...) -> List[File]: ...
@overload
def read_many(filenames: Iterable[_Path], threads: Optional[int],
              errors: Literal["return"]) -> List[Union[File, Error]]: ...
@overload
def read_many(filenames: Iterable[_Path], *,
              errors: Literal["return"]) -> List[Union[File, Error]]: ...
def optimize(filename: _Path, build_path: Optional[_Path] = ...) -> None: ...
