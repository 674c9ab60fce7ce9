// A table of 1,000,000 and 2,000,000 rows of one 32-bit column after its
// 32-bit count (the shape of an stsz sample-size table), written through a
// file and read back through the buffered stream and the byte I/O the atoms
// use; twice the rows should take at most 2.2 times as long. The deferred
// rows show what a sample table costs when its reading leaves the rows for
// their first use: the read alone, the read and the first use, and the read
// keeping a copy of the bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "io/byte_io.h"
#include "foundation/error.h"
#include "io/file.h"
#include "properties/table.h"

namespace {

using namespace velmor;


std::u16string BenchPath() {
    std::string narrow = "/tmp/velmor-table-bench-" + std::to_string(getpid()) + ".bin";
    return std::u16string(narrow.begin(), narrow.end());
}

// The count and the table, as a sample-table atom holds them.
struct SizeTable {
    M4AInteger32Property count{"sampleCount"};
    M4ATableProperty table{"entries", &count};
    M4AInteger32Property* sizes = new M4AInteger32Property("entrySize");
    explicit SizeTable(bool deferred = false) {
        table.AddColumn(sizes);
        if (deferred) table.AllowDeferredRows();
    }
};

void Fill(SizeTable& t, uint32_t rows) {
    t.table.SetRowCount(rows);
    for (uint32_t i = 0; i < rows; ++i) t.sizes->Values().elements[i] = 100 + (i % 900);
}

// One byte I/O object on a freshly opened file.
struct OpenFile {
    M4AByteIO io;
    M4AStream* stream = nullptr;
    OpenFile(const std::u16string& path, const char* how) {
        platform::File* f = platform::Open(path.c_str(), how);
        if (!f) return;
        stream = new M4AStream(f);
        io.stream = stream;
        io.mode = how[0] == 'w' ? 'w' : 'r';
        if (io.mode == 'r') stream->Size(&io.currentSize);
    }
    ~OpenFile() {
        if (stream) {
            stream->Close();
            delete stream;
        }
        io.stream = nullptr;
    }
};

bool WriteTable(const std::u16string& path, SizeTable& t) {
    OpenFile out(path, "wb");
    if (!out.stream) return false;
    try {
        t.count.Write(out.io, 0);
        t.table.Write(out.io, 0);
    } catch (M4AError* e) {
        M4AError::Release(e);
        return false;
    }
    return out.stream->Close();
}

bool ReadTable(const std::u16string& path, SizeTable& t, uint32_t rows,
               bool firstUse = false) {
    OpenFile in(path, "rb");
    if (!in.stream) return false;
    try {
        t.count.Read(in.io, 0);
        t.table.Read(in.io, 0);
        if (firstUse) t.table.Decode();
    } catch (M4AError* e) {
        M4AError::Release(e);
        return false;
    }
    return t.table.GetCount() == rows;
}

void TableWriteAndRead(benchmark::State& state) {
    const uint32_t kRows = uint32_t(state.range(0));
    std::u16string path = BenchPath();
    SizeTable source;
    Fill(source, kRows);
    for (auto _ : state) {
        if (!WriteTable(path, source)) {
            state.SkipWithError("writing the table failed");
            break;
        }
        SizeTable back;
        if (!ReadTable(path, back, kRows) || back.sizes->Values().elements[kRows - 1] !=
                                          source.sizes->Values().elements[kRows - 1]) {
            state.SkipWithError("reading the table back failed");
            break;
        }
        benchmark::DoNotOptimize(back.sizes->Values().elements);
    }
    platform::Remove(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
    state.SetBytesProcessed(int64_t(state.iterations()) * (4 + int64_t(kRows) * 4) * 2);
}
BENCHMARK(TableWriteAndRead)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

void TableWrite(benchmark::State& state) {
    const uint32_t kRows = uint32_t(state.range(0));
    std::u16string path = BenchPath();
    SizeTable source;
    Fill(source, kRows);
    for (auto _ : state) {
        if (!WriteTable(path, source)) {
            state.SkipWithError("writing the table failed");
            break;
        }
    }
    platform::Remove(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK(TableWrite)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

enum ReadKind { kDecoded, kDeferred, kDeferredThenUsed };

void ReadRows(benchmark::State& state, ReadKind kind) {
    const uint32_t kRows = uint32_t(state.range(0));
    std::u16string path = BenchPath();
    SizeTable source;
    Fill(source, kRows);
    if (!WriteTable(path, source)) {
        state.SkipWithError("writing the table failed");
        return;
    }
    for (auto _ : state) {
        SizeTable back(kind != kDecoded);
        if (!ReadTable(path, back, kRows, kind == kDeferredThenUsed)) {
            state.SkipWithError("reading the table failed");
            break;
        }
        benchmark::DoNotOptimize(back.sizes->Values().elements);
    }
    platform::Remove(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void TableRead(benchmark::State& state) { ReadRows(state, kDecoded); }
BENCHMARK(TableRead)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

void TableReadDeferred(benchmark::State& state) { ReadRows(state, kDeferred); }
BENCHMARK(TableReadDeferred)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

void TableReadDeferredThenUsed(benchmark::State& state) { ReadRows(state, kDeferredThenUsed); }
BENCHMARK(TableReadDeferredThenUsed)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

}  // namespace
