// What velmor.h promises a host, tried as a host would: a false CloseM4A
// after a failed write keeps the handle for a retry that saves, and a host
// that reads every predefined item and writes each back leaves every file of
// the corpus byte for byte as it was. (The C hosts of tests/host try the
// other promises: refused handles, double closes, a file changed by another
// program.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/file.h"
#include "support/file_faults.h"
#include "interface/export_calls.h"
#include "support/corpus.h"
#include "support/host_library.h"
#include "support/mp4_builder.h"

namespace {

using velmor::test::AudioFile;
using velmor::test::AudioFileOptions;
using velmor::test::Bytes;
using velmor::test::ReadFile;
using velmor::test::TempDir;
using velmor::test::Utf16;
using velmor_test::GiveBack;
using velmor_test::HostExports;
using velmor_test::SetTitle;

struct Opened {
    std::u16string wide;
    velmor_info_t info;
    bool ok = false;
};

void Open(const HostExports& e, const std::string& path, bool forSaving, Opened* o) {
    o->wide = Utf16(path);
    std::memset(&o->info, 0, sizeof o->info);
    o->info.path = reinterpret_cast<const velmor_char_t*>(o->wide.c_str());
    o->ok = forSaving ? e.WriteM4A(&o->info) : e.ReadM4A(&o->info);
}

// The title through the handle; "<none>" when the get fails.
std::string TitleOf(const HostExports& e, void* handle) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof m);
    m.handle = handle;
    m.type = 13;
    if (!e.GetPredefinedMeta(&m) || !m.text) return "<none>";
    std::string title(m.text, m.length);
    GiveBack(m.text);
    return title;
}

class HostContract : public ::testing::Test {
protected:
    void TearDown() override { velmor::platform::FailWritesAfter(-1); }
    TempDir dir;
};

// A write that fails part way (disk full, device gone) at each of several
// points of the save, with the movie atom first or last: CloseM4A says
// false, the handle stays live (its tags still read and take changes), and
// the next CloseM4A, with the disk writable again, saves everything. The
// handle is then released: one more close, or any other use, is refused.
TEST_F(HostContract, ARetryAfterAFailedWriteSavesAndReleasesTheHandle) {
    const HostExports& e = velmor_test::LinkedExports();
    AudioFileOptions last;
    last.moovFirst = false;
    struct Layout {
        const char* name;
        Bytes bytes;
    } layouts[] = {{"movie first", AudioFile()}, {"movie last", AudioFile(last)}};
    for (const Layout& layout : layouts) {
        for (long long failAfter : {0LL, 8LL, 40LL, 300LL}) {
            SCOPED_TRACE(std::string(layout.name) + ", writes fail after " +
                         std::to_string(failAfter) + " bytes");
            std::string path = dir.Write("retry.m4a", layout.bytes);
            Opened o;
            Open(e, path, true, &o);
            ASSERT_TRUE(o.ok) << "status " << o.info.channels;
            ASSERT_TRUE(SetTitle(e, o.info.handle, "a title that makes the movie atom grow"));
            velmor::platform::FailWritesAfter(failAfter);
            bool closed = e.CloseM4A(o.info.handle);
            velmor::platform::FailWritesAfter(-1);
            if (closed) {
                // The save wrote fewer bytes than the failure point.
                EXPECT_FALSE(e.CloseM4A(o.info.handle));
                continue;
            }
            uint16_t count = 7;
            EXPECT_TRUE(e.GetCoverArtCount(o.info.handle, &count)) << "the handle is live";
            EXPECT_EQ(TitleOf(e, o.info.handle), "a title that makes the movie atom grow");
            ASSERT_TRUE(SetTitle(e, o.info.handle, "set after the failure"));
            ASSERT_TRUE(e.CloseM4A(o.info.handle));
            EXPECT_FALSE(e.CloseM4A(o.info.handle));
            EXPECT_FALSE(e.GetCoverArtCount(o.info.handle, &count));
            EXPECT_EQ(TitleOf(e, o.info.handle), "<none>");

            Opened r;
            Open(e, path, false, &r);
            ASSERT_TRUE(r.ok) << "status " << r.info.channels;
            EXPECT_EQ(TitleOf(e, r.info.handle), "set after the failure");
            EXPECT_TRUE(e.CloseM4A(r.info.handle));
        }
    }
}

// ------------------------------------------------------------ write back

// Reads every predefined item (codes 0 to 50) of the handle and writes each
// back as a host does with what it read: numbers with their totals, the
// genre as its text or its number, a text only where the get found one.
// Returns the codes whose set failed.
std::string WriteBackEveryItem(const HostExports& e, void* handle) {
    std::string failed;
    for (unsigned code = 0; code <= 50; ++code) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof m);
        m.handle = handle;
        m.type = static_cast<uint8_t>(code);
        bool got = e.GetPredefinedMeta(&m);
        char* copy = m.text;
        predefined_meta_t s;
        std::memset(&s, 0, sizeof s);
        s.handle = handle;
        s.type = m.type;
        if (code <= 11) {
            s.value = m.value;
            s.total = m.total;
        } else if (code == 12) {
            s.text = m.text;
            if (!m.text) s.value = static_cast<uint16_t>(m.length);
        } else {
            s.text = m.text;
        }
        if (got && (code <= 12 || m.text) && !e.SetPredefinedMeta(&s))
            failed += " " + std::to_string(code);
        GiveBack(copy);
    }
    return failed;
}

TEST(HostRoundTrip, WritingBackEveryItemReadLeavesEachCorpusFileByteIdentical) {
    const HostExports* e = velmor_test::HostLibrary();
    ASSERT_NE(e, nullptr);
    std::vector<std::string> files = velmor::test::CorpusFiles();
    ASSERT_FALSE(files.empty());
    TempDir dir;
    size_t saved = 0;
    std::string refused;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Bytes original = ReadFile(velmor::test::CorpusDir() + "/" + file);
        ASSERT_FALSE(original.empty());
        std::string path = dir.Write("roundtrip.m4a", original);
        Opened o;
        Open(*e, path, true, &o);
        if (!o.ok) {
            // Files the library does not open for saving, with the status.
            refused += " " + file + " (" + std::to_string(o.info.channels) + ")";
            EXPECT_TRUE(ReadFile(path) == original);
            continue;
        }
        std::string failed = WriteBackEveryItem(*e, o.info.handle);
        EXPECT_EQ(failed, "") << "sets that failed";
        ASSERT_TRUE(e->CloseM4A(o.info.handle));
        Bytes after = ReadFile(path);
        EXPECT_TRUE(after == original) << "the file changed: " << original.size() << " bytes, now "
                                       << after.size();
        ++saved;
    }
    std::printf("%zu of %zu corpus files written back; not opened for saving:%s\n", saved,
                files.size(), refused.c_str());
    EXPECT_GT(saved, 0u);
}

}  // namespace
