// What other readers see of a save that stopped: files that ffmpeg made (movie
// atom last, and first), saved with a new title and a picture while the save
// is stopped before each of its writes, syncs and size changes, and cut by
// power at each step (nothing or everything since the last sync kept). Every
// state must give mutagen the tags of the old file or of the new one, and
// ffmpeg the packets of the old file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file/file.h"
#include "interop/tool_runner.h"
#include "support/fault_harness.h"
#include "tags/custom_tags.h"
#include "tags/text_tags.h"
#include "velmor.h"

namespace velmor {
namespace {

using test::FaultHarness;
using velmor_interop::Bytes;
using velmor_interop::ToolDir;

// Saves the file at `path` with the new title and picture, and returns whether a close completed
// in the end. `arm`, when given, sets the stop on the harness before the first close. `events`,
// when given, receives the record of that first close alone; what a retry does is not in it.
bool SaveWith(const std::string& path, const std::function<void(FaultHarness&)>& arm,
              std::vector<FaultHarness::Event>* events) {
    // `info.path` points into this string's buffer, so the string has to stay in scope while
    // `info` is in use.
    std::u16string wide = velmor_interop::ToUtf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    if (!WriteM4A(&info)) return false;
    M4AFile& f = *static_cast<M4AFile*>(info.handle);
    SetTextTag(f, 13, "The saved title");
    Bytes picture(5000);
    // The bytes wrap modulo 256: index 19 gives 248, index 20 gives 261 - 256 = 5. The first two
    // are then overwritten with FF D8, the marker that starts a JPEG.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 13 + 1);
    picture[0] = 0xFF;
    picture[1] = 0xD8;
    SetCoverArt(f, 200, uint32_t(picture.size()), picture.data());
    bool closed;
    {
        // The harness exists only around the close, so opening the file and setting the tags stay
        // out of the record. `stopped` below places its harness the same way, which lets counts
        // taken from this record number its stops.
        FaultHarness h;
        h.SkipSystemSyncs(true);
        if (arm) arm(h);
        closed = CloseM4A(info.handle);
        if (events) *events = h.events();
    }
    if (!closed) {
        FaultHarness quick;  // the handle finishes the save
        quick.SkipSystemSyncs(true);
        closed = CloseM4A(info.handle);
    }
    return closed;
}

TEST(SaveStatesInterop, OtherReadersSeeTheOldOrTheNewFile) {
    if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
    if (!velmor_interop::HaveMutagen())
        GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    for (const char* flags : {"", "-movflags +faststart "}) {
        SCOPED_TRACE(*flags ? "movie first" : "movie last");
        std::string err;
        ASSERT_EQ(velmor_interop::RunShell(
                      dir,
                      std::string("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
                                  "-i sine=frequency=440:sample_rate=44100:duration=3 -c:a aac "
                                  "-b:a 64k -metadata title='The old title' ") +
                          flags + "-y a.m4a",
                      nullptr, &err),
                  0)
            << err;
        Bytes original = velmor_interop::ReadAll(dir.Native("a.m4a"));
        ASSERT_FALSE(original.empty());

        // The whole save, and its record.
        std::vector<FaultHarness::Event> record;
        // The save runs on a copy, because a.m4a has to keep the old tags and packets for the
        // comparisons at the end.
        ASSERT_TRUE(velmor_interop::WriteAll(dir.Native("new.m4a"), original));
        ASSERT_TRUE(SaveWith(dir.Native("new.m4a"), nullptr, &record));
        uint32_t writes = 0, syncs = 0, sizes = 0;
        for (const FaultHarness::Event& e : record) {
            writes += e.kind == FaultHarness::kWrite;
            syncs += e.kind == FaultHarness::kSync;
            sizes += e.kind == FaultHarness::kSetSize;
        }

        // The states: stopped saves and power cuts, each once.
        std::vector<std::string> names = {"a.m4a", "new.m4a"};
        // Starting with the old and the new file means a state equal to either is not written out
        // again. Their names hold indices 0 and 1, which the checks below rely on.
        std::set<Bytes> seen = {original, velmor_interop::ReadAll(dir.Native("new.m4a"))};
        // Writes a state to its own file unless the same bytes were seen before. The number in the
        // name is the state's index in `names`, so the first one kept is s2.m4a.
        auto keep = [&](const Bytes& state) {
            if (!seen.insert(state).second) return;
            std::string name = "s" + std::to_string(names.size()) + ".m4a";
            ASSERT_TRUE(velmor_interop::WriteAll(dir.Native(name), state));
            names.push_back(name);
        };
        // Runs the same edits on a fresh copy of the original, with one stop armed, and keeps what
        // the file holds at that moment.
        auto stopped = [&](const std::function<void(FaultHarness&)>& arm) {
            std::string path = dir.Native("stopped.m4a");
            ASSERT_TRUE(velmor_interop::WriteAll(path, original));
            std::u16string wide = velmor_interop::ToUtf16(path);
            velmor_info_t info;
            std::memset(&info, 0, sizeof(info));
            info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
            ASSERT_TRUE(WriteM4A(&info));
            M4AFile& f = *static_cast<M4AFile*>(info.handle);
            SetTextTag(f, 13, "The saved title");
            Bytes picture(5000);
            for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 13 + 1);
            picture[0] = 0xFF;
            picture[1] = 0xD8;
            SetCoverArt(f, 200, uint32_t(picture.size()), picture.data());
            bool closed;
            {
                FaultHarness h;
                h.SkipSystemSyncs(true);
                arm(h);
                closed = CloseM4A(info.handle);
            }
            // The file must be read before the retry below, which would finish the save and hide
            // the stopped state.
            keep(velmor_interop::ReadAll(path));
            // Only a failed close leaves the handle open. It is closed here before the next call
            // writes stopped.m4a again.
            if (!closed) {
                FaultHarness quick;
                quick.SkipSystemSyncs(true);
                EXPECT_TRUE(CloseM4A(info.handle));
            }
        };
        // Stops count from 1 and come before the operation: with three writes, k = 3 leaves the
        // first two done.
        for (uint32_t k = 1; k <= writes; ++k) stopped([k](FaultHarness& h) { h.StopBeforeWrite(k); });
        for (uint32_t k = 1; k <= syncs; ++k) stopped([k](FaultHarness& h) { h.StopBeforeSync(k); });
        for (uint32_t k = 1; k <= sizes; ++k) stopped([k](FaultHarness& h) { h.StopBeforeSetSize(k); });
        // `count` is how many recorded events happened before the power went. Each prefix gives
        // two states, one with none of the unsynced pages kept and one with a flag set for each of
        // them.
        for (size_t count = 1; count <= record.size(); ++count) {
            size_t pages = FaultHarness::DirtyPages(record, count).size();
            keep(FaultHarness::PowerCut(original, record, count, {}, false));
            keep(FaultHarness::PowerCut(original, record, count, std::vector<bool>(pages, true),
                                        true));
        }

        // Both readers take the whole list at once, and their results are matched to `names` by
        // index.
        std::vector<std::vector<std::string>> items = velmor_interop::MutagenItems(dir, names);
        std::vector<std::string> why;
        std::vector<std::string> packets = velmor_interop::FrameMd5All(dir, names, &why);
        ASSERT_EQ(items.size(), names.size());
        ASSERT_EQ(packets.size(), names.size());
        // Without packets from the original, a state that ffmpeg cannot read would compare equal
        // to it, empty against empty.
        ASSERT_FALSE(packets[0].empty()) << why[0];
        // If the old and new tags were equal, the either-or check below could not tell the two
        // files apart.
        EXPECT_NE(items[0], items[1]);
        for (size_t i = 2; i < names.size(); ++i) {
            SCOPED_TRACE("state " + names[i]);
            // Whole item lists are compared, so the new title beside a missing picture matches
            // neither and fails.
            EXPECT_TRUE(items[i] == items[0] || items[i] == items[1])
                << (items[i].empty() ? std::string("no items") : items[i][0]);
            EXPECT_EQ(packets[i], packets[0]) << why[i];
        }
    }
}

}  // namespace
}  // namespace velmor
