// The file object behind every handle: the open file, its whole atom tree,
// its tracks, and the path interface by which tags, summaries and exports
// reach atoms and properties.
#ifndef VELMOR_FILE_FILE_H
#define VELMOR_FILE_FILE_H

#include <cstdint>

#include "atoms/atom.h"
#include "file/save_guard.h"
#include "io/byte_io.h"
#include "foundation/array.h"
#include "io/file.h"

namespace velmor {

class M4ARootAtom;
class M4ATrack;

class M4AFile : public M4AByteIO {
public:
    M4AFile();
    // Frees the path, the tree and the tracks; closes nothing (callers close
    // the stream first with CloseStream).
    ~M4AFile() override;

    // ------------------------------------------------------------ fields
    PathChar* path = nullptr;
    uint64_t originalSize = 0;
    M4ARootAtom* rootAtom = nullptr;
    M4AArray<uint32_t> trackIds;
    M4AArray<M4ATrack*> tracks;  // null entries for hint tracks
    uint32_t odsmTrackId = 0;
    M4AProperty* movieModificationTime = nullptr;
    M4AProperty* movieTimeScale = nullptr;
    M4AProperty* movieDuration = nullptr;
    // The bytes of the top-level atoms as read (all but the media data and
    // free space), kept from the moment the file is opened for a change, so
    // that atoms nobody changed are written back byte for byte.
    M4ASourceBytes* sourceBytes = nullptr;

    // ------------------------------------------------------------ lifetime
    // Closes the stream if open and forgets it; false when the close
    // reported an error (buffered bytes not written).
    bool CloseStream();
    // openMode "rb", "rb+", "wb" or "wx" (see platform::Open). Status 7 or 9
    // on failure. With `lockForSaving` the save lock is taken on the opened
    // file as well, and a file whose lock another save holds fails with
    // status 7.
    bool Open(const char* openMode, bool lockForSaving = false);
    // Reads the whole tree and its tracks; what the reading settled counts
    // as unchanged.
    void ReadAtomTree();
    // Keeps the source bytes of the top-level atoms (once; later calls do
    // nothing) and hands them to the root.
    void CaptureSourceBytes();
    bool CheckMovieHeader();
    void CollectTracks();
    // The close of CloseM4A: for mode 'w' the movie header gets the current
    // time and FinishSave writes the movie atom before the stream closes.
    // An error leaves the stream open, so the close can be tried again.
    void Close();
    // The saving step of Close for mode 'w' (file/save.cpp): serialises the
    // movie atom into memory and moves it into the file by the saving
    // protocol, which keeps the file whole at every instant. It can run again
    // after a write failed and then works from the file as it is.
    void FinishSave();

    // ------------------------------------------------------------ tracks
    uint32_t TrakPositionById(uint32_t id);
    uint32_t TrackPositionById(uint32_t id);
    M4ATrack* TrackById(uint32_t id);
    // "moov.trak[%u].%s" in a buffer of this object, valid until next call.
    const char* TrackPath(uint32_t id, const char* rest);
    uint64_t GetTrackInteger(uint32_t id, const char* rest);
    const char* GetSampleEntryType(uint32_t id);
    uint64_t GetTrackDurationIn(uint32_t id, uint64_t value, uint32_t newScale);
    uint32_t GetStreamBitrate(uint32_t id, uint64_t durationTicks,
                              uint64_t fallbackBytes);
    uint8_t GetAacObjectType(uint32_t id);

    // ------------------------------------------------------------ atoms
    M4AAtom* FindAtom(const char* path);
    M4AAtom* InsertAtom(M4AAtom* parent, const char* type, uint32_t index);
    M4AAtom* AppendAtom(M4AAtom* parent, const char* type);
    M4AAtom* AddAtomPath(M4AAtom* parent, const char* path);
    M4AAtom* AddAtomPathUnder(const char* name, const char* path);

    // ------------------------------------------------------------ properties
    bool FindProperty(const char* path, M4AProperty** property, uint32_t* index);
    void SetIntegerProperty(const char* path, uint64_t value);
    const char* GetStringProperty(const char* path);
    void SetStringProperty(const char* path, const char* text);
    bool FindBytesProperty(const char* path, M4ABytesProperty** property,
                           uint32_t* index);
    void SetBytesProperty(const char* path, const uint8_t* data, uint32_t size);
    // Status 16 and the empty error while mode is 'r'.
    void CheckWritable(const char* operationName);

    // ------------------------------------------------------------ saving
    // Checks that the file can be saved (file/save.cpp): one movie atom, or
    // two where a save stopped between showing the new one and hiding the
    // old one; no movie fragments after it; every chunk inside an atom that
    // holds content. Writes nothing. False with status 10, 11, 12 or 23.
    bool PlanSave();

    // A side block: bytes that the new movie atom points at (the samples of
    // a chapter track), which must be in the file, durable, before that
    // movie atom can become live. FinishSave places the block first (see
    // PlaceSideBlock in file/save.cpp): as a free atom past the end of the
    // file, synced, then retyped to mdat, synced; only then does it set
    // `chunkOffset` (a property of the movie atom) to where the payload
    // starts plus `skip`, serialise the movie atom and run the protocol.
    // Once the new movie atom is live, the mdats at `retire` (blocks of
    // earlier saves that nothing points at any more) become free space and
    // the space at the end is reclaimed, short of the place of the movie
    // atom live before the save. A failed attempt keeps its placed block
    // for the next attempt.
    struct SideBlock {
        M4AArray<uint8_t> payload;  // the mdat's payload; empty for none
        M4AProperty* chunkOffset = nullptr;
        uint64_t skip = 0;
        bool placed = false;    // an attempt chose its place
        uint64_t placedAt = 0;  // the mdat's header
        uint64_t placedRoom = 0;  // the free atom it went into; 0: past the end
        M4AArray<uint64_t> retire;
    } sideBlock;

    // What PlanSave found.
    struct SavePlan {
        bool prepared = false;
        M4AAtom* movie = nullptr;  // the movie atom that is saved (the first)
        // For the save guard: the movie atom as read, and where the space
        // that holds nothing at the end of the file begins (the save
        // rereads every header when it closes, so other free space needs no
        // guard).
        uint64_t movieStart = 0;
        uint64_t movieEnd = 0;
        // Where the space that holds nothing at the end of the file begins:
        // the guard covers [markerPosition, end).
        uint64_t markerPosition = 0;
        bool patchSize = false;  // no size field is planned here
        uint64_t patchPosition = 0;
        // The size of the file when it was read: what lies beyond was
        // written by a failed attempt of this handle.
        uint64_t sizeAtPlan = 0;
        // Fragments follow the movie atom: it never moves behind them.
        bool fragmented = false;
    } savePlan;

    // ------------------------------------------------------------ save guard
    // (file/save_guard.cpp) A handle from WriteM4A holds the save lock from
    // its open until the object is destroyed, and its CloseM4A writes only
    // when the file is still the one it read.
    platform::SaveLock* saveLock = nullptr;
    M4ASaveGuard saveGuard;
    // Set when CloseM4A gave up because another program changed the file:
    // nothing was written and the handle is to be released.
    bool sourceChanged = false;
    // Takes the lock on the file just opened and records its identity;
    // false when another save holds the lock.
    bool TakeSaveLock(platform::File* f);
    void ReleaseSaveLock();
    // After PlanSave: records the bytes the save reads back or writes over.
    // False when the file changed since it was opened.
    bool RecordSaveSource();
    // Before FinishSave: returns when the file is unchanged; otherwise drops
    // the stream unwritten and the lock, sets sourceChanged and raises.
    void GuardSave();
    // After a failed FinishSave: the file as that attempt left it becomes
    // what a later attempt compares against.
    void RecordOwnWrites();
    // After the save's last write: raises (status 7, sourceChanged set) when
    // the path no longer names the file the save opened and wrote, which
    // another program put elsewhere (a rename over it): the change is not
    // in the file the path names.
    void CheckSavedFileIsNamed();
    // Whether the movie atom readers find first lies before the media
    // (file/save.cpp; reads the headers through the stream).
    bool MovieBeforeMedia();

    // What the close of a save reports when a caller asks (the tool): how
    // the save left the movie atom, and, with `optimize`, the optimization
    // that follows a save which moved it behind the media, done while the
    // save's lock is still held (no other save can come between).
    struct AfterSave {
        bool optimize = false;
        bool saved = false;
        bool movieWasFirst = false;
        bool movieIsFirst = false;
        bool optimized = false;
        uint16_t optimizeStatus = 0;  // why it was refused (0: a write failed)
        uint16_t saveStatus = 0;      // why the save failed
        bool replaced = false;        // the path names another file now
        bool outOfMemory = false;     // the save failed for want of memory
    };
    // Read and cleared by the next Close, which fills it in.
    AfterSave* afterSave = nullptr;
    // After a successful save (file/save_guard.cpp): removes what killed
    // optimizations of the file left, and optimizes when `after` asks for
    // it, under this object's lock.
    void FinishAfterSave(AfterSave* after);

private:
    char trackPathBuffer_[1024];
};

}  // namespace velmor

#endif
