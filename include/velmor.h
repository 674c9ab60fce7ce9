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
 * Status codes (in `channels` after a failed ReadM4A or WriteM4A): 1 check-only
 * call succeeded, 4/5/6 movie header lacks a modification time / time scale /
 * duration, 7 the file could not be opened (missing, a directory, read-only
 * for WriteM4A), 8 a track summary failed, 9 no file size, 10 saving would
 * move the movie atom behind movie fragments, 11 a second movie atom, 12 no
 * movie atom, 13 the audio track's ID is not its position + 1, 18 a
 * descriptor runs past its declared size, 21 any other error while reading,
 * 22 no track, 23 (WriteM4A) a track's chunks reach outside the atoms that
 * hold media, beyond a media atom's end, into free space or past the end of
 * a cut-off file: a save could write over media, so the file is not saved.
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
 * Where the movie atom goes: into its own place (where it begins, with the
 * free space around it) whenever that holds the new one. The new one is
 * first written beside the old one (in free space after it, or past the end
 * of the file) and then back into its place, so that repeated saves leave
 * the layout unchanged and a movie atom before the media stays there; a
 * movie atom at the end ends the file, which a smaller one makes smaller.
 * One that no longer fits its place goes to the end of the file. A movie
 * atom at the end comes back before the media when a free region there holds
 * it plus 4 KiB. Padding: a movie atom before the media stays there through
 * growth as large as the free atom after it, less 24 bytes; 4 KiB takes
 * years of text tags but no picture, and room for the copy beside it is not
 * needed (the copy may go past the end). The movie atom of a ten-minute
 * 128 kbit/s AAC file is about 100 KiB, almost all sample tables; text tags
 * change it by tens of bytes, a picture by its size. Saves never write an
 * empty mdat.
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
 * CloseM4A writes nothing, returns false and releases the handle (and its
 * lock): the handle is closed and must not be used again. The host then
 * opens the file again with WriteM4A, applies its changes again, and calls
 * CloseM4A.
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
 * fills duration, bitrate, fileSize and channels, of the track with ID 1. */
typedef struct velmor_info_t {
    const velmor_char_t* path;  /* in: the file */
    void* handle;               /* out: the handle, or null */
    double duration;            /* out: audio duration in whole seconds, rounded
                                   down (a fragmented movie: its mvex.mehd,
                                   else its fragments added) */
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
 * own scheme (on 32-bit Windows ?WriteM4A@@YA_NPAUvelmor_info_t@@@Z and
 * ?CustomHasData@@YA_NPAXPBD@Z). */
VELMOR_API bool VELMOR_CALL WriteM4A(velmor_info_t* info);
VELMOR_API bool VELMOR_CALL CustomHasData(void* handle, const char* name);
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
