#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "cli/tree.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor_fuzz {

std::string ScratchPath(const char* name) {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/velmor-fuzz-XXXXXX";
        char* made = mkdtemp(tmpl);
        dir = made ? made : "/tmp";
    }
    return dir + "/" + name;
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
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

void ReadEveryTag(void* handle, const std::string& path) {
    for (unsigned code = 0; code <= 51; ++code) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = handle;
        m.type = uint8_t(code);
        if (GetPredefinedMeta(&m) && m.text) {
            // Touch every byte and the terminator so that a bad length shows.
            volatile char sink = 0;
            for (uint32_t i = 0; i <= m.length; ++i) sink ^= m.text[i];
            (void)sink;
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
        if (GetCustom(handle, &m) && m.lengthRef) {
            volatile uint8_t sink = 0;
            for (uint32_t k = 0; k < *m.lengthRef; ++k) sink ^= m.payload[k];
            (void)sink;
        }
    }
    CustomHasData(handle, "cover");
    CustomHasData(handle, "comment");
    for (const std::string& name : velmor_cli::FreeformNames(Wide(path))) {
        custom_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.itemName = name.c_str();
        if (GetCustom(handle, &m) && m.lengthRef) {
            volatile uint8_t sink = 0;
            for (uint32_t k = 0; k < *m.lengthRef; ++k) sink ^= m.payload[k];
            (void)sink;
        }
        CustomHasData(handle, name.c_str());
    }
}

bool CollectChunks(const std::string& path, Chunks* chunks) {
    using namespace velmor;
    std::u16string wide = Wide(path);
    M4AFile* file = new M4AFile();
    bool ok = false;
    try {
        file->path = DuplicateWideString(reinterpret_cast<const PathChar*>(wide.c_str()));
        file->mode = 'r';
        if (file->Open("rb")) {
            file->ReadAtomTree();
            if (file->status == 0 || file->status == kStatusTrackFailed) {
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
            }
        }
    } catch (M4AError* e) {
        M4AError::Release(e);
        ok = false;
    } catch (...) {
        ok = false;
    }
    file->CloseStream();
    delete file;
    return ok;
}

bool SameMedia(const Chunks& before, const Chunks& after) {
    for (const auto& entry : before) {
        auto found = after.find(entry.first);
        if (found == after.end() || found->second != entry.second) return false;
    }
    return true;
}

}  // namespace velmor_fuzz
