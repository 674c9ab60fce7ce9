/* velmor: tags and stream summaries of MPEG-4 audio files.
 *
 * Twelve exported functions and three records. Every function returns a
 * one-byte boolean (1 true, 0 false) except M4AQueryDLLVersion. A handle comes
 * from ReadM4A or WriteM4A and is released by CloseM4A. Calls must not overlap:
 * the host serialises all calls into the library, even on different handles.
 *
 * Paths are zero-terminated UTF-16 on every platform: wchar_t on Windows,
 * char16_t elsewhere.
 *
 * Memory handed to the host: the text copies that GetPredefinedMeta returns in
 * `text` belong to the host. They are allocated from the process heap: on
 * Windows with HeapAlloc(GetProcessHeap(), 0, n), so the host gives them back
 * with HeapFree(GetProcessHeap(), 0, text) whatever C runtime it uses; on other
 * platforms with malloc, so the host gives them back with free(text).
 * The references that GetCustom returns point into the handle's own storage
 * and must not be freed or written; they stay valid until that picture or item
 * is changed or removed, DeleteMeta runs, or the handle is closed.
 *
 * Handles. The library keeps the set of handles it has issued and not yet
 * released. Every export that takes a handle (CloseM4A, DeleteMeta,
 * GetCoverArtCount, GetCustom, SetCustom, CustomHasData, and the two
 * predefined-tag exports through their record) returns false at once for
 * any other value (null, never issued, closed, released, discarded) and
 * touches neither that memory nor the host's record or outputs. A handle is
 * live from its ReadM4A or WriteM4A until CloseM4A releases it; a released
 * value may later be issued again for a new handle, so a host forgets a
 * handle once it is released.
 *
 * CloseM4A. True: the handle is saved (for WriteM4A) and released. False
 * never leaves a dangling handle; it means one of:
 *  - a write failed (disk full, device removed; see Saving): the handle stays
 *    live, with its tags and lock. The host may free space and call CloseM4A
 *    again, which saves. Nothing else releases it: a host that gives up keeps
 *    it (its memory and lock) until the process ends.
 *  - another program changed the file since WriteM4A (see the last
 *    paragraph): nothing was written, and the handle is discarded: its lock
 *    and stream are released at once, every other export refuses it, and the
 *    next CloseM4A releases it, writes nothing and returns false again.
 *  - the value is not a live or discarded handle: nothing happens.
 * GetCoverArtCount(handle, &n) tells the first two apart: true on a live
 * handle, false on a discarded (or released) one. So a host that, after a
 * false CloseM4A, calls CloseM4A once more on a handle GetCoverArtCount
 * refuses, and retries (after freeing space) or keeps a live one, never
 * leaks a discarded handle and never makes the library touch freed memory.
 *
 * Status codes: in `channels` after a failed ReadM4A or WriteM4A (ReadM4A
 * reports only codes above 1, WriteM4A every code, 0 included); the other
 * exports report only their boolean result.
 *
 *   code  returned when
 *   1     WriteM4A with a nonzero fileSize: the file opens for saving; no
 *         handle (the call returns true)
 *   4     the movie header lacks an integer modificationTime
 *   5     the movie header lacks an integer timeScale
 *   6     the movie header lacks an integer duration
 *   7     the file could not be opened (missing, a directory, no access,
 *         read-only for WriteM4A); WriteM4A also when another handle, in this
 *         process or another, holds the file for saving (its lock), and when
 *         the file changed while WriteM4A read it
 *   8     a track's summary could not be built
 *   9     the system gave no file size
 *   10    (WriteM4A) fragments whose positions a save cannot move: a
 *         fragment or segment index (moof, mfra, sidx, ssix) before the movie
 *         atom, an absolute position (tfhd base data offset, tfra moof
 *         offset, chunk or saio offset) into the movie atom or the free space
 *         after it, or a fragment whose atoms cannot be followed; (CloseM4A)
 *         a 32-bit position that the rewrite would move past 4 GiB
 *   11    (WriteM4A) a second movie atom, other than one an interrupted save
 *         left (see Saving)
 *   12    (WriteM4A) no movie atom among the top-level atoms
 *   13    no audio track is found by its own track ID (an audio track with
 *         ID 0, or whose ID an earlier track also carries); without any audio
 *         track, no track with ID 1
 *   18    a descriptor runs past its declared size
 *   21    (ReadM4A) any other error while reading; WriteM4A reports such an
 *         error as 0
 *   22    the file has no track (not an MPEG-4 file, or no movie atom)
 *   23    (WriteM4A) a track's chunks reach outside the atoms that hold media:
 *         beyond a media atom's end, into free space or past the end of a
 *         cut-off file. A save could write over media, so it is refused.
 * Codes 2 and 3 (a root atom already present, or not created) cannot reach a
 * host; 15 (the optimized file could not replace the source), 16 (a set
 * through a handle from ReadM4A of a value that must be written to the file)
 * and 24 (a file whose structure an optimize cannot rewrite faithfully) stay
 * inside the library, behind a false result.
 *
 * Saving: WriteM4A only checks that the file can be saved; nothing is written
 * to the file before CloseM4A. CloseM4A writes the new movie atom into free
 * space or past the end of the file, syncs, and only then makes it the live
 * one and the old one free space, by header writes with a sync after each:
 * at every moment, and after a power cut at any moment, the file holds the
 * old movie atom or the new one, complete, as the one readers find first, and
 * the media bytes never change. If CloseM4A returns false for a handle from
 * WriteM4A (a write failed: disk full, device removed), the file holds the
 * old or the new movie atom as above, the handle stays open and valid and
 * nothing has been released: the host may free space and call CloseM4A
 * again, which repeats the save from the file as it is. A save stopped
 * between showing the new movie atom and hiding the old one leaves both, and
 * readers use the first; a mark beside the new one lets the next WriteM4A
 * accept the file (the second becomes free space), where any other second
 * movie atom gives status 11.
 *
 * Where the movie atom goes: the new movie atom is written once, into free
 * space (a free atom before the live one or after it, or past the end of the
 * file), synced, and made live by a change of one header's type, synced
 * again. The place of the live movie atom is not written in the same save
 * (readers that began before the save go on reading it as it was): saves
 * alternate between two places, and a file whose first save moves its movie
 * atom keeps room for one more from then on (at most two movie atoms and
 * 8 KiB beyond its size where the old place is too small; later saves of
 * about the same size keep the file's size). The new movie atom fills the
 * place it is given; what it does not need is a free atom at its end, which
 * later saves grow into (4 KiB past the end of the file). A movie atom
 * behind the media comes back before it when a free atom there holds it plus
 * 4 KiB, and a free atom before the media that holds two movie atoms with
 * room to grow is split into two places. A movie atom before the media whose
 * only room is inside itself (a file written with 8 bytes of free space, say)
 * goes behind the media: it is never rewritten where readers may be reading
 * it; OptimizeM4A brings it back with room for the saves after it. The movie
 * atom of a ten-minute 128 kbit/s AAC file is about 100 KiB, almost all
 * sample tables; text tags change it by tens of bytes, a picture by its size.
 * Saves never write an empty mdat.
 *
 * A handle from WriteM4A holds an exclusive lock on its file until CloseM4A
 * releases the handle (flock on POSIX systems, LockFileEx on Windows; after a
 * failed CloseM4A that keeps the handle, the lock stays too). A WriteM4A of
 * a file that another handle, in this process or another, holds for saving
 * fails with status 7, also in the check-only call. ReadM4A takes no lock:
 * reading neither waits for a save nor stops one. Where the file system
 * offers no locks, WriteM4A goes ahead without one.
 *
 * Before CloseM4A writes, it checks that the file at the path is still the
 * file WriteM4A opened (same device and inode, or volume and file index),
 * with the same size and modification time, and with the same bytes in the
 * movie atom and in the space behind it that the save writes over. If
 * another program replaced, truncated, extended or rewrote the file since,
 * CloseM4A writes nothing, returns false and discards the handle (see
 * CloseM4A above): the host calls CloseM4A on it once more to release it,
 * opens the file again with WriteM4A, applies its changes again, and calls
 * CloseM4A on the new handle.
 *
 * What velmor does that a host may not expect, export by export (each line:
 * what, and why).
 *
 * ReadM4A
 *  - The audio track is the first "soun" track that its own track ID finds,
 *    wherever it stands, and every audio figure is that track's (a video
 *    track in front no longer makes the file unreadable or lends its
 *    figures); audioTrack is its position. Status 13: see the table.
 *  - bitrate is the esds average rounded to the nearest kbit/s; without one,
 *    the audio track's own sample bytes (its fragments' included) over its
 *    duration, rounded to nearest: the media data of other tracks is not
 *    audio. maxBitrate without an esds peak: the fullest second of the
 *    track's own samples.
 *  - channels and sampleRate come from the codec's configuration where it
 *    has one (AAC's AudioSpecificConfig, SBR doubling the rate; alac, dac3,
 *    dec3, dOps, dfLa): the sample entry's fields are often placeholders. A
 *    rate above 65535 Hz, which the entry cannot hold, is the media time
 *    scale.
 *  - duration and sampleCount count a fragmented movie's fragments (or its
 *    mvex.mehd), and the whole 64-bit media duration: long files are not cut.
 *    duration is the presented one: the audio track's edit list removes the
 *    encoder delay and padding (a 4.99 s file whose media runs 5.016 s says
 *    4, not 5), as players show it.
 *  - channels and sampleRate of a QuickTime sound entry (sowt, twos, lpcm,
 *    in24, in32, fl32, fl64, raw, ulaw, alaw, ima4, ...) come from the
 *    entry's own fields (a version 2 entry: its 32-bit channel count and
 *    64-bit rate); MP3 in MP4 takes them from its first frame header, not
 *    from the entry's template value.
 *  - Damaged atoms are tolerated where they can be: bytes at the end of an
 *    atom that form no child, an atom of unknown type and an item that holds
 *    no data atom are kept as raw bytes, read as absent and written back
 *    unchanged; a descriptor's size field is written back in the form and
 *    with the bytes it was read with (a stray continuation bit included), so
 *    that atoms nobody changed keep their bytes. A data atom shorter than its
 *    8 header bytes fails the read (status 21).
 *
 * WriteM4A
 *  - Its record describes the audio track that ReadM4A finds (see above),
 *    not the track with ID 1.
 *  - It takes the save lock: a second WriteM4A of the file, from any process,
 *    fails with status 7 until this handle is released (also the check-only
 *    call), so two saves never interleave.
 *  - It refuses with 10 or 23 (see the table) files a save could damage; a
 *    refused file is left exactly as it was.
 *
 * CloseM4A
 *  - A handle from WriteM4A on which tags were set (SetPredefinedMeta,
 *    SetCustom, DeleteMeta) but nothing changed (see SetPredefinedMeta) is
 *    released without writing: the file keeps every byte, the movie's
 *    modification time included. A close after no set at all saves, which
 *    stamps the modification time and settles the layout (an interrupted
 *    save's second movie atom, a media atom without its size).
 *  - A save never moves media and keeps every atom nobody changed byte for
 *    byte; its false results are those above.
 *
 * SetPredefinedMeta
 *  - A set that gives the item what it holds already changes nothing, so
 *    that a host that writes back every value it read leaves the file byte
 *    for byte as it was: a text byte-identical to the item's first value
 *    (its further values, type indicator and layout stay), a number or flag
 *    that the item reads as (the track and disc totals included), a genre
 *    number that gnre holds with no text genre beside it, a genre text equal
 *    to the first value of the text genre with no gnre beside it.
 *  - Any other text set stores the text as the item's one value: further
 *    values (a second artist) are removed, and one data atom remains.
 *  - Type indicators as other tools write them: 1 (UTF-8) for text items and
 *    the genre text on every set, 21 (integer) for cpil, pcst, pgap, tmpo,
 *    tvsn, tves, stik, rtng, mmrt and rati; trkn and disk get 0 when new
 *    and keep theirs when changed.
 *  - rtng (code 6) is written as one byte, and read from one or two: other
 *    tools write and read one byte.
 *  - stik (code 10) stores any kind from 0 to 255 (99 removes it); a value
 *    above 255 does not fit its byte: false, nothing changed.
 *  - A set whose item would have to go into an atom kept as raw bytes (a
 *    malformed meta) fails instead of being reported as saved and lost; an
 *    atom whose type has a zero byte or other letter case ("udt\0", "Ilst")
 *    is not taken for the real one.
 *
 * SetCustom
 *  - A picture set at an index at or past the count appends one picture at
 *    the end (no empty one before it). Its type indicator follows its bytes:
 *    13 JPEG, 14 PNG, 27 BMP, 12 GIF; bytes of another kind give a new
 *    picture 0 and leave a replaced one's indicator.
 *
 * GetPredefinedMeta, GetCustom, CustomHasData
 *  - An item whose payload has a length the item does not take, an item
 *    without a data atom and a covr child that is not a data atom read as
 *    absent instead of failing the call.
 *
 * OptimizeM4A
 *  - The new file is built in the source's own folder, as a temporary named
 *    ".NAME.velmor-XXXXXX" (POSIX) or "NAME.velmor-XXXXXX" (Windows), and
 *    renamed over the source in one step, the folder synced; temporaries an
 *    interrupted run left are removed. With `second`, the new file is built
 *    at `second` and the source is not touched. A symbolic link is followed.
 *  - It refuses (false, the source unchanged, nothing left behind): a
 *    fragmented file (moof, mfra, sidx, ssix); a `second` that names a file
 *    holding data; a source with other hard links, or whose mode, owner or
 *    extended attributes the new file could not get; a file whose atoms hold
 *    media positions the copy cannot adjust (iloc, saio); media in another
 *    file (a data reference not marked self-contained); two movie atoms, or
 *    none, or no media atom; a track whose sample tables are missing or kept
 *    raw, or that has both stco and co64; media bytes that no chunk of a
 *    track accounts for; a top-level atom that runs to the end of the file
 *    with a size field of 0 and would have to move. Each would leave a file
 *    that plays differently or loses data.
 *  - Every ftyp of the source is kept, a second one included.
 */
#ifndef VELMOR_H
#define VELMOR_H

#include <stdint.h>

#ifdef __cplusplus
#define VELMOR_BOOL bool
#else
#include <stdbool.h>
#define VELMOR_BOOL bool
#endif

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t velmor_char_t;
#elif defined(__cplusplus)
typedef char16_t velmor_char_t;
#else
#include <uchar.h>
typedef char16_t velmor_char_t;
#endif

#if defined(_WIN32)
#if defined(VELMOR_BUILDING)
#define VELMOR_API
#else
#define VELMOR_API __declspec(dllimport)
#endif
#define VELMOR_CALL __cdecl
#else
#if defined(VELMOR_BUILDING)
#define VELMOR_API __attribute__((visibility("default")))
#else
#define VELMOR_API
#endif
#define VELMOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exchanged with ReadM4A and WriteM4A. 56 bytes on 32-bit builds. WriteM4A
 * fills duration, bitrate, fileSize and channels, of the audio track. */
typedef struct velmor_info_t {
    const velmor_char_t* path;  /* in: the file */
    void* handle;               /* out: the handle, or null */
    double duration;            /* out: audio duration in whole seconds, rounded
                                   down, as players present it: the audio
                                   track's edit list applied, so the encoder
                                   delay and padding it leaves out do not
                                   count and an empty edit does (a fragmented
                                   movie: its mvex.mehd, else its fragments
                                   added) */
    uint32_t bitrate;           /* out: average bit rate, kbit/s: the decoder
                                   configuration's, else the audio track's
                                   own samples over its duration */
    uint32_t fileSize;          /* in/out: file size (low 32 bits); WriteM4A:
                                   nonzero on entry only checks the open */
    uint16_t channels;          /* out: channels of the audio, from the codec's
                                   configuration where it has one (the
                                   AudioSpecificConfig, alac, dac3, dec3,
                                   dOps, dfLa); the status code on failure */
    uint16_t audioTrack;        /* out: position of the audio track, from 1 */
    uint16_t videoCodec;        /* out: video object type or codec code */
    uint16_t videoTrack;        /* out: position of the first video track */
    uint16_t audioObjectTypeId; /* out: objectTypeId of the mp4a entry */
    uint16_t aacObjectType;     /* out: audio object type (2 = AAC LC) */
    uint16_t trackCount;        /* out: number of tracks */
    uint16_t reserved1;         /* alignment, never written */
    uint32_t maxBitrate;        /* out: peak bit rate, kbit/s: the decoder
                                   configuration's, else the fullest second
                                   of the audio track's own samples */
    uint32_t sampleRate;        /* out: sample rate of the decoded audio, Hz
                                   (with SBR twice the core's) */
    uint32_t sampleCount;       /* out: samples of the audio track, its
                                   fragments' included */
    uint32_t reserved2;         /* alignment, never read or written */
} velmor_info_t;

/* Exchanged with GetPredefinedMeta and SetPredefinedMeta. 20 bytes on 32-bit
 * builds. Codes: 0 trkn, 1 disk, 2 cpil, 3 pcst, 4 mmrt, 5 rati, 6 rtng,
 * 7 tmpo, 8 tvsn, 9 tves, 10 stik, 11 pgap, 12 genre, 13 to 50 text items. */
typedef struct predefined_meta_t {
    void* handle;     /* the handle */
    uint8_t type;     /* the type code */
    uint8_t pad[3];   /* alignment, never read or written */
    char* text;       /* set: text in; get: a copy the host gives back */
    uint32_t length;  /* get: text length, or the genre number */
    uint16_t value;   /* number, flag or value */
    uint16_t total;   /* total of codes 0 and 1 */
} predefined_meta_t;

/* Exchanged with GetCustom. 16 bytes on 32-bit builds. */
typedef struct custom_meta_t {
    const char* itemName;        /* in: "cover..." for pictures, else a
                                    freeform name */
    const uint32_t* lengthRef;   /* out: reference to the stored length */
    uint16_t index;              /* in: picture position */
    uint16_t pad;                /* alignment, never read or written */
    const uint8_t* payload;      /* out: reference to the payload bytes */
} custom_meta_t;

VELMOR_API double VELMOR_CALL M4AQueryDLLVersion(void);
VELMOR_API VELMOR_BOOL VELMOR_CALL ReadM4A(velmor_info_t* info);
VELMOR_API VELMOR_BOOL VELMOR_CALL CloseM4A(void* handle);
/* Rewrites the file with its movie atom first and its media last, with a
 * free atom before the media that places it within a file-system block as
 * in the source (so that file systems that share blocks, XFS and btrfs,
 * share them instead of copying) and that later saves can grow into.
 * The movie atom holds 1 KiB of padding at its end, and the free atom after
 * it at least as many bytes as the movie atom: saves alternate between the
 * two places and keep the movie atom before the media while it stays within
 * 1 KiB of its size at the optimize (text tags for years, not a picture);
 * one save may grow it as far as the free atom holds.
 * Media that is already interleaved keeps its order: taking the chunks in
 * the order they are stored, none starts more than one second (movie time)
 * before a chunk stored ahead of it. Other media is put in the order of the
 * chunks' start times. */
VELMOR_API VELMOR_BOOL VELMOR_CALL OptimizeM4A(const velmor_char_t* source,
                                               const velmor_char_t* second);
VELMOR_API VELMOR_BOOL VELMOR_CALL GetPredefinedMeta(predefined_meta_t* meta);
VELMOR_API VELMOR_BOOL VELMOR_CALL SetPredefinedMeta(predefined_meta_t* meta);
VELMOR_API VELMOR_BOOL VELMOR_CALL SetCustom(void* handle, const char* name,
                                             uint32_t index, uint32_t length,
                                             const void* bytes);
VELMOR_API VELMOR_BOOL VELMOR_CALL GetCustom(void* handle, custom_meta_t* meta);
VELMOR_API VELMOR_BOOL VELMOR_CALL GetCoverArtCount(void* handle,
                                                    uint16_t* count);
VELMOR_API VELMOR_BOOL VELMOR_CALL DeleteMeta(void* handle);

#ifdef __cplusplus
} /* extern "C" */

/* These two are C++ functions: each platform decorates their names by its
 * own scheme. velmor.dll exports them under the names of 32-bit MSVC
 * (?WriteM4A@@YA_NPAUvelmor_info_t@@@Z and ?CustomHasData@@YA_NPAXPBD@Z);
 * the import library libvelmor.dll.a maps the names g++ gives them onto
 * those, so a mingw C++ host links with -lvelmor. */
VELMOR_API bool VELMOR_CALL WriteM4A(velmor_info_t* info);
VELMOR_API bool VELMOR_CALL CustomHasData(void* handle, const char* name);
#elif defined(_WIN32)
/* The two C++ functions for a C host: the import library libvelmor.dll.a
 * maps these plain names onto the decorated names velmor.dll exports. */
VELMOR_API bool VELMOR_CALL WriteM4A(velmor_info_t* info);
VELMOR_API bool VELMOR_CALL CustomHasData(void* handle, const char* name);
#elif defined(__ELF__)
/* The two C++ functions for a C host, declared under the names
 * libvelmor.so exports them by. */
VELMOR_API bool VELMOR_CALL WriteM4A(velmor_info_t* info) __asm__("_Z8WriteM4AP13velmor_info_t");
VELMOR_API bool VELMOR_CALL CustomHasData(void* handle, const char* name)
    __asm__("_Z13CustomHasDataPvPKc");
#endif

#if defined(__cplusplus) && (UINTPTR_MAX == 0xFFFFFFFFu) && defined(_WIN32)
#include <cstddef>
static_assert(sizeof(velmor_info_t) == 56, "velmor_info_t is 56 bytes");
static_assert(offsetof(velmor_info_t, duration) == 8, "duration at 8");
static_assert(offsetof(velmor_info_t, channels) == 24, "channels at 24");
static_assert(offsetof(velmor_info_t, maxBitrate) == 40, "maxBitrate at 40");
static_assert(offsetof(velmor_info_t, sampleCount) == 48, "sampleCount at 48");
static_assert(sizeof(predefined_meta_t) == 20, "predefined_meta_t is 20 bytes");
static_assert(offsetof(predefined_meta_t, text) == 8, "text at 8");
static_assert(offsetof(predefined_meta_t, length) == 12, "length at 12");
static_assert(offsetof(predefined_meta_t, value) == 16, "value at 16");
static_assert(offsetof(predefined_meta_t, total) == 18, "total at 18");
static_assert(sizeof(custom_meta_t) == 16, "custom_meta_t is 16 bytes");
static_assert(offsetof(custom_meta_t, index) == 8, "index at 8");
static_assert(offsetof(custom_meta_t, payload) == 12, "payload at 12");
#endif

#endif /* VELMOR_H */
