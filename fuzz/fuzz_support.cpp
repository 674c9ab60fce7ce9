#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
// The Win32 atom-table call of that name is no concern here; the file
// object's own FindAtom is.
#undef FindAtom
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include "file/file.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "interface/handles.h"
#include "velmor/file.h"
#include "velmor/handle.h"

namespace velmor_fuzz {

namespace {

std::string& ScratchDir() {
    static std::string dir;
    return dir;
}

// The folder MakeScratchDir made, kept apart from ScratchDir() (a string
// with a destructor of its own) for the removal at exit.
char g_madeDir[4096];

// Removes the folder this process made, with the files the checks left in
// it, when the process ends (a fuzz run ends with exit).
void RemoveMadeScratchDir() {
    if (!g_madeDir[0]) return;
    std::string dir = g_madeDir;
#ifdef _WIN32
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((dir + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
#else
    if (DIR* listing = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(listing)) {
            std::string name = e->d_name;
            // unlink removes a link itself, never what it names; a folder
            // in it (the checks make none) stays, and the scratch folder too.
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(listing);
    }
    rmdir(dir.c_str());
#endif
}

// Remembers a folder this process made and removes it at exit.
void RemoveAtExit(const std::string& dir) {
    if (g_madeDir[0] || dir.size() >= sizeof(g_madeDir)) return;
    std::memcpy(g_madeDir, dir.c_str(), dir.size() + 1);
    std::atexit(RemoveMadeScratchDir);
}

std::string MakeScratchDir() {
#ifdef _WIN32
    char base[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof(base), base);
    std::string dir = (n > 0 && n < sizeof(base)) ? std::string(base, n) : std::string(".\\");
    dir += "velmor-fuzz-" + std::to_string(GetCurrentProcessId());
    // A folder left by an earlier process of the same number is used, not
    // removed: it is not this process's.
    if (CreateDirectoryA(dir.c_str(), nullptr)) RemoveAtExit(dir);
    return dir;
#else
    char tmpl[] = "/tmp/velmor-fuzz-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) return std::string("/tmp");
    RemoveAtExit(made);
    return std::string(made);
#endif
}

void TouchText(const char* text, uint32_t length) {
    // Every byte and the terminator, so that a bad length shows.
    volatile char sink = 0;
    for (uint32_t i = 0; i <= length; ++i) sink = char(sink ^ text[i]);
    (void)sink;
}

void TouchPayload(const custom_meta_t& m) {
    if (!m.lengthRef) return;
    volatile uint8_t sink = 0;
    for (uint32_t k = 0; k < *m.lengthRef; ++k) sink = uint8_t(sink ^ m.payload[k]);
    (void)sink;
}

}  // namespace

void SetScratchDir(const std::string& dir) { ScratchDir() = dir; }

std::string ScratchPath(const char* name) {
    if (ScratchDir().empty()) ScratchDir() = MakeScratchDir();
    return ScratchDir() + "/" + name;
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

Bytes ReadBytes(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

std::u16string Wide(const std::string& path) {
    return std::u16string(path.begin(), path.end());
}

void* OpenTree(const std::string& path) {
    using namespace velmor;
    std::u16string wide = Wide(path);
    M4AFile* file = new M4AFile();
    bool ok = false;
    try {
        file->path = DuplicateWideString(reinterpret_cast<const PathChar*>(wide.c_str()));
        file->mode = 'r';
        if (file->Open("rb")) {
            file->ReadAtomTree();
            ok = file->status == kStatusNone || file->status == kStatusTrackFailed;
        }
    } catch (M4AError* e) {
        M4AError::Release(e);
    } catch (...) {
    }
    if (ok) {
        // The tag exports take only handles the library issued: this one is
        // made live as ReadM4A would make it.
        AdmitHandle(file);
        return file;
    }
    CloseTree(file);
    return nullptr;
}

void CloseTree(void* handle) {
    velmor::M4AFile* file = static_cast<velmor::M4AFile*>(handle);
    if (!file) return;
    velmor::ForgetHandle(file);
    file->CloseStream();
    delete file;
}

// The names of the freeform items in the order in which the library's
// lookup by name walks them, up to the first item without a name atom.
std::vector<std::string> FreeformNames(const std::string& path) {
    std::vector<std::string> names;
    try {
        velmor::File(path).VisitItems([&](const velmor::ItemView& item) {
            if (!item.IsFreeform()) return true;
            if (!item.hasName) return false;
            if (!item.name.empty()) names.push_back(std::string(item.name));
            return true;
        });
    } catch (const velmor::Error&) {
    }
    return names;
}

void ReadEveryTag(void* handle, const std::string& path) {
    for (unsigned code = 0; code <= 51; ++code) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = handle;
        m.type = uint8_t(code);
        if (GetPredefinedMeta(&m) && m.text) {
            TouchText(m.text, m.length);
            std::free(m.text);
        }
    }
    uint16_t count = 0;
    GetCoverArtCount(handle, &count);
    for (uint32_t i = 0; i <= count; ++i) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = "cover";
        m.index = uint16_t(i);
        if (GetCustom(handle, &m)) TouchPayload(m);
    }
    CustomHasData(handle, "cover");
    CustomHasData(handle, "comment");
    for (const std::string& name : FreeformNames(path)) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = name.c_str();
        if (GetCustom(handle, &m)) TouchPayload(m);
        CustomHasData(handle, name.c_str());
    }
    velmor::ChapterForms forms;
    try {
        for (const velmor::Chapter& c : velmor::HandleChapters(handle, &forms))
            TouchText(c.title.data(), uint32_t(c.title.size()));
    } catch (const velmor::Error&) {
    }
}

namespace {

// Whether a track's handler is one of text: a chapter change may remove
// such a track (and make one).
bool IsTextTrack(velmor::M4ATrack* track) {
    using namespace velmor;
    if (!track->handlerType || track->handlerType->GetType() != kString) return false;
    const char* h = static_cast<M4AStringProperty*>(track->handlerType)->GetTypedValue(0);
    return h && (std::strcmp(h, "text") == 0 || std::strcmp(h, "sbtl") == 0);
}

}  // namespace

bool CollectChunks(const std::string& path, Chunks* chunks, bool otherThanTextById) {
    using namespace velmor;
    M4AFile* file = static_cast<M4AFile*>(OpenTree(path));
    if (!file) return false;
    bool ok = false;
    try {
        std::vector<std::pair<uint64_t, uint64_t>> media;
        M4AAtom* root = file->FindAtom(nullptr);
        for (uint32_t i = 0; root && i < root->ChildCount(); ++i) {
            M4AAtom* a = root->Child(i);
            if (a->IsType("mdat"))
                media.push_back({a->startPosition + a->headerSize, a->endPosition});
        }
        for (uint32_t t = 0; t < file->tracks.count; ++t) {
            M4ATrack* track = file->tracks[t];
            if (!track || !track->chunkOffsets) continue;
            if (otherThanTextById && IsTextTrack(track)) continue;
            uint32_t key = otherThanTextById ? track->trackId : t;
            uint32_t n = track->GetChunkCount();
            for (uint32_t c = 1; c <= n; ++c) {
                uint64_t offset = track->chunkOffsets->GetValue(c - 1);
                uint64_t size = track->GetChunkSize(c);
                bool inside = false;
                for (auto& m : media)
                    inside = inside || (offset >= m.first && offset + size <= m.second);
                if (!inside) continue;
                // Inside a media atom, so no larger than the file.
                Bytes bytes(static_cast<size_t>(size));
                file->SetPosition(offset);
                if (size) file->ReadBytes(bytes.data(), static_cast<uint32_t>(size));
                (*chunks)[{key, c}] = bytes;
            }
        }
        ok = true;
    } catch (M4AError* e) {
        M4AError::Release(e);
    } catch (...) {
    }
    CloseTree(file);
    return ok;
}

bool SameMedia(const Chunks& before, const Chunks& after) {
    for (const auto& entry : before) {
        auto found = after.find(entry.first);
        if (found == after.end() || found->second != entry.second) return false;
    }
    return true;
}

// ------------------------------------------------ an independent atom walker

namespace {

uint32_t Be32(const Bytes& b, uint64_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           uint32_t(b[at + 3]);
}

uint64_t Be64(const Bytes& b, uint64_t at) {
    return (uint64_t(Be32(b, at)) << 32) | Be32(b, at + 4);
}

bool TypeIs(const Bytes& b, uint64_t at, const char* t) { return std::memcmp(&b[at], t, 4) == 0; }

// Deep enough for every container path the checks look at; deeper nesting
// (udta in udta ...) is compared as bytes.
const int kWalkDepth = 16;

bool IsWalkedContainer(const Atom& a) {
    static const char* const kTypes[] = {"moov", "trak", "mdia", "minf", "dinf",
                                         "stbl", "edts", "mvex", "udta", "meta"};
    for (const char* t : kTypes)
        if (a.Is(t)) return true;
    return false;
}

// Whether an hdlr atom that fits in [at, end) starts at `at`.
bool HandlerAt(const Bytes& b, uint64_t at, uint64_t end) {
    if (end < at || end - at < 8 || !TypeIs(b, at + 4, "hdlr")) return false;
    uint64_t size = Be32(b, at);
    return size >= 8 && size <= end - at;
}

void WalkChildren(const Bytes& b, Atom* parent, int depth);

void WalkInto(const Bytes& b, Atom* a, int depth) {
    a->body = a->start + a->header;
    a->trailing = a->end;
    if (!IsWalkedContainer(*a) || depth >= kWalkDepth) return;
    if (a->Is("meta")) {
        bool quickTime = HandlerAt(b, a->body, a->end) && !HandlerAt(b, a->body + 4, a->end);
        if (!quickTime) {
            if (a->end - a->body < 4) return;  // too short for version and flags: bytes
            a->body += 4;
        }
    }
    a->container = true;
    WalkChildren(b, a, depth + 1);
}

void WalkChildren(const Bytes& b, Atom* parent, int depth) {
    uint64_t pos = parent->body;
    const uint64_t end = parent->end;
    while (end - pos >= 8) {
        Atom a;
        a.start = pos;
        uint64_t size = Be32(b, pos);
        std::memcpy(a.type, &b[pos + 4], 4);
        a.header = 8;
        if (size == 1) {
            if (end - pos < 16) break;
            size = Be64(b, pos + 8);
            a.header = 16;
            a.wide = true;
        }
        if (a.Is("uuid")) {
            if (end - pos < uint64_t(a.header) + 16) break;
            a.header += 16;
        }
        if (size == 0) {
            // A size of 0, in either field, runs to the end of the file.
            // Below the top level, whether such an atom fits depends on
            // where its parent lies in the file: its bytes are compared as
            // the parent's trailing bytes instead.
            if (depth > 0) break;
            a.sizeZero = true;
            size = b.size() - pos;
        }
        if (size < a.header || size > end - pos) break;
        a.end = pos + size;
        WalkInto(b, &a, depth);
        parent->children.push_back(std::move(a));
        pos += size;
    }
    parent->trailing = pos;
}

}  // namespace

bool Atom::Is(const char* t) const { return std::memcmp(type, t, 4) == 0; }

std::string Atom::Type() const { return std::string(type, 4); }

Atom WalkAtoms(const Bytes& file) {
    Atom root;
    root.end = file.size();
    root.container = true;
    WalkChildren(file, &root, 0);
    return root;
}

const Atom* FirstChild(const Atom& parent, const char* type) {
    for (const Atom& c : parent.children)
        if (c.Is(type)) return &c;
    return nullptr;
}

namespace {

// The payload of a full atom after its version and flags, as [from, to).
bool FullPayload(const Atom* a, uint64_t* from, uint64_t* to) {
    if (!a || a->end - a->start < uint64_t(a->header) + 4) return false;
    *from = a->start + a->header + 4;
    *to = a->end;
    return true;
}

// The first atom of a type that fits in the bytes of `within`, found by
// its type alone: the tables of a track whose containers do not walk (a
// wrong size on the way) are still what a tolerant player reads.
bool ScanFor(const Bytes& b, const Atom& within, const char* type, Atom* found) {
    for (uint64_t p = within.start + within.header + 4; p + 4 <= within.end; ++p) {
        if (!TypeIs(b, p, type)) continue;
        uint64_t size = Be32(b, p - 4);
        if (size < 8 || size > within.end - (p - 4)) continue;
        found->start = p - 4;
        found->end = p - 4 + size;
        found->header = 8;
        std::memcpy(found->type, type, 4);
        return true;
    }
    return false;
}

TrackChunks ChunksOf(const Bytes& b, const Atom& trak) {
    TrackChunks none;
    const Atom* mdia = FirstChild(trak, "mdia");
    const Atom* minf = mdia ? FirstChild(*mdia, "minf") : nullptr;
    const Atom* stbl = minf ? FirstChild(*minf, "stbl") : nullptr;
    const Atom* stco = nullptr;
    const Atom* co64 = nullptr;
    const Atom* stsz = nullptr;
    const Atom* stsc = nullptr;
    Atom scanned[4];
    if (stbl) {
        stco = FirstChild(*stbl, "stco");
        co64 = FirstChild(*stbl, "co64");
        stsz = FirstChild(*stbl, "stsz");
        stsc = FirstChild(*stbl, "stsc");
    } else {
        if (ScanFor(b, trak, "stco", &scanned[0])) stco = &scanned[0];
        if (ScanFor(b, trak, "co64", &scanned[1])) co64 = &scanned[1];
        if (ScanFor(b, trak, "stsz", &scanned[2])) stsz = &scanned[2];
        if (ScanFor(b, trak, "stsc", &scanned[3])) stsc = &scanned[3];
    }
    if ((stco != nullptr) == (co64 != nullptr)) return none;
    uint64_t from, to;

    // Chunk offsets.
    TrackChunks t;
    if (!FullPayload(stco ? stco : co64, &from, &to) || to - from < 4) return none;
    uint64_t chunks = Be32(b, from);
    uint64_t width = stco ? 4 : 8;
    if (chunks > (to - from - 4) / width) return none;
    for (uint64_t i = 0; i < chunks; ++i)
        t.offsets.push_back(stco ? Be32(b, from + 4 + 4 * i) : Be64(b, from + 4 + 8 * i));

    // Sample sizes: one for all, or a table.
    if (!FullPayload(stsz, &from, &to) || to - from < 8) return none;
    uint64_t fixed = Be32(b, from);
    uint64_t samples = Be32(b, from + 4);
    uint64_t sizesAt = from + 8;
    // A count beyond the table's bytes: the sizes there are.
    if (fixed == 0 && samples > (to - sizesAt) / 4) samples = (to - sizesAt) / 4;

    // Samples per chunk: runs from a first chunk on, the first run from 1.
    if (!FullPayload(stsc, &from, &to) || to - from < 4) return none;
    uint64_t runs = Be32(b, from);
    if (runs > (to - from - 4) / 12) return none;
    if (chunks > 0 && (runs == 0 || Be32(b, from + 4) != 1)) return none;
    uint64_t sample = 0, run = 0;
    for (uint64_t c = 1; c <= chunks; ++c) {
        while (run + 1 < runs) {
            uint64_t next = Be32(b, from + 4 + 12 * (run + 1));
            if (next <= Be32(b, from + 4 + 12 * run)) return none;  // runs must ascend
            if (next > c) break;
            ++run;
        }
        uint64_t perChunk = Be32(b, from + 4 + 12 * run + 4);
        if (perChunk > samples - sample) return none;
        uint64_t size = 0;
        if (fixed != 0) {
            size = perChunk * fixed;
        } else {
            for (uint64_t s = 0; s < perChunk; ++s) size += Be32(b, sizesAt + 4 * (sample + s));
        }
        sample += perChunk;
        t.sizes.push_back(size);
    }
    // Samples that no chunk holds (a sample count too high) are no media.
    t.known = true;
    return t;
}

}  // namespace

std::vector<TrackChunks> WalkChunks(const Bytes& file, const Atom& moov) {
    std::vector<TrackChunks> tracks;
    for (const Atom& c : moov.children)
        if (c.Is("trak")) tracks.push_back(ChunksOf(file, c));
    return tracks;
}

// ------------------------------------------------ what a call must keep

namespace {

typedef std::vector<std::pair<uint64_t, uint64_t>> Masks;  // [from, to) in an atom

bool IsFree(const Atom& a) { return a.Is("free") || a.Is("skip"); }

std::string Name(const Atom& a) {
    std::string s;
    for (char c : a.type) s += (c >= 32 && c < 127) ? c : '?';
    return s;
}

// The atoms are equal byte for byte, apart from the masked bytes (offsets
// from the atom's start; `masks` hold those of the first atom).
bool SameBytes(const Bytes& x, const Atom& a, const Bytes& y, const Atom& b,
               const Masks& masks = Masks()) {
    uint64_t length = a.end - a.start;
    if (b.end - b.start != length) return false;
    uint64_t at = 0;
    Masks sorted = masks;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& m : sorted) {
        uint64_t stop = std::min(m.first, length);
        if (stop > at &&
            std::memcmp(x.data() + a.start + at, y.data() + b.start + at, stop - at) != 0)
            return false;
        at = std::max(at, std::min(m.second, length));
    }
    return at >= length ||
           std::memcmp(x.data() + a.start + at, y.data() + b.start + at, length - at) == 0;
}

// The same, apart from the size field (which the call may set when it was 0
// or the atom was cut off at the end of the file).
bool SameButSize(const Bytes& x, const Atom& a, const Bytes& y, const Atom& b) {
    uint64_t ha = a.wide ? 16 : 8, hb = b.wide ? 16 : 8;
    return a.end - a.start - ha == b.end - b.start - hb && TypeIs(y, b.start + 4, a.type) &&
           std::memcmp(x.data() + a.start + ha, y.data() + b.start + hb, a.end - a.start - ha) == 0;
}

// The path of the innermost walked atom below `a` whose bytes differ from
// those of its counterpart below `b`, for the report of a difference.
std::string Differing(const Bytes& x, const Atom& a, const Bytes& y, const Atom& b,
                      const std::string& path) {
    if (!a.container || !b.container || a.children.size() != b.children.size()) return path;
    for (size_t i = 0; i < a.children.size(); ++i) {
        const Atom& c = a.children[i];
        const Atom& d = b.children[i];
        if (!SameBytes(x, c, y, d))
            return Differing(x, c, y, d, path + "." + Name(c) + "[" + std::to_string(i) + "]");
    }
    return path;
}

// The modification time of an mvhd.
Masks MovieTimeMask(const Bytes& x, const Atom& mvhd) {
    Masks m;
    uint64_t h = mvhd.header;
    if (mvhd.end - mvhd.start < h + 4) return m;
    if (x[mvhd.start + h] == 1)
        m.push_back({h + 12, h + 20});
    else
        m.push_back({h + 8, h + 12});
    return m;
}

// Reads a descriptor's tag and length at `at` within [at, end); false when
// the header does not fit. A length beyond `end` is cut to it, and the
// length's bytes are masked: the save writes the real length of such a
// descriptor around the fields it sets, in the same number of bytes.
bool Descriptor(const Bytes& x, const Atom& a, uint64_t* at, uint64_t end, uint8_t* tag,
                uint64_t* length, Masks* m) {
    if (*at >= end) return false;
    *tag = x[(*at)++];
    *length = 0;
    uint64_t from = *at;
    for (int i = 0; i < 4; ++i) {
        if (*at >= end) return false;
        uint8_t c = x[(*at)++];
        *length = (*length << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
    }
    if (*length > end - *at) {
        *length = end - *at;
        m->push_back({from - a.start, *at - a.start});
    }
    return true;
}

// The buffer size and the two bit rates of every decoder configuration in
// the esds atoms found in the atom `a` (a track): the save computes them
// anew.
Masks BitRateMasks(const Bytes& x, const Atom& a) {
    Masks m;
    for (uint64_t p = a.start + 4; p + 4 <= a.end; ++p) {
        if (!TypeIs(x, p, "esds")) continue;
        uint64_t size = Be32(x, p - 4);
        uint64_t start = p - 4;
        if (size < 12 || size > a.end - start) continue;
        uint64_t end = start + size, at = start + 12;
        uint8_t tag;
        uint64_t length;
        Masks lengths;
        if (!Descriptor(x, a, &at, end, &tag, &length, &lengths) || tag != 3 || length < 3)
            continue;
        uint64_t esEnd = at + length;
        uint8_t flags = x[at + 2];
        at += 3;
        if (flags & 0x80) at += 2;
        if ((flags & 0x40) && at < esEnd) at += 1 + uint64_t(x[at]);
        if (flags & 0x20) at += 2;
        // The decoder configuration is among the first few descriptors.
        for (int n = 0; n < 16 && at < esEnd; ++n) {
            Masks inner;
            if (!Descriptor(x, a, &at, esEnd, &tag, &length, &inner)) break;
            if (tag == 4) {
                if (length >= 13) {
                    m.push_back({at + 2 - a.start, at + 13 - a.start});
                    m.insert(m.end(), lengths.begin(), lengths.end());
                    m.insert(m.end(), inner.begin(), inner.end());
                }
                break;
            }
            at += length;
        }
    }
    return m;
}

// The entries of every stco and co64 atom found in the atom `a`.
Masks OffsetMasks(const Bytes& x, const Atom& a) {
    Masks m;
    for (uint64_t p = a.start + 4; p + 4 <= a.end; ++p) {
        if (!TypeIs(x, p, "stco") && !TypeIs(x, p, "co64")) continue;
        uint64_t size = Be32(x, p - 4);
        uint64_t start = p - 4;
        if (size < 16 || size > a.end - start) continue;
        m.push_back({start + 16 - a.start, start + size - a.start});
    }
    return m;
}

// The size fields of the atoms below `a` whose size was 0 (running to the
// end of the file, which a movie atom that ended the file allows; the walker
// leaves them in their parent's trailing bytes): moved in front of the
// media, such an atom must say its real size.
// The size fields of 0 among the atoms in [pos, end) that the walk does not
// enter (the items of an item list and their data atoms), `levels` deep.
void SizeZeroFieldsIn(const Bytes& x, uint64_t pos, uint64_t end, int levels, const Atom& top,
                      Masks* m) {
    while (end - pos >= 8) {
        uint64_t size = Be32(x, pos);
        if (size == 0) {
            m->push_back({pos - top.start, pos - top.start + 4});
            return;
        }
        if (size < 8 || size > end - pos) return;
        if (levels > 1) SizeZeroFieldsIn(x, pos + 8, pos + size, levels - 1, top, m);
        pos += size;
    }
}

void SizeZeroMasks(const Bytes& x, const Atom& a, const Atom& top, Masks* m) {
    if (a.end >= a.trailing + 8 && Be32(x, a.trailing) == 0)
        m->push_back({a.trailing - top.start, a.trailing - top.start + 4});
    if (a.Is("ilst")) SizeZeroFieldsIn(x, a.body, a.end, 2, top, m);
    for (const Atom& c : a.children) SizeZeroMasks(x, c, top, m);
}

// The children of an ancestor of the item list that must be kept, in order:
// free space goes, and so does the first `skip` child (the item list in the
// meta; a udta, meta or hdlr the save added where there was none).
std::vector<const Atom*> Kept(const Atom& parent, const char* skip) {
    std::vector<const Atom*> kept;
    bool skipped = false;
    for (const Atom& c : parent.children) {
        if (IsFree(c)) continue;
        if (skip && !skipped && c.Is(skip)) {
            skipped = true;
            continue;
        }
        kept.push_back(&c);
    }
    return kept;
}

// moov (level 0), its first udta (1) and that one's first meta (2) before
// and after a save.
// The positions a save that writes a fragmented file anew moves: a moof's
// tfhd base data offsets (where its flags say one is there) and the entries
// of mfra's tfra atoms.
Masks FragmentPositionMasks(const Bytes& x, const Atom& a) {
    Masks m;
    if (a.Is("mfra")) {
        m.push_back({8, a.end - a.start});
        return m;
    }
    if (!a.Is("moof")) return m;
    for (uint64_t p = a.start + 8; p + 8 <= a.end;) {
        uint64_t size = Be32(x, p);
        if (size < 8 || size > a.end - p) break;
        if (TypeIs(x, p + 4, "traf")) {
            for (uint64_t q = p + 8; q + 8 <= p + size;) {
                uint64_t s = Be32(x, q);
                if (s < 8 || s > p + size - q) break;
                if (TypeIs(x, q + 4, "tfhd") && s >= 24 && (x[q + 11] & 1))
                    m.push_back({q + 16 - a.start, q + 24 - a.start});
                q += s;
            }
        }
        p += size;
    }
    return m;
}

std::string KeptAncestor(const Bytes& x, const Atom& a, const Bytes& y, const Atom& b,
                         int level, const std::string& path, bool fragmented) {
    if (a.wide != b.wide) return path + " keeps the form of its size";
    if (!a.container) return SameBytes(x, a, y, b) ? "" : path + " is unchanged";
    if (!b.container || a.body - a.start != b.body - b.start)
        return path + " keeps its form";
    if (std::memcmp(x.data() + a.start + a.header, y.data() + b.start + b.header,
                    a.body - a.start - a.header) != 0)
        return path + " keeps its version and flags";

    static const char* const kAdded[] = {"udta", "meta", "hdlr"};
    // A first meta of keyed metadata (a keys child) is kept whole: the save
    // puts a meta of its own for the other items in front of it.
    auto keyedMeta = [](const Atom* m) { return m && FirstChild(*m, "keys") != nullptr; };
    bool keyedFirst = level == 1 && keyedMeta(FirstChild(a, "meta")) &&
                      !keyedMeta(FirstChild(b, "meta"));
    std::vector<const Atom*> ka = Kept(a, level == 2 ? "ilst" : nullptr);
    std::vector<const Atom*> kb =
        Kept(b, level == 2                                      ? "ilst"
                : FirstChild(a, kAdded[level]) && !keyedFirst ? nullptr
                                                                : kAdded[level]);
    if (level == 2 && !FirstChild(a, "hdlr") && FirstChild(b, "hdlr")) {
        // The save added a handler to a meta that had none.
        for (size_t i = 0; i < kb.size(); ++i)
            if (kb[i]->Is("hdlr")) {
                kb.erase(kb.begin() + i);
                break;
            }
    }
    // Trailing bytes that start with a size field of 0 may have become a
    // child with its size set, now that something follows them.
    bool trailingSized = false;
    uint64_t rest = a.end - a.trailing;
    if (kb.size() == ka.size() + 1 && rest >= 8 && Be32(x, a.trailing) == 0 &&
        b.end == b.trailing) {
        Atom t;
        t.start = a.trailing;
        t.end = a.end;
        std::memcpy(t.type, &x[t.start + 4], 4);
        t.header = 8;
        trailingSized = SameButSize(x, t, y, *kb.back());
        if (trailingSized) kb.pop_back();
    }
    if (ka.size() != kb.size()) return path + " keeps its children";
    bool firstUdta = true, firstMeta = true;
    for (size_t i = 0; i < ka.size(); ++i) {
        const Atom& c = *ka[i];
        const Atom& d = *kb[i];
        std::string inner =
            path + "." + Name(c) + "[" + std::to_string(&c - a.children.data()) + "]";
        if (!TypeIs(y, d.start + 4, c.type)) return path + " keeps its children in order";
        std::string wrong;
        if (level == 0 && c.Is("udta") && firstUdta) {
            firstUdta = false;
            wrong = KeptAncestor(x, c, y, d, 1, inner, fragmented);
        } else if (level == 1 && c.Is("meta") && firstMeta && keyedFirst) {
            firstMeta = false;
            if (!SameBytes(x, c, y, d)) wrong = Differing(x, c, y, d, inner) + " is unchanged";
        } else if (level == 1 && c.Is("meta") && firstMeta) {
            firstMeta = false;
            wrong = KeptAncestor(x, c, y, d, 2, inner, fragmented);
        } else if (level == 0 && c.Is("mvhd")) {
            if (!SameBytes(x, c, y, d, MovieTimeMask(x, c))) wrong = inner + " is unchanged";
        } else if (level == 2 && c.Is("hdlr")) {
            // The save stamps the handler type and the 12 bytes after it
            // as those of iTunes-style items ("mdir", "appl").
            Masks m;
            m.push_back({uint64_t(c.header) + 8, uint64_t(c.header) + 24});
            if (!SameBytes(x, c, y, d, m)) wrong = inner + " is unchanged";
        } else if (level == 0) {
            // Written where it no longer ends the file, an atom with a size
            // field of 0 must say its length.
            Masks m = c.Is("trak") ? BitRateMasks(x, c) : Masks();
            // A fragmented file written anew moves what follows the movie
            // atom, and the chunk offsets that point there.
            if (fragmented && c.Is("trak"))
                for (const auto& r : OffsetMasks(x, c)) m.push_back(r);
            SizeZeroMasks(x, c, c, &m);
            if (!SameBytes(x, c, y, d, m)) wrong = Differing(x, c, y, d, inner) + " is unchanged";
        } else if (!SameBytes(x, c, y, d)) {
            wrong = Differing(x, c, y, d, inner) + " is unchanged";
        }
        if (!wrong.empty()) return wrong;
    }
    if (!trailingSized &&
        (a.end - a.trailing != b.end - b.trailing ||
         std::memcmp(x.data() + a.trailing, y.data() + b.trailing, a.end - a.trailing) != 0))
        return path + " keeps the bytes after its children";
    return std::string();
}

// The top-level atoms a save keeps: all but moov, free space and empty mdat
// atoms (the marker a save puts before the movie atom), with the bytes after
// the last atom when they can be made an atom by their size field, as the
// save makes them. `loose` tells which may get their size field set.
void TopLevelContent(const Bytes& x, const Atom& root, bool withTrailing,
                     std::vector<Atom>* content, std::vector<bool>* loose) {
    static const char kNoType[4] = {0, 0, 0, 0};
    for (const Atom& c : root.children) {
        if (c.Is("moov") || IsFree(c) || (c.Is("mdat") && c.end - c.start == c.header)) continue;
        // An atom of type four zero bytes names no type: the save takes it
        // for free space, as it does such bytes at the end.
        if (std::memcmp(c.type, kNoType, 4) == 0) continue;
        content->push_back(c);
        loose->push_back(c.sizeZero);
    }
    uint64_t length = root.end - root.trailing;
    if (!withTrailing || length < 8) return;
    Atom t;
    t.start = root.trailing;
    t.end = root.end;
    std::memcpy(t.type, &x[t.start + 4], 4);
    t.wide = Be32(x, t.start) == 1 && length >= 16;
    t.header = t.wide ? 16 : 8;
    if (t.Is("uuid")) t.header += 16;
    if (length < t.header || t.Is("moov") || IsFree(t)) return;
    // Bytes whose type is four zero bytes name no atom: the save gives them
    // back as free space, since made whole they would be an atom of type 0.
    if (std::memcmp(t.type, kNoType, 4) == 0) return;
    // A cut-off mdat of nothing but its header becomes an empty mdat, which
    // counts as no content, like the others.
    if (t.Is("mdat") && length == t.header) return;
    content->push_back(t);
    loose->push_back(true);
}

// Whether every chunk of `before` (those lying in a top-level mdat of it,
// when `inMediaOnly`) has its bytes in `after` where its tables say.
std::string SameChunks(const Bytes& x, const Atom& rootA, const Atom& moovA, const Bytes& y,
                       const Atom& moovB, bool inMediaOnly) {
    std::vector<TrackChunks> ta = WalkChunks(x, moovA), tb = WalkChunks(y, moovB);
    // The payloads of the top-level mdat atoms, in the order of the file.
    std::vector<std::pair<uint64_t, uint64_t>> media;
    for (const Atom& m : rootA.children)
        if (m.Is("mdat")) media.push_back({m.start + m.header, m.end});
    for (size_t t = 0; t < ta.size(); ++t) {
        if (!ta[t].known) continue;
        for (size_t c = 0; c < ta[t].offsets.size(); ++c) {
            uint64_t offset = ta[t].offsets[c], size = ta[t].sizes[c];
            if (offset > x.size() || size > x.size() - offset) continue;
            if (inMediaOnly) {
                auto after = std::upper_bound(media.begin(), media.end(),
                                              std::make_pair(offset, UINT64_MAX));
                if (after == media.begin()) continue;
                --after;
                if (offset < after->first || offset + size > after->second) continue;
            }
            std::string where = "chunk " + std::to_string(c + 1) + " of track " +
                                std::to_string(t + 1);
            if (t >= tb.size() || !tb[t].known || c >= tb[t].offsets.size())
                return where + " is listed in the new tables";
            uint64_t to = tb[t].offsets[c];
            if (tb[t].sizes[c] != size || to > y.size() || size > y.size() - to ||
                std::memcmp(x.data() + offset, y.data() + to, size) != 0)
                return where + " keeps its bytes";
        }
    }
    return std::string();
}

}  // namespace

std::string KeptBySave(const Bytes& x, const Bytes& y) {
    Atom a = WalkAtoms(x), b = WalkAtoms(y);
    const Atom* moovA = FirstChild(a, "moov");
    const Atom* moovB = FirstChild(b, "moov");
    if (!moovA) return std::string();  // nothing the save could have read
    if (!moovB) return "the saved file has a movie atom";

    std::vector<Atom> ca, cb;
    std::vector<bool> loose, unused;
    bool fragmented = false;
    for (const Atom& c : a.children)
        fragmented |= c.Is("moof") || c.Is("mfra") || c.Is("sidx") || c.Is("ssix");
    // Bytes after the last atom that the save left exactly as they were
    // (no size field set: nothing had to follow them) are kept as well.
    uint64_t tail = a.end - a.trailing;
    bool tailKept = tail > 0 && b.end - b.trailing == tail &&
                    std::memcmp(x.data() + a.trailing, y.data() + b.trailing, tail) == 0;
    TopLevelContent(x, a, !tailKept, &ca, &loose);
    TopLevelContent(y, b, false, &cb, &unused);
    if (ca.size() != cb.size()) return "the top-level atoms other than moov are kept";
    for (size_t i = 0; i < ca.size(); ++i) {
        bool same = loose[i]      ? SameButSize(x, ca[i], y, cb[i])
                    : fragmented ? SameBytes(x, ca[i], y, cb[i], FragmentPositionMasks(x, ca[i]))
                                 : SameBytes(x, ca[i], y, cb[i]);
        if (!same) return "top-level " + Name(ca[i]) + " (atom " + std::to_string(i + 1) +
                          " other than moov) is unchanged";
    }
    std::string wrong = KeptAncestor(x, *moovA, y, *moovB, 0, "moov", fragmented);
    if (!wrong.empty()) return wrong;
    return SameChunks(x, a, *moovA, y, *moovB, true);
}

namespace {

uint64_t MovieLength(const Atom& root) {
    const Atom* moov = FirstChild(root, "moov");
    return moov ? moov->end - moov->start : 0;
}

bool IsSaveMark(const Bytes& x, const Atom& a) {
    static const char kMark[8] = {'v', 'l', 'm', 'r', 'm', 'o', 'v', 'e'};
    return IsFree(a) && a.end - a.start >= 24 && std::memcmp(x.data() + a.start + 8, kMark, 8) == 0;
}

// The optimized movie atom `d` is the source's `c` in the form a save
// gives the movie atoms it places: a 24-byte mark with its own position
// first, then the source's children without an earlier save's marks and
// without the free space at their end (equal but for chunk offsets, size
// fields of 0 and the modification time), then a free atom of 1 KiB.
std::string ShapedLikeASave(const Bytes& x, const Atom& c, const Bytes& y, const Atom& d) {
    size_t first = 0;
    while (first < c.children.size() && IsSaveMark(x, c.children[first])) ++first;
    size_t last = c.children.size();
    while (last > first && IsFree(c.children[last - 1])) --last;
    uint64_t from = first < last ? c.children[first].start : c.body;
    uint64_t to = first < last ? c.children[last - 1].end : from;
    if (c.trailing < c.end) to = c.end;  // a last child that runs to the end
    if (d.children.size() < 2) return "the optimized moov holds a mark and padding";
    const Atom& mark = d.children.front();
    const Atom& pad = d.children.back();
    if (!IsSaveMark(y, mark) || mark.end - mark.start != 24 || Be64(y, mark.start + 16) != d.start)
        return "the optimized moov begins with a mark that gives its position";
    if (!IsFree(pad) || pad.end - pad.start != 1024)
        return "the optimized moov ends with 1 KiB of padding";
    if (mark.start != d.start + 8 || pad.end != d.end || pad.start - mark.end != to - from)
        return "the optimized moov holds the source's children between mark and padding";
    Masks m;
    for (const auto& r : OffsetMasks(x, c)) m.push_back(r);
    SizeZeroMasks(x, c, c, &m);
    if (const Atom* mvhd = FirstChild(c, "mvhd")) {
        uint64_t at = mvhd->start - c.start;
        for (auto& r : MovieTimeMask(x, *mvhd)) m.push_back({r.first + at, r.second + at});
    }
    // The masks as offsets from the first kept child.
    Masks shifted;
    uint64_t base = from - c.start;
    for (const auto& r : m)
        if (r.second > base) shifted.push_back({r.first > base ? r.first - base : 0, r.second - base});
    Atom kept, now;
    kept.start = from;
    kept.end = to;
    now.start = mark.end;
    now.end = pad.start;
    if (!SameBytes(x, kept, y, now, shifted))
        return "moov is unchanged but for chunk offsets, its mark and its padding";
    return "";
}

}  // namespace

std::string KeptByOptimize(const Bytes& x, const Bytes& y) {
    Atom a = WalkAtoms(x), b = WalkAtoms(y);
    const Atom* moovA = FirstChild(a, "moov");
    if (!moovA) return "only a file with a movie atom is optimized";
    // The order of the new file.
    std::vector<const Atom*> expected;
    for (const Atom& c : a.children)
        if (c.Is("ftyp")) expected.push_back(&c);
    expected.push_back(moovA);
    for (const Atom& c : a.children)
        if (c.Is("udta")) expected.push_back(&c);
    for (const Atom& c : a.children)
        if (!c.Is("ftyp") && !c.Is("moov") && !c.Is("udta") && !c.Is("mdat") && !IsFree(c))
            expected.push_back(&c);
    // Then one free atom, which places the media within a block as in the
    // source (8 bytes and less than a block of at most 1 MiB more), and one
    // mdat.
    if (b.children.size() != expected.size() + 2 || !b.children.back().Is("mdat") ||
        !b.children[b.children.size() - 2].Is("free") ||
        b.children[b.children.size() - 2].end - b.children[b.children.size() - 2].start >
            8 + (2u << 20) + MovieLength(b))
        return "the optimized file holds the kept top-level atoms, one free atom and one mdat";
    for (size_t i = 0; i < expected.size(); ++i) {
        const Atom& c = *expected[i];
        const Atom& d = b.children[i];
        bool same;
        if (&c == moovA) {
            // In the form of a save's, or (a movie atom with bytes after its
            // children that form no atom) in its own.
            std::string shaped = TypeIs(y, d.start + 4, "moov") && d.header == 8
                                     ? ShapedLikeASave(x, c, y, d)
                                     : "the optimized moov has an 8-byte header";
            if (shaped.empty()) continue;
            Masks m = OffsetMasks(x, c);
            SizeZeroMasks(x, c, c, &m);
            if (const Atom* mvhd = FirstChild(c, "mvhd")) {
                uint64_t at = mvhd->start - c.start;
                for (auto& r : MovieTimeMask(x, *mvhd)) m.push_back({r.first + at, r.second + at});
            }
            if (c.sizeZero) m.push_back({0, 4});
            same = TypeIs(y, d.start + 4, c.type) && SameBytes(x, c, y, d, m);
            if (!same)
                return shaped + "; or " + Differing(x, c, y, d, "moov") +
                       " is unchanged but for chunk offsets";
        } else if (c.sizeZero) {
            same = SameButSize(x, c, y, d);
        } else {
            same = SameBytes(x, c, y, d);
        }
        if (!same) return "top-level " + Name(c) + " (atom " + std::to_string(i + 1) +
                          " of the new file) is unchanged";
    }
    const Atom& media = b.children.back();
    if (y.size() - media.end != x.size() - a.trailing ||
        std::memcmp(x.data() + a.trailing, y.data() + media.end, x.size() - a.trailing) != 0)
        return "the bytes after the last atom stay at the end";
    return SameChunks(x, a, *moovA, y, *FirstChild(b, "moov"), false);
}

// ------------------------------------------------------------------ checks

namespace {

// Opens for reading the way a host does; false when ReadM4A refuses.
bool Readable(const std::u16string& wide, velmor_info_t* info) {
    std::memset(info, 0, sizeof(*info));
    info->path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    return ReadM4A(info);
}

// Every tag a host can ask for by code or by picture index, as bytes, from a
// handle; for comparing a file's tags before and after.
Bytes TagSnapshot(void* handle) {
    Bytes out;
    for (unsigned code = 0; code <= 50; ++code) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = handle;
        m.type = uint8_t(code);
        bool ok = GetPredefinedMeta(&m);
        out.push_back(uint8_t(ok));
        out.push_back(uint8_t(m.value));
        out.push_back(uint8_t(m.value >> 8));
        out.push_back(uint8_t(m.total));
        out.push_back(uint8_t(m.total >> 8));
        for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(m.length >> shift));
        if (ok && m.text) {
            out.insert(out.end(), m.text, m.text + m.length);
            std::free(m.text);
        }
    }
    uint16_t count = 0;
    GetCoverArtCount(handle, &count);
    out.push_back(uint8_t(count));
    out.push_back(uint8_t(count >> 8));
    for (uint32_t i = 0; i < count; ++i) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = "cover";
        m.index = uint16_t(i);
        bool ok = GetCustom(handle, &m) && m.lengthRef;
        out.push_back(uint8_t(ok));
        if (ok) out.insert(out.end(), m.payload, m.payload + *m.lengthRef);
    }
    return out;
}

Bytes TagSnapshotOf(const std::string& path) {
    void* tree = OpenTree(path);
    if (!tree) return Bytes();
    Bytes out = TagSnapshot(tree);
    CloseTree(tree);
    return out;
}

const char kTitle[] = "fuzzed title";
const uint8_t kPicture[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
const char kValue[] = "value";
const char kFreeformName[] = "FUZZNAME";

// What of the values the save set does not read back from `handle`.
std::string SavedValuesOn(void* handle, bool title, bool tempo, bool picture,
                          uint16_t pictureIndex, bool freeform) {
    predefined_meta_t m;
    if (title) {
        std::memset(&m, 0, sizeof(m));
        m.handle = handle;
        m.type = 13;
        bool same = GetPredefinedMeta(&m) && m.text && m.length == sizeof(kTitle) - 1 &&
                    std::memcmp(m.text, kTitle, m.length) == 0;
        std::free(m.text);
        if (!same) return "the title reads back";
    }
    if (tempo) {
        std::memset(&m, 0, sizeof(m));
        m.handle = handle;
        m.type = 7;
        if (!GetPredefinedMeta(&m) || m.value != 123) return "the tempo reads back";
    }
    if (picture) {
        custom_meta_t c;
        std::memset(&c, 0, sizeof(c));
        c.itemName = "cover";
        c.index = pictureIndex;
        if (!GetCustom(handle, &c) || !c.lengthRef || *c.lengthRef != sizeof(kPicture) ||
            std::memcmp(c.payload, kPicture, sizeof(kPicture)) != 0)
            return "the picture reads back";
    }
    if (freeform) {
        custom_meta_t c;
        std::memset(&c, 0, sizeof(c));
        c.itemName = kFreeformName;
        if (!GetCustom(handle, &c) || !c.lengthRef || *c.lengthRef != sizeof(kValue) - 1 ||
            std::memcmp(c.payload, kValue, sizeof(kValue) - 1) != 0)
            return "the freeform item reads back";
    }
    return std::string();
}

}  // namespace

std::string CheckRead(const uint8_t* data, size_t size) {
    std::string path = ScratchPath("read.m4a");
    if (!WriteBytes(path, data, size)) return std::string();
    std::u16string wide = Wide(path);
    velmor_info_t info;
    if (Readable(wide, &info)) {
        ReadEveryTag(info.handle, path);
        CloseM4A(info.handle);
        return std::string();
    }
    // WriteM4A hands out handles to files that ReadM4A refuses: their tags
    // are read through the tree as such a handle reads them.
    if (void* tree = OpenTree(path)) {
        ReadEveryTag(tree, path);
        CloseTree(tree);
    }
    return std::string();
}

namespace {

// WriteM4A on the file at `path` (whose bytes were `data`): false when it
// refuses, with `wrong` saying so if the refusal changed the file.
bool OpenForSaving(const std::string& path, const std::u16string& wide, const uint8_t* data,
                   size_t size, velmor_info_t* info, std::string* wrong) {
    std::memset(info, 0, sizeof(*info));
    info->path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (WriteM4A(info)) return true;
    wrong->clear();
    if (ReadBytes(path) != Bytes(data, data + size)) *wrong = "a refused save left the file unchanged";
    return false;
}

// The chapters the save check sets: two, the second 1 ms in, or the first
// alone where the audio is shorter than that.
std::vector<velmor::Chapter> FuzzChapters(bool both) {
    std::vector<velmor::Chapter> c(both ? 2 : 1);
    for (velmor::Chapter& one : c) one.timeScale = 1000;
    c[0].title = "Intro";
    if (both) {
        c[1].start = 1;
        c[1].title = "Verse \xC3\xA9";
    }
    return c;
}

// A chapter change (set, or clear) in place of the tags: the chapters read
// back in both forms (none after a clear), the tags and every chunk of the
// tracks other than text tracks are unchanged, and the save saves again.
std::string CheckChapterSave(const std::string& path, bool set, const uint8_t* data, size_t size) {
    Chunks before;
    if (!CollectChunks(path, &before, true)) return std::string();
    Bytes tags = TagSnapshotOf(path);
    std::u16string wide = Wide(path);
    velmor_info_t info;
    std::string wrong;
    if (!OpenForSaving(path, wide, data, size, &info, &wrong)) return wrong;
    std::vector<velmor::Chapter> wanted;
    bool refused = false;
    for (bool both : {true, false}) {
        wanted = set ? FuzzChapters(both) : std::vector<velmor::Chapter>();
        try {
            velmor::HandleSetChapters(info.handle, wanted);
            refused = false;
            break;
        } catch (const velmor::Error&) {
            // Refused with the tree as it was (no audio, too short, an atom
            // on the way kept raw): the save below writes no chapters.
            refused = true;
        }
    }
    if (!CloseM4A(info.handle)) return std::string();  // a write failure, not a wrong save
    void* tree = OpenTree(path);
    if (!tree) return "the saved file's atom tree reads";
    velmor::ChapterForms forms;
    std::vector<velmor::Chapter> read;
    try {
        read = velmor::HandleChapters(tree, &forms);
    } catch (const velmor::Error&) {
        CloseTree(tree);
        return "the saved file's chapters read";
    }
    CloseTree(tree);
    if (!refused) {
        if (read.size() != wanted.size()) return "the chapters set read back";
        for (size_t i = 0; i < read.size(); ++i)
            if (read[i].title != wanted[i].title ||
                read[i].start != (wanted[i].start * read[i].timeScale + 500) / 1000)
                return "the chapters set read back";
        if (set && (!forms.list || !forms.track || forms.disagree))
            return "the chapters set read back in both forms, alike";
        if (!set && (forms.list || forms.track)) return "a clear leaves no chapters";
    }
    if (TagSnapshotOf(path) != tags) return "a chapter change keeps every tag";
    Chunks after;
    if (!CollectChunks(path, &after, true)) return "the saved file's chunks read";
    if (!SameMedia(before, after)) return "every media chunk is unchanged";
    // Saved again without a change: the file still opens, its chapters the same.
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!WriteM4A(&info)) return "the saved file opens for saving again";
    if (!CloseM4A(info.handle)) return std::string();
    tree = OpenTree(path);
    if (!tree) return "the file saved again reads";
    std::vector<velmor::Chapter> again;
    try {
        again = velmor::HandleChapters(tree, nullptr);
    } catch (const velmor::Error&) {
    }
    CloseTree(tree);
    if (again.size() != read.size()) return "a second save keeps the chapters";
    for (size_t i = 0; i < again.size(); ++i)
        if (again[i].title != read[i].title || again[i].start != read[i].start)
            return "a second save keeps the chapters";
    return std::string();
}

}  // namespace

std::string CheckTagSave(const uint8_t* data, size_t size);

std::string CheckSave(const uint8_t* data, size_t size) {
    std::string wrong = CheckTagSave(data, size);
    if (!wrong.empty() || size % 5 >= 2) return wrong;
    // Some inputs also have their chapters set or cleared, from the input.
    std::string path = ScratchPath("chapters.m4a");
    if (!WriteBytes(path, data, size)) return std::string();
    return CheckChapterSave(path, size % 5 == 0, data, size);
}

std::string CheckTagSave(const uint8_t* data, size_t size) {
    std::string path = ScratchPath("save.m4a");
    if (!WriteBytes(path, data, size)) return std::string();
    Chunks before;
    if (!CollectChunks(path, &before)) return std::string();
    std::u16string wide = Wide(path);
    velmor_info_t info;
    // WriteM4A takes files that ReadM4A refuses (it asks only for the track
    // with ID 1): the saved file need open for reading only if this one did.
    bool readable = Readable(wide, &info);
    if (readable) CloseM4A(info.handle);

    std::string refused;
    if (!OpenForSaving(path, wide, data, size, &info, &refused)) return refused;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 13;
    m.text = const_cast<char*>(kTitle);
    bool title = SetPredefinedMeta(&m);
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 7;
    m.value = 123;
    bool tempo = SetPredefinedMeta(&m);
    uint16_t pictures = 0;
    GetCoverArtCount(info.handle, &pictures);
    bool picture = SetCustom(info.handle, "cover", pictures, sizeof(kPicture), kPicture);
    bool freeform = SetCustom(info.handle, kFreeformName, 0, sizeof(kValue) - 1, kValue);
    if (!CloseM4A(info.handle)) return std::string();  // a write failure, not a wrong save

    if (readable) {
        if (!Readable(wide, &info)) return "the saved file opens again";
        std::string wrong = SavedValuesOn(info.handle, title, tempo, picture, pictures, freeform);
        CloseM4A(info.handle);
        if (!wrong.empty()) return wrong;
    }
    void* tree = OpenTree(path);
    if (!tree) return "the saved file's atom tree reads";
    std::string wrong = SavedValuesOn(tree, title, tempo, picture, pictures, freeform);
    CloseTree(tree);
    if (!wrong.empty()) return wrong;
    Chunks after;
    if (!CollectChunks(path, &after)) return "the saved file's chunks read";
    if (!SameMedia(before, after)) return "every media chunk is unchanged";
    return KeptBySave(Bytes(data, data + size), ReadBytes(path));
}

std::string CheckOptimize(const uint8_t* data, size_t size) {
    std::string path = ScratchPath("optimize.m4a");
    if (!WriteBytes(path, data, size)) return std::string();
    Chunks before;
    bool readable = CollectChunks(path, &before);
    Bytes tags = TagSnapshotOf(path);
    std::u16string wide = Wide(path);
    if (!OptimizeM4A(reinterpret_cast<const velmor_char_t*>(wide.c_str()), nullptr)) {
        if (ReadBytes(path) != Bytes(data, data + size))
            return "a refused optimize left the source unchanged";
        return std::string();
    }
    if (!readable) return "only a readable file is optimized";
    Chunks after;
    if (!CollectChunks(path, &after)) return "the optimized file reads";
    if (!SameMedia(before, after)) return "every chunk is unchanged";
    if (TagSnapshotOf(path) != tags) return "every tag is unchanged";
    return KeptByOptimize(Bytes(data, data + size), ReadBytes(path));
}

}  // namespace velmor_fuzz
