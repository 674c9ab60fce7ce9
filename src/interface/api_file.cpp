// The file object of the C++ interface: a file opened by the same work as
// ReadM4A and WriteM4A, its summary and tracks read from the file object,
// its items changed in the tree in memory, and saving by the same close as
// CloseM4A.
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "atoms/item_catalogue.h"
#include "atoms/structure_atoms.h"
#include "file/audio_summary.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "interface/api_internal.h"
#include "interface/frame.h"
#include "interface/stream_summary.h"
#include "velmor/handle.h"

namespace velmor {

namespace api {

void Fail(Status status, const std::string& message) { throw Error(status, message); }

namespace {

// The length of the UTF-8 sequence at `p` (of `n` bytes) and its code
// point; 0 when it is not one (overlong, a surrogate, beyond U+10FFFF, cut
// short, or U+0000).
size_t SequenceAt(const unsigned char* p, size_t n, uint32_t* code) {
    unsigned char c = p[0];
    size_t extra = 0;
    uint32_t value = 0;
    if (c < 0x80) value = c;
    else if ((c & 0xE0) == 0xC0) value = c & 0x1F, extra = 1;
    else if ((c & 0xF0) == 0xE0) value = c & 0x0F, extra = 2;
    else if ((c & 0xF8) == 0xF0) value = c & 0x07, extra = 3;
    else return 0;
    if (n - 1 < extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[k] & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000) ||
        value == 0)
        return 0;
    *code = value;
    return extra + 1;
}

}  // namespace

std::basic_string<PathChar> SystemPath(const std::string& utf8) {
    std::basic_string<PathChar> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t i = 0, n = utf8.size();
    while (i < n) {
        uint32_t code = 0;
        size_t length = SequenceAt(p + i, n - i, &code);
        if (length == 0) {
            // A byte of a name that is not UTF-8 (POSIX names may hold any)
            // travels as a lone surrogate, which the io layer turns back
            // into that byte.
            if (p[i] < 0x80) Fail(Status::OpenFailed, "the path holds a zero byte");
            code = 0xDC00u + p[i];
            length = 1;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<PathChar>(0xD800 + (code >> 10)));
            out.push_back(static_cast<PathChar>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<PathChar>(code));
        }
        i += length;
    }
    return out;
}

}  // namespace api

namespace {

// Runs work of the core on `file`; what the core raises becomes an Error
// with the file's status (or `otherwise` when it recorded none).
template <typename Work>
auto OnCore(M4AFile* file, Status otherwise, const char* message, Work&& work)
    -> decltype(work()) {
    try {
        return work();
    } catch (M4AError* e) {
        M4AError::Release(e);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const Error&) {
        throw;
    }
    Status status = otherwise;
    if (file && file->status > kStatusCheckOnly) status = static_cast<Status>(file->status);
    throw Error(status, message);
}

uint64_t IntegerAt(M4AAtom* atom, const char* path) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!atom || !atom->LocateProperty(path, &p, &index) || !p || !p->IsInteger()) return 0;
    return p->GetValue(index);
}

std::string TextAt(M4AAtom* atom, const char* path) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!atom || !atom->LocateProperty(path, &p, &index) || !p || p->GetType() != kString)
        return std::string();
    const char* t = static_cast<M4AStringProperty*>(p)->GetTypedValue(index);
    return t ? t : "";
}

// The audio object type of an AudioSpecificConfig with SBR and PS resolved.
unsigned AudioObjectType(M4AAtom* esds) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!esds || !esds->LocateProperty("esds.decConfigDescr.decSpecificInfo[0].info", &p, &index) ||
        !p || p->GetType() != kBytes)
        return 0;
    M4ABytesProperty* b = static_cast<M4ABytesProperty*>(p);
    const uint8_t* bytes = b->GetValueReference(index);
    uint32_t size = b->GetValueSize(index);
    AacConfig config;
    if (!ParseAudioSpecificConfig(bytes, size, &config)) {
        // A configuration cut short behind its first field still names the
        // type (5 bits; 31 escapes to 32 plus the next 6).
        if (!bytes || size == 0) return 0;
        unsigned type = bytes[0] >> 3;
        if (type != 31) return type;
        return size >= 2 ? 32 + (((bytes[0] & 7u) << 3) | (bytes[1] >> 5)) : 0;
    }
    if (config.ps) return 29;
    if (config.sbr) return 5;
    return config.objectType;
}

Codec CodecOfTrak(M4AAtom* trak) {
    Codec codec;
    M4AAtom* stsd = trak->LocateAtom("trak.mdia.minf.stbl.stsd");
    if (stsd && stsd->ChildCount() > 0) {
        M4AAtom* entry = stsd->Child(0);
        codec.entry.assign(entry->GetType(), 4);
        // The esds of the entry, or of its "wave" in a QuickTime sound entry.
        M4AAtom* esds = EntryEsds(entry);
        codec.objectTypeId = unsigned(IntegerAt(esds, "esds.decConfigDescr.objectTypeId"));
        if (codec.objectTypeId == 0x40) codec.audioObjectType = AudioObjectType(esds);
    }
    codec.name = CodecName(codec.entry, codec.objectTypeId, codec.audioObjectType);
    codec.countsFrames = CountsFrames(codec.entry);
    return codec;
}

std::vector<Track> TracksOf(M4AFile* file) {
    std::vector<Track> tracks;
    M4AAtom* moov = file->FindAtom("moov");
    if (!moov) return tracks;
    for (uint32_t i = 0; i < moov->ChildCount(); ++i) {
        M4AAtom* trak = moov->Child(i);
        if (!trak->IsType("trak")) continue;
        Track t;
        t.position = unsigned(tracks.size() + 1);
        t.id = uint32_t(IntegerAt(trak, "trak.tkhd.trackId"));
        t.handler = TextAt(trak, "trak.mdia.hdlr.handlerType");
        t.timeScale = uint32_t(IntegerAt(trak, "trak.mdia.mdhd.timeScale"));
        t.duration = IntegerAt(trak, "trak.mdia.mdhd.duration");
        t.presented = t.duration;
        // The track the summary queries by this ID; a miss only leaves the
        // edit list out.
        M4ATrack* track = nullptr;
        for (uint32_t k = 0; k < file->tracks.count && !track; ++k)
            if (file->tracks.elements[k] && file->tracks.elements[k]->trakAtom == trak)
                track = file->tracks.elements[k];
        if (track) {
            uint32_t movieScale =
                file->movieTimeScale ? uint32_t(file->movieTimeScale->GetValue(0)) : 0;
            M4ATrack::Presentation p = track->GetPresentation(t.duration, movieScale);
            t.edited = p.edited;
            t.presented = p.duration;
            t.delay = p.delay;
            t.padding = p.padding;
        }
        // A fragmented movie presents its fragments (or what mvex.mehd
        // says), without the edit list written before them.
        FragmentTotals fragments = GetFragmentTotals(file, t.id);
        if (fragments.fragmented) {
            t.edited = false;
            t.delay = 0;
            t.padding = 0;
            t.presented = fragments.headerDuration ? fragments.duration
                                                   : t.duration + fragments.duration;
        }
        t.codec = CodecOfTrak(trak);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// The audio track's timing and codec into the summary.
void AddTiming(M4AFile* file, const Track& track, Summary* s) {
    s->timeScale = track.timeScale;
    s->codec = track.codec;
    FragmentTotals fragments = GetFragmentTotals(file, track.id);
    uint64_t ticks = WithFragments(track.duration, fragments);
    s->exactTicks = ticks;
    s->exactSeconds = track.timeScale ? double(ticks) / double(track.timeScale) : 0.0;
    s->presentedSeconds = s->exactSeconds;
    // The edit list shapes what players present (not in a fragmented movie,
    // whose edit list was written before its fragments).
    if (track.edited && !fragments.fragmented && track.timeScale)
        s->presentedSeconds = double(track.presented) / double(track.timeScale);
}

// An item's identity: its type, freeform items their mean and name too.
std::string Identity(std::string_view type, bool freeform, std::string_view mean,
                     std::string_view name) {
    std::string id(type);
    if (freeform) {
        id += '\0';
        id += mean;
        id += '\0';
        id += name;
    }
    return id;
}

// The items as they were when the file was opened for saving, each encoded
// as a run of one buffer (its own bytes and a few more), so that a list of a
// million items costs about what it takes in the file rather than a million
// objects: what a save's report compares with.
class ItemSnapshot {
public:
    void Add(const ItemView& item) {
        starts_.push_back(bytes_.size());
        PutText(item.type);
        uint8_t flags = (item.hasName ? 1 : 0) | (item.damaged ? 2 : 0);
        bytes_ += char(flags);
        PutText(item.mean);
        PutText(item.name);
        PutText(item.key);
        PutNumber(item.keyCode);
        PutNumber(item.values.size());
        for (const ValueView& v : item.values) {
            PutNumber(v.indicator);
            PutText(v.bytes);
        }
    }
    size_t Count() const { return starts_.size(); }
    // Room for a list of `bytes` bytes in the file (an item's kept form is
    // never longer than its atom, which is at least 8 bytes), so that the
    // buffers are not grown, and copied, item by item.
    void Reserve(uint64_t bytes) {
        if (bytes > 0x7FFFFFFF) return;
        bytes_.reserve(size_t(bytes));
        starts_.reserve(size_t(bytes / 8));
    }

    // The item at `i`, decoded whole.
    Item Get(size_t i) const {
        Reader r{bytes_.data() + starts_[i]};
        Item item;
        item.type = std::string(r.Text());
        uint8_t flags = uint8_t(*r.at++);
        item.hasName = flags & 1;
        item.damaged = flags & 2;
        item.mean = std::string(r.Text());
        item.name = std::string(r.Text());
        item.key = std::string(r.Text());
        item.keyCode = unsigned(r.Number());
        uint64_t n = r.Number();
        for (uint64_t k = 0; k < n; ++k) {
            Value v;
            v.indicator = uint32_t(r.Number());
            v.bytes = std::string(r.Text());
            item.values.push_back(std::move(v));
        }
        return item;
    }

    std::string IdentityOf(size_t i) const {
        Reader r{bytes_.data() + starts_[i]};
        std::string_view type = r.Text();
        ++r.at;
        std::string_view mean = r.Text();
        std::string_view name = r.Text();
        return Identity(type, type == "----", mean, name);
    }

    // Whether the values of the item at `i` are those of `item`.
    bool SameValues(size_t i, const ItemView& item) const {
        Reader r{bytes_.data() + starts_[i]};
        r.Text();
        ++r.at;
        r.Text();
        r.Text();
        r.Text();
        r.Number();
        if (r.Number() != item.values.size()) return false;
        for (const ValueView& v : item.values)
            if (r.Number() != v.indicator || r.Text() != v.bytes) return false;
        return true;
    }

private:
    struct Reader {
        const char* at;
        uint64_t Number() {
            uint64_t n = 0;
            for (int shift = 0;; shift += 7) {
                uint8_t b = uint8_t(*at++);
                n |= uint64_t(b & 0x7F) << shift;
                if (!(b & 0x80)) return n;
            }
        }
        std::string_view Text() {
            size_t n = size_t(Number());
            std::string_view t(at, n);
            at += n;
            return t;
        }
    };
    void PutNumber(uint64_t n) {
        while (n >= 0x80) {
            bytes_ += char(0x80 | (n & 0x7F));
            n >>= 7;
        }
        bytes_ += char(n);
    }
    void PutText(std::string_view t) {
        PutNumber(t.size());
        bytes_.append(t.data(), t.size());
    }

    std::string bytes_;
    std::vector<size_t> starts_;
};

// The changes from the items at open to those the file holds now, repeated
// identities matched by their order; in linear time and holding only the
// items that changed.
std::vector<SaveReport::Change> Changes(const ItemSnapshot& before, const File& after) {
    std::map<std::string, std::vector<size_t>> old;
    for (size_t i = 0; i < before.Count(); ++i) old[before.IdentityOf(i)].push_back(i);
    std::map<std::string, size_t> seen;
    std::vector<SaveReport::Change> changes;
    after.VisitItems([&](const ItemView& item) {
        std::string id = Identity(item.type, item.IsFreeform(), item.mean, item.name);
        size_t n = seen[id]++;
        auto found = old.find(id);
        if (found == old.end() || n >= found->second.size())
            changes.push_back({SaveReport::Change::Added, item.Copy()});
        else if (!before.SameValues(found->second[n], item))
            changes.push_back({SaveReport::Change::Changed, item.Copy()});
        return true;
    });
    // The k-th item of an identity at open was removed when fewer than k+1
    // of that identity are left.
    std::map<std::string, size_t> order;
    for (size_t i = 0; i < before.Count(); ++i) {
        std::string id = before.IdentityOf(i);
        size_t place = order[id]++;
        auto now = seen.find(id);
        if (place >= (now == seen.end() ? 0 : now->second))
            changes.push_back({SaveReport::Change::Removed, before.Get(i)});
    }
    return changes;
}

}  // namespace

struct File::Impl {
    M4AFile* file = nullptr;  // the handle of the opening work
    velmor_info_t info;
    std::string path;
    std::basic_string<PathChar> systemPath;
    Mode mode = Mode::Read;
    ItemSnapshot itemsAtOpen;  // what a save's report compares with (Mode::Save)

    ~Impl() { ReleaseFileObject(file); }
};

File::File(const std::string& path, Mode mode) : impl_(new Impl) {
    Impl& d = *impl_;
    d.path = path;
    d.mode = mode;
    d.systemPath = api::SystemPath(path);
    std::memset(&d.info, 0, sizeof(d.info));
    d.info.path = reinterpret_cast<const velmor_char_t*>(d.systemPath.c_str());
    // The same opening as ReadM4A's and WriteM4A's; the file object stays
    // this File's own and is never a handle the exports would take.
    bool opened = mode == Mode::Save ? WriteM4AWork(&d.info, Issue::kOwned)
                                     : ReadM4AWork(&d.info, Issue::kOwned);
    if (!opened || !d.info.handle) {
        Status status = d.info.channels > kStatusCheckOnly ? static_cast<Status>(d.info.channels)
                                                           : Status::ReadError;
        throw Error(status, StatusMessage(status));
    }
    d.file = static_cast<M4AFile*>(d.info.handle);
    if (mode == Mode::Save) {
        // What a save's report compares with; a File opened for reading
        // never saves and need not keep them.
        if (M4AAtom* ilst = d.file->FindAtom("moov.udta.meta.ilst"))
            d.itemsAtOpen.Reserve(ilst->SourceEnd() - ilst->SourceStart());
        api::VisitItems(d.file, [&](const ItemView& item) {
            d.itemsAtOpen.Add(item);
            return true;
        });
    }
}

File::~File() = default;
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

namespace {

File::Impl& Live(const std::unique_ptr<File::Impl>& impl) {
    if (!impl) throw Error(Status::ReadError, "the file is closed");
    return *impl;
}

}  // namespace

File::Mode File::GetMode() const { return Live(impl_).mode; }
const std::string& File::Path() const { return Live(impl_).path; }

Summary File::GetSummary() const { return GetSummary(nullptr); }

Summary File::GetSummary(std::vector<Track>* read) const {
    Impl& d = Live(impl_);
    const velmor_info_t& i = d.info;
    Summary s;
    s.wholeSeconds = static_cast<uint32_t>(i.duration);
    s.bitrate = i.bitrate;
    s.fileSize = d.file->currentSize;
    s.channels = i.channels;
    std::vector<Track> tracks;
    if (d.mode == Mode::Read) {
        s.trackCount = i.trackCount;
        s.audioTrack = i.audioTrack;
        s.videoTrack = i.videoTrack;
        s.videoCodec = i.videoCodec;
        s.sampleRate = i.sampleRate;
        s.sampleCount = i.sampleCount;
        s.maxBitrate = i.maxBitrate;
        s.audioObjectTypeId = i.audioObjectTypeId;
        s.aacObjectType = i.aacObjectType;
        // The record stands without the track's own timing, which stays 0
        // when its atoms do not give it (a fragment of another track ID).
        Summary timed = s;
        try {
            tracks = Tracks();
            if (i.audioTrack >= 1 && i.audioTrack <= tracks.size()) {
                OnCore(d.file, Status::TrackFailed, "the audio track could not be summarised",
                       [&] { AddTiming(d.file, tracks[i.audioTrack - 1], &timed); });
                s = timed;
            }
        } catch (const Error&) {
        }
    } else {
        tracks = Tracks();
        s.trackCount = unsigned(tracks.size());
        for (const Track& t : tracks)
            if (t.id == 1) {
                s.audioTrack = t.position;
                OnCore(d.file, Status::TrackFailed, "the track could not be summarised",
                       [&] { AddTiming(d.file, t, &s); });
                break;
            }
    }
    if (read) *read = std::move(tracks);
    return s;
}

std::vector<Track> File::Tracks() const {
    Impl& d = Live(impl_);
    return OnCore(d.file, Status::ReadError, "the tracks could not be read",
                  [&] { return TracksOf(d.file); });
}

std::vector<Chapter> File::Chapters(ChapterForms* forms) const {
    Impl& d = Live(impl_);
    return OnCore(d.file, Status::ReadError, "the chapters could not be read",
                  [&] { return api::ReadChapters(d.file, forms); });
}

bool File::SetChapters(const std::vector<Chapter>& chapters) {
    Impl& d = Live(impl_);
    if (d.mode != Mode::Save)
        throw Error(Status::ReadOnlyMode, StatusMessage(Status::ReadOnlyMode));
    return OnCore(d.file, Status::ReadError, "the chapters could not be changed",
                  [&] { return api::WriteChapters(d.file, chapters); });
}

std::vector<Item> File::Items() const {
    Impl& d = Live(impl_);
    return OnCore(d.file, Status::ReadError, "the items could not be read",
                  [&] { return api::ReadItems(d.file); });
}

void File::VisitItems(const std::function<bool(const ItemView&)>& visit) const {
    Impl& d = Live(impl_);
    // What `visit` throws is its own and passes through unchanged.
    OnCore(d.file, Status::ReadError, "the items could not be read",
           [&] { api::VisitItems(d.file, visit); });
}

namespace {

// The first item `match` accepts, copied into `item`.
template <typename Match>
bool FindFirst(const File& file, Item* item, Match&& match) {
    bool found = false;
    file.VisitItems([&](const ItemView& i) {
        if (!match(i)) return true;
        found = true;
        if (item) *item = i.Copy();
        return false;
    });
    return found;
}

}  // namespace

bool File::FindItem(const std::string& type, Item* item) const {
    return FindFirst(*this, item,
                     [&](const ItemView& i) { return i.type == type && !i.IsFreeform(); });
}

bool File::FindFreeform(const std::string& mean, const std::string& name, Item* item) const {
    return FindFirst(*this, item, [&](const ItemView& i) {
        return i.IsFreeform() && i.mean == mean && i.name == name;
    });
}

bool File::FindKeyed(const std::string& key, Item* item) const {
    return FindFirst(*this, item,
                     [&](const ItemView& i) { return !i.key.empty() && i.key == key; });
}

namespace {

void RequireSave(const File::Impl& d) {
    if (d.mode != File::Mode::Save)
        throw Error(Status::ReadOnlyMode, StatusMessage(Status::ReadOnlyMode));
}

// A text the exports handed out, taken into a string and given back.
void TakeText(char* text, uint32_t length, std::string* out) {
    out->assign(text, length);
    Free(text);
}

}  // namespace

bool File::GetPredefined(unsigned code, Predefined* tag) const {
    Impl& d = Live(impl_);
    if (code > 50) return false;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = d.file;
    m.type = static_cast<uint8_t>(code);
    bool found = OnCore(d.file, Status::ReadError, "the tag could not be read",
                        [&] { return GetPredefinedMetaWork(&m); });
    Predefined t;
    t.value = m.value;
    t.total = m.total;
    if (m.text) {
        t.hasText = true;
        TakeText(m.text, m.length, &t.text);
    } else if (code == 12) {
        t.number = m.length;
    }
    if (found && tag) *tag = std::move(t);
    return found;
}

bool File::SetPredefined(unsigned code, const Predefined& tag) {
    Impl& d = Live(impl_);
    RequireSave(d);
    if (code > 50) return false;
    std::string text = tag.text;  // the record's text is not const
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = d.file;
    m.type = static_cast<uint8_t>(code);
    m.text = &text[0];  // no text is an empty one
    m.value = code == 12 ? static_cast<uint16_t>(tag.number) : tag.value;
    m.total = tag.total;
    return OnCore(d.file, Status::ReadError, "the tag could not be set",
                  [&] { return SetPredefinedMetaWork(&m); });
}

unsigned File::PictureCount() const {
    Impl& d = Live(impl_);
    uint16_t count = 0;
    OnCore(d.file, Status::ReadError, "the pictures could not be counted",
           [&] { return GetCoverArtCountWork(d.file, &count); });
    return count;
}

bool File::GetPicture(unsigned index, std::string_view* bytes) const {
    Impl& d = Live(impl_);
    if (index > 0xFFFF) return false;
    custom_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.itemName = "cover";
    m.index = static_cast<uint16_t>(index);
    bool found = OnCore(d.file, Status::ReadError, "the picture could not be read",
                        [&] { return GetCustomWork(d.file, &m); });
    if (!found || !m.lengthRef) return false;
    if (bytes) *bytes = std::string_view(reinterpret_cast<const char*>(m.payload), *m.lengthRef);
    return true;
}

bool File::FindCustom(const std::string& name, std::string* value) const {
    Impl& d = Live(impl_);
    custom_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.itemName = name.c_str();
    if (name.compare(0, 5, "cover") == 0) return false;  // pictures go by index
    bool found = OnCore(d.file, Status::ReadError, "the item could not be read",
                        [&] { return GetCustomWork(d.file, &m); });
    if (!found || !m.lengthRef) return false;
    if (value) value->assign(reinterpret_cast<const char*>(m.payload), *m.lengthRef);
    return true;
}

bool File::SetPicture(unsigned index, const std::string& bytes) {
    Impl& d = Live(impl_);
    RequireSave(d);
    if (bytes.size() > 0xFFFFFFFFu) return false;
    return OnCore(d.file, Status::ReadError, "the picture could not be set", [&] {
        return SetCustomWork(d.file, "cover", index, uint32_t(bytes.size()),
                             bytes.empty() ? nullptr : bytes.data());
    });
}

bool File::RemoveAllItems() {
    Impl& d = Live(impl_);
    RequireSave(d);
    return OnCore(d.file, Status::ReadError, "the items could not be removed",
                  [&] { return DeleteMetaWork(d.file); });
}

std::vector<Picture> File::Pictures() const {
    Item covr;
    if (!FindItem(kCoverType, &covr)) return {};
    return covr.values;
}

void File::SetItem(const Item& item) {
    Impl& d = Live(impl_);
    if (d.mode != Mode::Save)
        throw Error(Status::ReadOnlyMode, StatusMessage(Status::ReadOnlyMode));
    OnCore(d.file, Status::ReadError, "the item list could not be changed",
           [&] { api::WriteItem(d.file, item); });
}

void File::SetText(const std::string& type, const std::string& utf8) {
    Item item;
    item.type = type;
    if (!utf8.empty()) item.values.push_back(Value::Text(utf8));
    SetItem(item);
}

void File::RemoveItem(const std::string& type) {
    Item item;
    item.type = type;
    SetItem(item);
}

void File::RemoveFreeform(const std::string& mean, const std::string& name) {
    Item item;
    item.type = kFreeformType;
    item.mean = mean;
    item.name = name;
    SetItem(item);
}

void File::SetPictures(const std::vector<Picture>& pictures) {
    Item item;
    item.type = kCoverType;
    item.values = pictures;
    SetItem(item);
}

SaveReport File::Save(const SaveOptions& options) {
    Impl& d = Live(impl_);
    if (d.mode != Mode::Save)
        throw Error(Status::ReadOnlyMode, StatusMessage(Status::ReadOnlyMode));
    SaveReport report;
    report.changes = Changes(d.itemsAtOpen, *this);
    if (options.dryRun) return report;
    M4AFile* file = d.file;
    // The close that CloseM4A makes, with the report the tool's save asks
    // for: a save that moved the movie atom behind the media is optimized
    // while the save's lock is still held, so that no other save comes
    // between the two.
    M4AFile::AfterSave after;
    after.optimize = options.keepFastStart;
    file->afterSave = &after;
    bool saved = Guarded([&] {
        file->Close();
        return true;
    });
    file->afterSave = nullptr;
    if (!saved) {
        if (file->sourceChanged || after.replaced) {
            impl_.reset();
            throw Error(Status::OpenFailed,
                        "another program changed or replaced the file after it was opened; "
                        "nothing was written");
        }
        if (after.outOfMemory) throw std::bad_alloc();
        if (after.saveStatus > kStatusCheckOnly) {
            Status status = static_cast<Status>(after.saveStatus);
            throw Error(status, StatusMessage(status));
        }
        throw WriteError(
            "saving failed (a write failed; the disk may be full); the file holds its old movie "
            "atom or the new one, whole, and the save can be tried again");
    }
    impl_.reset();  // the stream is closed; the object and its lock go
    report.written = true;
    if (after.movieWasFirst && !after.movieIsFirst) {
        if (!options.keepFastStart) {
            report.movieAfterMedia = true;
        } else if (after.optimized) {
            report.optimized = true;
        } else {
            // The change is in the file; only fast start was lost.
            report.movieAfterMedia = true;
            report.optimizeRefused = true;
            report.optimizeStatus = static_cast<Status>(after.optimizeStatus);
        }
    }
    return report;
}

void File::Close() { impl_.reset(); }

namespace {

// A handle the exports would take: live, not null, released or discarded.
M4AFile* HandleFile(void* handle) {
    if (!IsLiveHandle(handle)) throw Error(Status::ReadError, "not a live handle");
    return static_cast<M4AFile*>(handle);
}

}  // namespace

std::vector<Item> HandleItems(void* handle) {
    M4AFile* file = HandleFile(handle);
    return OnCore(file, Status::ReadError, "the items could not be read",
                  [&] { return api::ReadItems(file); });
}

std::vector<Track> HandleTracks(void* handle) {
    M4AFile* file = HandleFile(handle);
    return OnCore(file, Status::ReadError, "the tracks could not be read",
                  [&] { return TracksOf(file); });
}

std::vector<Chapter> HandleChapters(void* handle, ChapterForms* forms) {
    M4AFile* file = HandleFile(handle);
    return OnCore(file, Status::ReadError, "the chapters could not be read",
                  [&] { return api::ReadChapters(file, forms); });
}

bool HandleSetChapters(void* handle, const std::vector<Chapter>& chapters) {
    M4AFile* file = HandleFile(handle);
    if (file->mode != 'w') throw Error(Status::ReadOnlyMode, StatusMessage(Status::ReadOnlyMode));
    return OnCore(file, Status::ReadError, "the chapters could not be changed",
                  [&] { return api::WriteChapters(file, chapters); });
}

void HandleSetItem(void* handle, const Item& item) {
    M4AFile* file = HandleFile(handle);
    OnCore(file, Status::ReadError, "the item list could not be changed",
           [&] { api::WriteItem(file, item); });
}

void Optimize(const std::string& path, const OptimizeOptions& options) {
    std::basic_string<PathChar> source = api::SystemPath(path);
    std::basic_string<PathChar> build;
    if (!options.buildPath.empty()) build = api::SystemPath(options.buildPath);
    uint16_t found = 0;
    if (!OptimizeM4AWork(source.c_str(), build.empty() ? nullptr : build.c_str(), &found,
                         options.followLinks)) {
        // A refusal without a status is a failed write (the disk full, say).
        if (found <= kStatusCheckOnly)
            throw WriteError("writing the optimized file failed; the file is unchanged");
        throw Error(static_cast<Status>(found), "the file could not be optimized; it is unchanged");
    }
}

Value Value::Integer(int64_t number, unsigned width) {
    if (width != 1 && width != 2 && width != 4 && width != 8)
        throw Error(Status::ReadError, "an integer value is 1, 2, 4 or 8 bytes");
    Value v;
    v.indicator = 21;
    uint64_t bits = static_cast<uint64_t>(number);
    for (unsigned i = width; i-- > 0;) v.bytes.push_back(static_cast<char>(bits >> (8 * i)));
    return v;
}

namespace {

// A big-endian integer of 1, 2, 3, 4 or 8 bytes: unsigned for the type
// indicator 22, signed for every other.
bool IntegerOf(uint32_t indicator, std::string_view bytes, int64_t* number) {
    size_t n = bytes.size();
    if (n != 1 && n != 2 && n != 3 && n != 4 && n != 8) return false;
    bool negative = indicator != 22 && (static_cast<unsigned char>(bytes[0]) & 0x80);
    if (indicator == 22 && n == 8 && (static_cast<unsigned char>(bytes[0]) & 0x80)) return false;
    uint64_t bits = negative ? ~uint64_t(0) : 0;
    for (char c : bytes) bits = (bits << 8) | static_cast<unsigned char>(c);
    if (number) *number = static_cast<int64_t>(bits);
    return true;
}

}  // namespace

bool Value::AsInteger(int64_t* number) const { return IntegerOf(indicator, bytes, number); }
bool ValueView::AsInteger(int64_t* number) const { return IntegerOf(indicator, bytes, number); }

Item ItemView::Copy() const {
    Item item;
    item.type = std::string(type);
    item.mean = std::string(mean);
    item.name = std::string(name);
    item.hasName = hasName;
    item.key = std::string(key);
    item.keyCode = keyCode;
    item.damaged = damaged;
    item.values.reserve(values.size());
    for (const ValueView& v : values) item.values.push_back(v.Copy());
    return item;
}

std::string Item::Text() const {
    if (values.empty() || values[0].indicator != 1) return std::string();
    return values[0].bytes;
}

}  // namespace velmor
