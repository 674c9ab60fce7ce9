// The C++ interface of velmor: a file object that opens an MPEG-4 audio file
// for reading or for saving and closes itself, its tracks and stream
// summary, every item of its item list (moov.udta.meta.ilst) with all its
// values, its pictures, its chapters, changes to items, saving and optimizing.
//
// Contracts:
// - Ownership. A File owns its open file and everything read from it; the
//   Items, Values, Tracks and summaries it returns are copies that own their
//   bytes and stay valid after the File is gone. The views (ItemView,
//   ValueView, GetPicture's bytes) are not copies: they show the File's own
//   bytes, and are valid only as long as each call says. A File can be moved, not
//   copied; a moved-from File is closed, and every call but IsOpen() and
//   Close() on a closed File throws Error (Status::ReadError).
// - Threads. One File is used by one thread at a time. Different Files on
//   different files may be used from different threads at once: the library
//   keeps no state across a process that their calls would share (Optimize
//   too, on different files). Files on the same file meet as they would
//   in separate processes: a second one opened for saving fails (the save
//   lock).
//   The twelve exports of velmor.h keep their own rule: a host serialises
//   its calls into them.
// - Errors. Every failure throws velmor::Error (see velmor/status.h) with
//   the library's status code and a message; std::bad_alloc passes through.
//   An operation that throws leaves the File as it was, except where said.
// - Saving. Nothing reaches the file before Save(). A File opened for
//   saving holds the file's save lock from open until it is saved or
//   destroyed, so a second save of the same file (in this or another
//   process) fails with Status::OpenFailed. Save() writes the new movie atom
//   beside the old one, syncs, and only then makes it the live one: at every
//   moment, also after a power cut, the file holds the old movie atom or the
//   new one, complete, first for readers; the media bytes never change. If
//   another program changed the file since it was opened, Save() writes
//   nothing, closes the File and throws Status::OpenFailed. If a write fails
//   (disk full), the File stays open and Save() may be called again.
//   Destroying a File opened for saving without Save() discards its changes.
// - Paths are UTF-8 (on Windows converted to UTF-16 for the system); a byte
//   that is not part of UTF-8 (POSIX names may hold any) names that byte.
#ifndef VELMOR_FILE_API_H
#define VELMOR_FILE_API_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/status.h"

namespace velmor {

// One value of an item: a data atom's type indicator (the 24 bits behind
// its version byte: 1 UTF-8, 13 JPEG, 14 PNG, 21 a big-endian integer, 0
// implicit) and its payload bytes, unchanged.
struct Value {
    uint32_t indicator = 0;
    std::string bytes;

    static Value Text(const std::string& utf8) { return {1, utf8}; }
    // A big-endian signed integer of `width` bytes (1, 2, 4 or 8).
    static Value Integer(int64_t number, unsigned width);
    // The payload read as a big-endian integer of 1, 2, 3, 4 or 8 bytes, as
    // other tools read them: unsigned for indicator 22, signed for any other
    // (21, and 0 for the implicit numbers). False for other lengths, and for
    // an unsigned 8-byte value beyond the range of int64_t.
    bool AsInteger(int64_t* number) const;
};

// A value as the library holds it, seen without copying its bytes: valid
// only during the visit that gives it (File::VisitItems).
struct ValueView {
    uint32_t indicator = 0;
    std::string_view bytes;

    Value Copy() const { return {indicator, std::string(bytes)}; }
    bool AsInteger(int64_t* number) const;  // as Value::AsInteger
};

// One child of the item list, in file order. Items are told apart by their
// type, freeform items ("----") by their mean and name as well, and keyed
// items (QuickTime metadata, where a keys atom names the items) by key.
struct Item {
    std::string type;  // the four bytes as stored ("\xA9nam", "covr", "----")
    std::string mean;  // freeform items: the mean ("com.apple.iTunes")
    std::string name;  // freeform items: the name
    bool hasName = false;  // a name atom is there (it may be empty)
    // Keyed items: the key whose 1-based index the type holds, e.g.
    // "com.apple.quicktime.title"; empty otherwise.
    std::string key;
    // Keyed items whose key is a standard QuickTime one: the predefined text
    // code it stands for (13 for "com.apple.quicktime.title" or "title"), else 0.
    unsigned keyCode = 0;
    std::vector<Value> values;  // its data atoms, in order
    // The item holds bytes that form no atom, or a data atom too short for
    // its fields; the values before them are listed.
    bool damaged = false;

    bool IsFreeform() const { return type == "----"; }
    // The first value as text when it is UTF-8 (indicator 1), else empty.
    std::string Text() const;
};

// An item as the library holds it, seen without copying (the fields mean
// what they mean in Item): valid only during the visit that gives it.
struct ItemView {
    std::string_view type;
    std::string_view mean;
    std::string_view name;
    bool hasName = false;
    std::string_view key;
    unsigned keyCode = 0;
    std::vector<ValueView> values;
    bool damaged = false;

    bool IsFreeform() const { return type == "----"; }
    Item Copy() const;
};

// A picture of the covr item.
using Picture = Value;

// A predefined tag by the codes of velmor.h (0 trkn, 1 disk, 2 cpil, ...,
// 12 the genre, 13 to 50 text items), as GetPredefinedMeta gives it and
// SetPredefinedMeta takes it.
struct Predefined {
    bool hasText = false;  // read: a text item or a text genre is in `text`
    std::string text;      // set: the text (up to a zero byte); empty removes it
    // The genre: the gnre number (ID3 genre + 1); 0 for none. A set with a
    // number stores it (and removes a text genre), one with 0 the text.
    uint32_t number = 0;
    uint16_t value = 0;    // numbers and flags; track and disc: the number
    uint16_t total = 0;    // track and disc: the total
};

// The codec of a track's first sample entry.
struct Codec {
    std::string entry;          // the sample entry's type ("mp4a", "alac")
    unsigned objectTypeId = 0;  // of its decoder configuration, 0 without one
    // The AAC audio object type, SBR and PS signalling resolved (2 AAC LC,
    // 5 HE-AAC, 29 HE-AAC v2); 0 when not AAC.
    unsigned audioObjectType = 0;
    std::string name;           // "AAC LC", "ALAC", "unknown", ... (CodecName)
    // The track's samples are frames; false for PCM entries (twos, sowt,
    // lpcm, ...), whose samples are single samples (CountsFrames).
    bool countsFrames = true;
};

struct Track {
    unsigned position = 0;  // from 1, in the order of the trak atoms
    uint32_t id = 0;        // tkhd's track ID
    std::string handler;    // "soun", "vide", "hint", ...
    uint32_t timeScale = 0;  // ticks per second of the media header
    uint64_t duration = 0;   // media header duration, in those ticks
    // The ticks its edit list presents (the duration without one), and the
    // encoder delay and padding the edit list leaves out, in media ticks.
    bool edited = false;
    uint64_t presented = 0;
    uint64_t delay = 0;
    uint64_t padding = 0;
    Codec codec;
};

// The stream summary: the figures of ReadM4A's record, and the audio
// track's own timing and codec.
struct Summary {
    unsigned trackCount = 0;
    unsigned audioTrack = 0;  // position, from 1
    unsigned videoTrack = 0;  // position of the first video track, 0 if none
    unsigned videoCodec = 0;  // video object type or codec code (VideoCodecName)
    unsigned channels = 0;
    uint32_t sampleRate = 0;   // Hz of the decoded audio
    uint32_t sampleCount = 0;  // samples, the fragments' included
    uint32_t bitrate = 0;      // average, kbit/s
    uint32_t maxBitrate = 0;   // peak, kbit/s
    uint64_t fileSize = 0;
    unsigned audioObjectTypeId = 0;
    unsigned aacObjectType = 0;
    uint32_t timeScale = 0;    // the audio track's media time scale
    // The audio duration in media ticks: the media header's, a fragmented
    // movie's fragments added (or its mvex.mehd).
    uint64_t exactTicks = 0;
    double exactSeconds = 0;
    // What a player presents (the edit list applied); for now the exact
    // duration.
    double presentedSeconds = 0;
    uint32_t wholeSeconds = 0;  // ReadM4A's duration: whole seconds, rounded down
    Codec codec;
};

// One chapter. Times are ticks of `timeScale`, the audio track's media time
// scale (the samples' own clock, so that a start is exact; the Seconds
// helpers divide). A chapter runs to the next one's start, the last to the
// end of the audio.
struct Chapter {
    uint64_t start = 0;
    uint64_t duration = 0;
    uint32_t timeScale = 0;
    std::string title;  // UTF-8, as stored

    double StartSeconds() const { return timeScale ? double(start) / timeScale : 0.0; }
    double DurationSeconds() const { return timeScale ? double(duration) / timeScale : 0.0; }
};

// Where a file's chapters come from: the Nero chapter list
// (moov.udta.chpl) and the QuickTime chapter track (a text track the audio
// track names in tref.chap). With both, the chapter track's are the
// chapters, and `disagree` tells when the list says otherwise.
struct ChapterForms {
    bool list = false;
    bool track = false;
    bool disagree = false;
};

// What Save() did or, in a dry run, would do. `changes` compares the items
// as they were read when the File opened with the items now (repeated items
// of one identity matched in order); a save also stamps the movie header's
// modification time, which is not listed.
struct SaveReport {
    struct Change {
        enum Kind { Added, Removed, Changed } kind;
        Item item;  // the item as it is after the change (as it was, removed)
    };
    std::vector<Change> changes;  // in the order of the items
    bool written = false;         // the file was saved
    bool optimized = false;       // and optimized to keep the movie atom first
    // The movie atom now follows the media (it was first before the save,
    // and either keepFastStart was off or the optimize was refused).
    bool movieAfterMedia = false;
    // keepFastStart asked for an optimize and it was refused: the change is
    // in the file all the same. Status::Ok when the optimized copy could
    // not be written (the disk full, say), else why it was refused
    // (Status::OpenFailed: another program holds or changed the file;
    // Status::ReplaceFailed; Status::NotRewritable).
    bool optimizeRefused = false;
    Status optimizeStatus = Status::Ok;
};

struct SaveOptions {
    // Reports what would change and writes nothing; the File stays open.
    bool dryRun = false;
    // When the file had its movie atom before the media and the save had to
    // move it behind (it grew beyond the free space), optimize the file so
    // that it starts fast again, while the save's lock is still held: no
    // other save can come between the two and be lost.
    bool keepFastStart = true;
};

struct OptimizeOptions {
    // Where the new file is built (a path that holds no data); empty for a
    // temporary beside the file.
    std::string buildPath;
    // A symbolic link at the path is followed (the file it names is
    // optimized); false for a path the caller made itself, in a folder
    // others may change: a link put there since is never followed.
    bool followLinks = true;
};

// What Save() and Optimize() throw when a write failed (the disk full, a
// device removed): nothing else was wrong with the file, and the same call
// may succeed once there is room. code() is Status::ReadError.
class WriteError : public Error {
public:
    explicit WriteError(const std::string& message) : Error(Status::ReadError, message) {}
};

class File {
public:
    enum class Mode { Read, Save };

    // Opens and reads the file; throws Error with the status of the
    // failure (Status::OpenFailed for a missing file or a directory).
    explicit File(const std::string& path, Mode mode = Mode::Read);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const { return impl_ != nullptr; }
    Mode GetMode() const;
    const std::string& Path() const;

    // The audio track's own timing (timeScale, exactTicks, exactSeconds,
    // presentedSeconds, codec) stays empty when its atoms do not give it
    // although the summary itself could be read.
    // Opening for saving fills only what WriteM4A fills (wholeSeconds,
    // bitrate, fileSize, channels, of the track with ID 1) and the codec and
    // timing of that track.
    Summary GetSummary() const;
    // The same, and into `tracks` (when given) what Tracks() gives: the
    // summary is made from them, so they are read once for both.
    Summary GetSummary(std::vector<Track>* tracks) const;
    std::vector<Track> Tracks() const;

    // The chapters, from the chapter track when there is one, else from the
    // chapter list; empty without either. `forms` (when given) tells which
    // forms the file has and whether they agree.
    std::vector<Chapter> Chapters(ChapterForms* forms = nullptr) const;

    // Replaces the chapters in both forms, consistent with each other: the
    // chapter list and a new chapter track (whose samples Save() writes
    // before the movie atom that points at them; the media never moves);
    // an empty list removes both (the chapter track, its reference, and
    // the space of samples an earlier change wrote). Each chapter's start
    // is read in its own timeScale and stored in the audio track's; the
    // durations follow from the starts (the last runs to the end of the
    // audio). Returns false, changing nothing, when the file holds these
    // chapters already in both forms (starts equal at the precision given).
    // Throws Status::ReadError with the reason for starts out of order, a
    // start at or past the end of the audio, an empty title or one that is
    // not UTF-8, more than 255 chapters, a time scale of 0; Status::NoTrack
    // when the file has no audio track; Status::ReadOnlyMode for a File
    // opened for reading. A throw leaves the chapters as they were.
    bool SetChapters(const std::vector<Chapter>& chapters);

    // Every item, in file order.
    std::vector<Item> Items() const;
    // Gives every item to `visit` in file order, as the library holds it
    // (nothing is copied), and stops when `visit` returns false. The views
    // are valid during their call only; `visit` must not change the File.
    // What `visit` throws passes through.
    void VisitItems(const std::function<bool(const ItemView&)>& visit) const;
    // The first item of `type` (not "----"), the freeform item with this mean
    // and name, the keyed item with this key; false when there is none.
    bool FindItem(const std::string& type, Item* item) const;
    bool FindFreeform(const std::string& mean, const std::string& name, Item* item) const;
    bool FindKeyed(const std::string& key, Item* item) const;
    std::vector<Picture> Pictures() const;

    // The predefined tag of a code of velmor.h, read as GetPredefinedMeta
    // reads it; false for a text item that is absent (and for a code above
    // 50). Numbers, flags and the genre always give true: an absent one reads
    // as 0 (the media kind as 99), the genre with neither text nor number.
    bool GetPredefined(unsigned code, Predefined* tag) const;
    // Sets it as SetPredefinedMeta does (a value the item holds already
    // changes nothing; an empty text removes the item); false, nothing
    // changed, where SetPredefinedMeta gives false. Status::ReadOnlyMode for a
    // File opened for reading.
    bool SetPredefined(unsigned code, const Predefined& tag);
    // The number of pictures of the covr item (GetCoverArtCount).
    unsigned PictureCount() const;
    // The bytes of the picture at `index` (from 0), as GetCustom refers to
    // them, without a copy: valid until the File is changed or closed. False
    // when there is no such picture or its data atom cannot be read.
    bool GetPicture(unsigned index, std::string_view* bytes) const;
    // The first value of the freeform item the library's lookup by name
    // reaches (GetCustom: the first freeform item, in file order, whose name
    // begins with `name`, up to the first one without a name); false when
    // none.
    bool FindCustom(const std::string& name, std::string* value) const;
    // Sets the picture at `index` (from 0) to `bytes`, or appends it when
    // `index` is at or past the count; empty bytes remove that picture. Its
    // type indicator follows its bytes, as SetCustom's. False where SetCustom
    // gives false.
    bool SetPicture(unsigned index, const std::string& bytes);
    // Removes every item and the item list with it (DeleteMeta).
    bool RemoveAllItems();

    // Replaces the values of the first item of its type (freeform: of its
    // mean and name) or appends the item; later duplicates stay as they are.
    // An item without values removes every item of that identity. Throws
    // Status::ReadOnlyMode for a File opened for reading.
    void SetItem(const Item& item);
    void SetText(const std::string& type, const std::string& utf8);
    void RemoveItem(const std::string& type);
    void RemoveFreeform(const std::string& mean, const std::string& name);
    // The pictures become the values of the covr item; none removes it.
    void SetPictures(const std::vector<Picture>& pictures);

    // Saves and closes the File (see the contract above); a dry run only
    // reports. Throws Status::ReadOnlyMode for a File opened for reading;
    // WriteError when a write failed (the File stays open and Save may be
    // called again); Status::OpenFailed, closing the File, when another
    // program changed or replaced the file; std::bad_alloc when the new movie
    // atom does not fit in memory (the File stays open). A refused optimize
    // after a successful save is no failure: see SaveReport.
    SaveReport Save(const SaveOptions& options = SaveOptions());
    // Closes without saving; a File opened for saving drops its changes.
    void Close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Rewrites the file with its movie atom first and its media interleaved
// after it (as OptimizeM4A); on failure the file is unchanged and Error
// carries the status (WriteError when writing the new file failed).
void Optimize(const std::string& path, const OptimizeOptions& options = OptimizeOptions());

// The codec name of a sample entry (its four-character type) with this
// decoder configuration: for mp4a by the object type and the AAC audio
// object type ("AAC LC", "HE-AAC", "MP3", "unknown (no decoder
// configuration)" without one; enca adds ", protected"), for others by the
// entry ("ALAC", "FLAC", "PCM (little-endian)", ...); "unknown" for an entry
// it does not know, "unknown (no sample entry)" for an empty one.
std::string CodecName(const std::string& entry, unsigned objectTypeId,
                      unsigned audioObjectType);

// Whether the samples of a track with this sample entry are frames: false
// for the PCM entries, whose samples are single samples.
bool CountsFrames(const std::string& entry);

// The name of a decoder configuration's object type: "MPEG-4 audio" (0x40),
// "MPEG-2 AAC LC" (0x67), "AC-3", ...; "none" for 0, "other" for the rest.
std::string ObjectTypeName(unsigned objectTypeId);

// Summary::videoCodec (ReadM4A's videoCodec) for a video sample entry whose
// decoder configuration names no object type: these codes by the entry's
// type; any other value is the object type itself (32 MPEG-4 Visual, 33
// H.264, 108 JPEG).
constexpr unsigned kVideoOther = 4081;  // an entry of another type
constexpr unsigned kVideoAvc1 = 4082;   // avc1
constexpr unsigned kVideoDrms = 4083;   // drms, protected

// The name of a videoCodec value: "H.264", "H.264 (avc1)", "MPEG-4
// Visual", "JPEG", "protected (drms)", "other" for kVideoOther, "object
// type" for any other object type.
std::string VideoCodecName(unsigned videoCodec);

}  // namespace velmor

#endif
