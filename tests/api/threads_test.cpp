// Separate velmor::File objects on separate files, from separate threads at
// once: each thread reads, sets items, saves, reopens and optimizes its own
// copy of the sample, round after round. Run under ThreadSanitizer (the
// VELMOR_TSAN build) it finds any state the library shares across a process;
// in every build it finds a thread's changes in another's file or lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/mp4_builder.h"
#include "velmor/velmor.hpp"

namespace {

using velmor::test::Bytes;
using velmor::test::TempDir;

const unsigned kThreads = 8;
const unsigned kRounds = 6;

// What one thread saw going wrong, for the main thread to report.
struct Outcome {
    std::string failure;
};

std::string TitleOf(unsigned thread, unsigned round) {
    return "Thread " + std::to_string(thread) + " round " + std::to_string(round);
}

// One thread's work on its own file. Failures are recorded, not asserted:
// gtest's assertions belong to the main thread.
void Work(const std::string& path, unsigned thread, Outcome* out) {
    try {
        {
            velmor::File f(path);
            if (f.Items().empty() || f.GetSummary().sampleRate == 0) {
                out->failure = "the copy reads without items or stream";
                return;
            }
        }
        for (unsigned round = 0; round < kRounds; ++round) {
            std::string title = TitleOf(thread, round);
            std::string album = "Album of thread " + std::to_string(thread);
            {
                velmor::File f(path, velmor::File::Mode::Save);
                f.SetText("\xA9nam", title);
                f.SetText("\xA9" "alb", album);
                if (round % 2) f.RemoveItem("\xA9" "cmt");
                velmor::SaveReport report = f.Save();
                if (!report.written) {
                    out->failure = "round " + std::to_string(round) + " was not written";
                    return;
                }
            }
            if (round % 3 == 2) velmor::Optimize(path);
            velmor::File again(path);
            velmor::Item item;
            if (!again.FindItem("\xA9nam", &item) || item.Text() != title) {
                out->failure = "round " + std::to_string(round) + " reads the title '" +
                               item.Text() + "', not '" + title + "'";
                return;
            }
            if (!again.FindItem("\xA9" "alb", &item) || item.Text() != album) {
                out->failure = "round " + std::to_string(round) + " lost the album";
                return;
            }
        }
    } catch (const velmor::Error& e) {
        out->failure = std::string("threw: ") + e.what();
    } catch (const std::exception& e) {
        out->failure = std::string("threw: ") + e.what();
    }
}

TEST(FileThreads, EightThreadsOnEightFilesKeepTheirOwnChanges) {
    TempDir dir;
    Bytes sample = velmor::test::ReadFile(std::string(VELMOR_FIXTURES_DIR) + "/sample.m4a");
    ASSERT_FALSE(sample.empty());
    std::vector<std::string> paths;
    for (unsigned t = 0; t < kThreads; ++t)
        paths.push_back(dir.Write("thread-" + std::to_string(t) + ".m4a", sample));

    std::vector<Outcome> outcomes(kThreads);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // All start together, so that their calls overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            Work(paths[t], t, &outcomes[t]);
        });
    }
    for (std::thread& th : threads) th.join();

    for (unsigned t = 0; t < kThreads; ++t) {
        EXPECT_EQ(outcomes[t].failure, "") << "thread " << t;
        // Each file holds its own thread's last title, and no other's.
        velmor::File f(paths[t]);
        velmor::Item item;
        ASSERT_TRUE(f.FindItem("\xA9nam", &item)) << "thread " << t;
        EXPECT_EQ(item.Text(), TitleOf(t, kRounds - 1));
        EXPECT_FALSE(f.FindItem("\xA9" "cmt", &item)) << "thread " << t;
    }
}

}  // namespace
