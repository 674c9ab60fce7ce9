#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
// The Win32 atom-table call of that name is no concern here; the file
// object's own FindAtom is.
#undef FindAtom
#endif

#include "cli/tree.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor_fuzz {

namespace {

std::string& ScratchDir() {
    static std::string dir;
    return dir;
}

std::string MakeScratchDir() {
#ifdef _WIN32
    char base[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof(base), base);
    std::string dir = (n > 0 && n < sizeof(base)) ? std::string(base, n) : std::string(".\\");
    dir += "velmor-fuzz-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
#else
    char tmpl[] = "/tmp/velmor-fuzz-XXXXXX";
    char* made = mkdtemp(tmpl);
    return made ? std::string(made) : std::string("/tmp");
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
    if (ok) return file;
    CloseTree(file);
    return nullptr;
}

void CloseTree(void* handle) {
    velmor::M4AFile* file = static_cast<velmor::M4AFile*>(handle);
    if (!file) return;
    file->CloseStream();
    delete file;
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
    for (const std::string& name : velmor_cli::FreeformNames(Wide(path))) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = name.c_str();
        if (GetCustom(handle, &m)) TouchPayload(m);
        CustomHasData(handle, name.c_str());
    }
}

bool CollectChunks(const std::string& path, Chunks* chunks) {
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
            uint32_t n = track->GetChunkCount();
            for (uint32_t c = 1; c <= n; ++c) {
                uint64_t offset = track->chunkOffsets->GetValue(c - 1);
                uint64_t size = track->GetChunkSize(c);
                bool inside = false;
                for (auto& m : media)
                    inside = inside || (offset >= m.first && offset + size <= m.second);
                if (!inside) continue;
                uint8_t* buffer = nullptr;
                uint32_t got = 0;
                track->ReadChunk(c, &buffer, &got);
                (*chunks)[{t, c}] = Bytes(buffer, buffer + got);
                Free(buffer);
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

std::string CheckSave(const uint8_t* data, size_t size) {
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

    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!WriteM4A(&info)) {
        if (ReadBytes(path) != Bytes(data, data + size))
            return "a refused save left the file unchanged";
        return std::string();
    }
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
    return std::string();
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
    return std::string();
}

}  // namespace velmor_fuzz
