// One operation of the comparison, done through the shared library's exports
// and timed inside the process:
//   velmor_tool read FILE           ReadM4A, every get, CloseM4A
//   velmor_tool readmany FILE N     the same N times in one process after a
//                                   first untimed one: the median of N
//   velmor_tool title FILE TEXT     WriteM4A, a new title, CloseM4A
//   velmor_tool picture FILE IMAGE  WriteM4A, one more picture, CloseM4A
//   velmor_tool optimize FILE WORK  OptimizeM4A, building the new file at WORK
//   velmor_tool floor FILE          not velmor: what any durable save of the
//                                   file costs at least, one write of as many
//                                   bytes as its movie atom past the end, a
//                                   sync, one 8-byte header write, a sync
//   velmor_tool batch DIR ALBUM [T] WriteM4A, the album, CloseM4A on every
//                                   file of DIR, in T threads (default 1)
// Prints "seconds=S wchar=W write_bytes=B check=C": the time of the operation
// alone (the image is read before the clock starts), the bytes the process
// handed to write calls and the bytes of page cache it dirtied during it
// (/proc/self/io), and a value computed from what was read, so that no get
// can be left out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "velmor.h"

#include "measure.h"

namespace {

using measure::IoCounters;
using measure::Now;
using measure::ReadIo;

// The UTF-16 form of a UTF-8 path (code points up to U+FFFF are enough here).
std::u16string Wide(const char* s) {
    std::u16string w;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        uint32_t c = *p++;
        if (c >= 0xE0 && p[0] && p[1]) {
            c = ((c & 0x0F) << 12) | ((p[0] & 0x3F) << 6) | (p[1] & 0x3F);
            p += 2;
        } else if (c >= 0xC0 && p[0]) {
            c = ((c & 0x1F) << 6) | (p[0] & 0x3F);
            p += 1;
        }
        w.push_back(char16_t(c));
    }
    return w;
}

std::vector<uint8_t> Slurp(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path, "rb");
    if (!f) return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// ReadM4A, the summary, every predefined code, every picture and one
// freeform lookup, CloseM4A.
bool ReadAll(const std::u16string& path, uint64_t* check) {
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    info.path = path.c_str();
    if (!ReadM4A(&info)) return false;
    uint64_t c = uint64_t(info.duration) + info.bitrate + info.fileSize + info.channels +
                 info.sampleRate + info.sampleCount + info.maxBitrate + info.videoCodec;
    for (unsigned code = 0; code <= 50; ++code) {
        predefined_meta_t meta;
        std::memset(&meta, 0, sizeof meta);
        meta.handle = info.handle;
        meta.type = uint8_t(code);
        if (GetPredefinedMeta(&meta)) {
            c += meta.value + meta.total + meta.length;
            if (meta.text) {
                c += uint8_t(meta.text[0]);
                std::free(meta.text);
            }
        }
    }
    uint16_t pictures = 0;
    GetCoverArtCount(info.handle, &pictures);
    for (uint16_t i = 0; i < pictures; ++i) {
        custom_meta_t custom;
        std::memset(&custom, 0, sizeof custom);
        custom.itemName = "cover";
        custom.index = i;
        if (GetCustom(info.handle, &custom) && custom.lengthRef) {
            c += *custom.lengthRef;
            if (*custom.lengthRef) c += custom.payload[*custom.lengthRef - 1];
        }
    }
    custom_meta_t freeform;
    std::memset(&freeform, 0, sizeof freeform);
    freeform.itemName = "iTunSMPB";
    if (GetCustom(info.handle, &freeform) && freeform.lengthRef) c += *freeform.lengthRef;
    *check = c;
    return CloseM4A(info.handle);
}

// WriteM4A, one text item (a predefined code: 13 the title, 15 the album),
// CloseM4A.
bool SaveText(const std::u16string& path, uint8_t code, const char* text, uint64_t* check) {
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    info.path = path.c_str();
    if (!WriteM4A(&info)) return false;
    predefined_meta_t meta;
    std::memset(&meta, 0, sizeof meta);
    meta.handle = info.handle;
    meta.type = code;
    meta.text = const_cast<char*>(text);
    bool ok = SetPredefinedMeta(&meta);
    if (check) *check = info.fileSize;
    return CloseM4A(info.handle) && ok;
}

bool AddPicture(const std::u16string& path, const std::vector<uint8_t>& image, uint64_t* check) {
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    info.path = path.c_str();
    if (!WriteM4A(&info)) return false;
    uint16_t pictures = 0;
    GetCoverArtCount(info.handle, &pictures);
    // An index at or beyond the count appends.
    bool ok = SetCustom(info.handle, "cover", pictures, uint32_t(image.size()), image.data());
    *check = pictures + 1u;
    return CloseM4A(info.handle) && ok;
}

// The album of every file of the folder, the files split among `threads`
// threads in turn.
bool Batch(const char* folder, const char* album, unsigned threads, uint64_t* check) {
    std::vector<std::string> names = measure::FolderFiles(folder);
    std::vector<std::u16string> paths;
    for (const std::string& n : names) paths.push_back(Wide((std::string(folder) + "/" + n).c_str()));
    if (threads < 1) threads = 1;
    std::vector<int> ok(threads, 1);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (size_t i = t; i < paths.size(); i += threads)
                if (!SaveText(paths[i], 15, album, nullptr)) ok[t] = 0;
        });
    for (std::thread& w : workers) w.join();
    *check = paths.size();
    for (int o : ok)
        if (!o) return false;
    return !paths.empty();
}

// The least a durable save of the file can cost: as many bytes as its movie
// atom written past the end under a free header, synced, the header's type
// switched, synced (the file is a scratch copy).
bool Floor(const char* path, uint64_t* check) {
    int fd = ::open(path, O_RDWR);
    if (fd < 0) return false;
    uint64_t movie = measure::MovieAtomSize(fd);
    off_t end = ::lseek(fd, 0, SEEK_END);
    bool ok = movie >= 8 && end > 0;
    if (ok) {
        std::vector<uint8_t> bytes(movie, 0);
        bytes[0] = uint8_t(movie >> 24);
        bytes[1] = uint8_t(movie >> 16);
        bytes[2] = uint8_t(movie >> 8);
        bytes[3] = uint8_t(movie);
        std::memcpy(&bytes[4], "free", 4);
        ok = ::pwrite(fd, bytes.data(), bytes.size(), end) == ssize_t(bytes.size()) &&
             ::fsync(fd) == 0 && ::pwrite(fd, "moov", 4, end + 4) == 4 && ::fsync(fd) == 0;
    }
    *check = movie;
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s read|title|picture|optimize FILE [ARG]\n", argv[0]);
        return 2;
    }
    std::string op = argv[1];
    std::u16string path = Wide(argv[2]);
    std::vector<uint8_t> image;
    std::u16string work;
    if (op == "picture") {
        if (argc < 4) return 2;
        image = Slurp(argv[3]);
        if (image.empty()) return 2;
    }
    if (op == "optimize") {
        if (argc < 4) return 2;
        work = Wide(argv[3]);
    }
    if ((op == "title" || op == "batch") && argc < 4) return 2;

    if (op == "readmany") {
        int runs = argc > 3 ? std::atoi(argv[3]) : 50;
        return measure::SteadyState("velmor", "readmany", argv[2], runs,
                                    [&](unsigned long long* c) {
                                        uint64_t one = 0;
                                        bool ok = ReadAll(path, &one);
                                        *c = one;
                                        return ok;
                                    });
    }

    uint64_t check = 0;
    IoCounters before = ReadIo();
    double start = Now();
    bool ok;
    if (op == "read") {
        ok = ReadAll(path, &check);
    } else if (op == "title") {
        ok = SaveText(path, 13, argv[3], &check);
    } else if (op == "picture") {
        ok = AddPicture(path, image, &check);
    } else if (op == "optimize") {
        ok = OptimizeM4A(path.c_str(), work.c_str());
    } else if (op == "floor") {
        ok = Floor(argv[2], &check);
    } else if (op == "batch") {
        ok = Batch(argv[2], argv[3], argc > 4 ? unsigned(std::atoi(argv[4])) : 1u, &check);
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    return measure::Report("velmor", op.c_str(), argv[2], ok, start, before,
                           static_cast<unsigned long long>(check));
}
