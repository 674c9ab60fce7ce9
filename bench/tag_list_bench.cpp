// Large item lists: files whose item list holds 250,000, 500,000 and
// 1,000,000 one-letter comment items (about 25 MB for the largest), and one
// whose covr holds 100,000 pictures. Each is opened for reading with every
// picture fetched, read item by item through the tags layer's walk (every
// item's value, one item made at a time) and through the child list (every
// item made and kept), saved with a new title, and optimized. Beside the
// time, "peak_MB" is the process's peak resident size after the benchmark
// (getrusage; a peak, so it also covers every benchmark that ran before in
// the same process: run one filter at a time for its own figure), and
// "file_MB" the file's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "bench_files.h"
#include "file/file.h"
#include "tags/tag_support.h"
#include "velmor.h"

namespace {

using velmor_bench::Bytes;
using velmor_bench::Put32;
using velmor_bench::PutAtom;
using velmor_bench::PutText;
using velmor_bench::PutZeros;

// The files: three lists of items, then the covr of many pictures.
const uint32_t kItemCounts[] = {250000, 500000, 1000000};
const int kPictureFile = 3;
const uint32_t kPictures = 100000;

// ftyp, mdat of 64 one-byte samples, and a moov that ends the file with a
// udta.meta.ilst around `ilst` (the item list's payload).
Bytes FileWithItemList(const Bytes& ilst) {
    Bytes b;
    PutAtom(b, "ftyp", [&] {
        PutText(b, "M4A ");
        Put32(b, 0);
        PutText(b, "M4A mp42");
    });
    uint32_t mediaStart = uint32_t(b.size() + 8);
    PutAtom(b, "mdat", [&] { PutZeros(b, 64); });
    const Bytes es = {0x03, 0x19, 0, 0, 0, 0x04, 0x11, 0x40, 0x15, 0, 0, 8, 0, 2,
                      0xEE, 0, 0, 0, 0, 0, 0x05, 2, 0x12, 0x10, 0x06, 1, 2};
    size_t moov = b.size();
    velmor_bench::PutAudioMoov(b, 44100, 64 * 1024, es, [&] {
        PutAtom(b, "stts", [&] {
            PutZeros(b, 4);
            Put32(b, 1);
            Put32(b, 64);
            Put32(b, 1024);
        });
        PutAtom(b, "stsz", [&] {
            PutZeros(b, 4);
            Put32(b, 1);
            Put32(b, 64);
        });
        PutAtom(b, "stsc", [&] {
            PutZeros(b, 4);
            Put32(b, 1);
            Put32(b, 1);
            Put32(b, 64);
            Put32(b, 1);
        });
        PutAtom(b, "stco", [&] {
            PutZeros(b, 4);
            Put32(b, 1);
            Put32(b, mediaStart);
        });
    });
    // The user data is appended to the movie atom, which ends the file.
    PutAtom(b, "udta", [&] {
        PutAtom(b, "meta", [&] {
            PutZeros(b, 4);
            PutAtom(b, "hdlr", [&] {
                PutZeros(b, 8);
                PutText(b, "mdirappl");
                PutZeros(b, 9);
            });
            PutAtom(b, "ilst", [&] { b.insert(b.end(), ilst.begin(), ilst.end()); });
        });
    });
    uint32_t size = uint32_t(b.size() - moov);
    for (int i = 0; i < 4; ++i) b[moov + i] = uint8_t(size >> (24 - 8 * i));
    return b;
}

void PutData(Bytes& b, uint32_t indicator, const uint8_t* value, size_t length) {
    PutAtom(b, "data", [&] {
        Put32(b, indicator);
        Put32(b, 0);
        b.insert(b.end(), value, value + length);
    });
}

// `count` comment items of one letter each (25 bytes an item).
Bytes ManyItems(uint32_t count) {
    static const uint8_t kLetter[] = {'x'};
    Bytes ilst;
    ilst.reserve(size_t(count) * 25);
    for (uint32_t i = 0; i < count; ++i)
        PutAtom(ilst, "\xA9" "cmt", [&] { PutData(ilst, 1, kLetter, 1); });
    return FileWithItemList(ilst);
}

// One covr item of `kPictures` JPEG pictures of four bytes each.
Bytes ManyPictures() {
    static const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    Bytes ilst;
    ilst.reserve(size_t(kPictures) * 20 + 8);
    PutAtom(ilst, "covr", [&] {
        for (uint32_t i = 0; i < kPictures; ++i) PutData(ilst, 13, kJpeg, sizeof(kJpeg));
    });
    return FileWithItemList(ilst);
}

bool WriteFile(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

bool CopyFile(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    static char buffer[1 << 16];
    bool ok = true;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0)
        ok = ok && std::fwrite(buffer, 1, n, out) == n;
    std::fclose(in);
    return std::fclose(out) == 0 && ok;
}

struct Source {
    std::string dir, path, work, why;
    double mb = 0;
    ~Source() {
        for (const std::string* p : {&path, &work})
            if (!p->empty()) std::remove(p->c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

// The file of one kind (an index of kItemCounts, or kPictureFile), made
// once, in its own temporary folder.
const Source& TheFile(int kind) {
    static Source files[kPictureFile + 1];
    static bool made[kPictureFile + 1] = {false, false, false, false};
    bool pictures = kind == kPictureFile;
    Source& f = files[kind];
    if (made[kind]) return f;
    made[kind] = true;
    f.dir = velmor_bench::MakeTempFolder("velmor-tag-list-");
    if (f.dir.empty()) {
        f.why = "no temporary folder";
        return f;
    }
    f.path = f.dir + (pictures ? "/pictures.m4a" : "/items.m4a");
    f.work = f.dir + "/work.m4a";
    Bytes b = pictures ? ManyPictures() : ManyItems(kItemCounts[kind]);
    f.mb = double(b.size()) / 1e6;
    if (!WriteFile(f.path, b)) f.why = "the file could not be written";
    return f;
}

std::u16string Wide(const std::string& path) { return std::u16string(path.begin(), path.end()); }

double PeakMB() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void Report(benchmark::State& state, const Source& f) {
    state.counters["file_MB"] = f.mb;
    state.counters["peak_MB"] = PeakMB();
}

// Opens the file of `kind` for reading in every run, hands the handle to
// `use`, and closes it.
template <typename Use>
void ReadRuns(benchmark::State& state, int kind, Use use) {
    const Source& f = TheFile(kind);
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    std::u16string wide = Wide(f.path);
    for (auto _ : state) {
        velmor_info_t info;
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
        if (!ReadM4A(&info)) {
            state.SkipWithError("ReadM4A failed");
            return;
        }
        use(info.handle);
        CloseM4A(info.handle);
    }
    Report(state, f);
}

// Opens for reading, fetches every picture, closes.
void BM_Read(benchmark::State& state, int kind) {
    ReadRuns(state, kind, [&](void* handle) {
        uint16_t count = 0;
        GetCoverArtCount(handle, &count);
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < count; ++i) {
            custom_meta_t m;
            std::memset(&m, 0, sizeof(m));
            m.itemName = "cover";
            m.index = uint16_t(i);
            if (GetCustom(handle, &m) && m.lengthRef) bytes += *m.lengthRef;
        }
        benchmark::DoNotOptimize(bytes);
    });
}

// Opens for reading and reads the value of every item of the list, through
// the tags layer's walk (`keep` false: each item made for its visit alone)
// or through the child list (`keep` true: every item made and kept, as a
// caller that asks for each child by index has them).
void BM_ReadEveryItem(benchmark::State& state, int kind, bool keep) {
    ReadRuns(state, kind, [&](void* handle) {
        velmor::M4AFile* file = static_cast<velmor::M4AFile*>(handle);
        velmor::M4AAtom* list = file->FindAtom("moov.udta.meta.ilst");
        uint64_t bytes = 0, items = 0;
        auto read = [&](velmor::M4AAtom* item) {
            velmor::M4AAtom* data = item->LocateChildAtom("data");
            velmor::M4AProperty* value = data ? data->FindPropertyByName("metadata") : nullptr;
            if (value && value->GetType() == velmor::kBytes)
                bytes += static_cast<velmor::M4ABytesProperty*>(value)->GetValueSize(0);
            ++items;
        };
        if (!list) {
            state.SkipWithError("no item list");
        } else if (keep) {
            for (uint32_t i = 0; i < list->ChildCount(); ++i) read(list->Child(i));
        } else {
            velmor::tags::VisitItems(*file, list, read);
        }
        benchmark::DoNotOptimize(bytes);
        state.counters["items"] = double(items);
    });
}

// Saves a new title into a fresh copy (the copy is not timed).
void BM_SaveTitle(benchmark::State& state, int kind) {
    const Source& f = TheFile(kind);
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    std::u16string wide = Wide(f.work);
    for (auto _ : state) {
        state.PauseTiming();
        bool copied = CopyFile(f.path, f.work);
        state.ResumeTiming();
        if (!copied) {
            state.SkipWithError("the copy failed");
            return;
        }
        velmor_info_t info;
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
        if (!WriteM4A(&info)) {
            state.SkipWithError("WriteM4A failed");
            return;
        }
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = info.handle;
        m.type = 13;
        m.text = const_cast<char*>("A new title");
        bool set = SetPredefinedMeta(&m);
        if (!CloseM4A(info.handle) || !set) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    Report(state, f);
}

// Optimizes a fresh copy (the copy is not timed).
void BM_Optimize(benchmark::State& state, int kind) {
    const Source& f = TheFile(kind);
    if (!f.why.empty()) {
        state.SkipWithError(f.why.c_str());
        return;
    }
    std::u16string wide = Wide(f.work);
    for (auto _ : state) {
        state.PauseTiming();
        bool copied = CopyFile(f.path, f.work);
        state.ResumeTiming();
        if (!copied) {
            state.SkipWithError("the copy failed");
            return;
        }
        if (!OptimizeM4A(reinterpret_cast<const velmor_char_t*>(wide.c_str()), nullptr)) {
            state.SkipWithError("OptimizeM4A failed");
            return;
        }
    }
    Report(state, f);
}

}  // namespace

#define VELMOR_ITEM_BENCHMARKS(name, kind)                                                   \
    BENCHMARK_CAPTURE(BM_Read, name, kind)->Unit(benchmark::kMillisecond)->UseRealTime();       \
    BENCHMARK_CAPTURE(BM_ReadEveryItem, name##_walk, kind, false)                               \
        ->Unit(benchmark::kMillisecond)                                                         \
        ->UseRealTime();                                                                        \
    BENCHMARK_CAPTURE(BM_ReadEveryItem, name##_kept, kind, true)                                \
        ->Unit(benchmark::kMillisecond)                                                         \
        ->UseRealTime();                                                                        \
    BENCHMARK_CAPTURE(BM_SaveTitle, name, kind)->Unit(benchmark::kMillisecond)->UseRealTime();  \
    BENCHMARK_CAPTURE(BM_Optimize, name, kind)->Unit(benchmark::kMillisecond)->UseRealTime()

VELMOR_ITEM_BENCHMARKS(items_250000, 0);
VELMOR_ITEM_BENCHMARKS(items_500000, 1);
VELMOR_ITEM_BENCHMARKS(items_1000000, 2);
VELMOR_ITEM_BENCHMARKS(pictures_100000, kPictureFile);
