// A handle from WriteM4A against other savers and other programs, through
// the exports of the loaded library: the save lock refuses a second save of
// the same file while the first handle lives, also from another process, and
// a CloseM4A whose file another program replaced, truncated, extended or
// rewrote since WriteM4A writes nothing, returns false and leaves the
// handle discarded: its stream and lock are gone, every tag export refuses
// it, and the next CloseM4A releases it (false again, nothing written).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/file.h"
#include "support/file_checks.h"
#include "support/file_faults.h"
#include "interface/frame.h"
#include "interface/export_calls.h"
#include "support/host_library.h"
#include "support/mp4_builder.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using velmor::PathChar;
using velmor::test::Atom;
using velmor::test::AudioFile;
using velmor::test::AudioFileOptions;
using velmor::test::Bytes;
using velmor::test::Cat;
using velmor::test::ReadFile;
using velmor::test::RenameOver;
using velmor::test::RewriteKeepingTime;
using velmor::test::Str;
using velmor::test::TempDir;
using velmor::test::U32;
using velmor::test::Utf16;
using velmor::test::Zeros;
using velmor_test::HostExports;
namespace platform = velmor::platform;

const HostExports* Library() { return velmor_test::HostLibrary(); }

const uint16_t kOpenFailed = 7;

// One call of WriteM4A or ReadM4A on a path, with the record kept.
struct Opening {
    std::u16string wide;
    velmor_info_t info;
    bool ok = false;
    void* handle() const { return ok ? info.handle : nullptr; }
    uint16_t status() const { return info.channels; }
};

Opening Open(const HostExports& e, const std::string& path, bool forSaving = true,
             uint32_t fileSize = 0) {
    Opening o;
    o.wide = Utf16(path);
    std::memset(&o.info, 0, sizeof o.info);
    o.info.path = reinterpret_cast<const velmor_char_t*>(o.wide.c_str());
    o.info.fileSize = fileSize;
    o.ok = forSaving ? e.WriteM4A(&o.info) : e.ReadM4A(&o.info);
    return o;
}

using velmor_test::SetTitle;

// A top-level atom of a file: where it starts and how long it is.
struct Box {
    std::string type;
    uint64_t start = 0;
    uint64_t size = 0;
};

Box FindTopLevel(const Bytes& b, const std::string& type) {
    uint64_t at = 0;
    while (at + 8 <= b.size()) {
        uint64_t size = (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) |
                        (uint64_t(b[at + 2]) << 8) | b[at + 3];
        std::string t(b.begin() + static_cast<long>(at + 4),
                      b.begin() + static_cast<long>(at + 8));
        if (size < 8 || at + size > b.size()) break;
        if (t == type) return Box{t, at, size};
        at += size;
    }
    return Box{};
}

// ------------------------------------------------------------ native changes
// What another program does to the file, through the system's own calls.

#if defined(_WIN32)
std::wstring Wide(const std::string& path) {
    std::u16string u = Utf16(path);
    return std::wstring(u.begin(), u.end());
}

HANDLE OpenNative(const std::string& path) {
    return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

bool TruncateNative(const std::string& path, uint64_t size) {
#if defined(_WIN32)
    HANDLE h = OpenNative(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
#else
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

bool AppendNative(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The size and modification time as the system reports them (seconds and
// nanoseconds, or the two halves of a FILETIME).
struct Stamp {
    uint64_t size = 0;
    int64_t time = 0;
    int64_t timePart = 0;
    bool operator==(const Stamp& o) const {
        return size == o.size && time == o.time && timePart == o.timePart;
    }
};

bool StampOf(const std::string& path, Stamp* s) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
    s->size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    s->time = data.ftLastWriteTime.dwHighDateTime;
    s->timePart = data.ftLastWriteTime.dwLowDateTime;
    return true;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    s->size = static_cast<uint64_t>(st.st_size);
    s->time = st.st_mtim.tv_sec;
    s->timePart = st.st_mtim.tv_nsec;
    return true;
#endif
}

class SaveGuard : public ::testing::Test {
protected:
    void TearDown() override { platform::FailWritesAfter(-1); }
    TempDir dir;
};

// ------------------------------------------------------------ the lock

TEST_F(SaveGuard, ASecondSaveOfTheFileIsRefusedUntilTheFirstHandleCloses) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    std::string path = dir.Write("a.m4a", AudioFile());
    Opening first = Open(*e, path);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(SetTitle(*e, first.handle(), "first"));

    Opening second = Open(*e, path);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.status(), kOpenFailed);
    EXPECT_EQ(second.info.handle, nullptr);
    // The check-only call says the same: a save would be refused.
    Opening check = Open(*e, path, true, 1);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.status(), kOpenFailed);

    // Reading takes no lock: a reader neither waits nor stops the save, and
    // closing the reader's descriptor leaves the lock alone.
    Opening reader = Open(*e, path, false);
    ASSERT_TRUE(reader.ok);
    EXPECT_TRUE(e->CloseM4A(reader.handle()));
    EXPECT_FALSE(Open(*e, path).ok);

    ASSERT_TRUE(e->CloseM4A(first.handle()));
    Opening third = Open(*e, path);
    ASSERT_TRUE(third.ok) << "status " << third.status();
    ASSERT_TRUE(SetTitle(*e, third.handle(), "third"));
    EXPECT_TRUE(e->CloseM4A(third.handle()));

    Opening after = Open(*e, path, false);
    ASSERT_TRUE(after.ok);
    EXPECT_TRUE(e->CloseM4A(after.handle()));
    // A failed WriteM4A held no lock: the check-only call succeeds now.
    Opening checkAgain = Open(*e, path, true, 1);
    EXPECT_TRUE(checkAgain.ok);
    EXPECT_EQ(checkAgain.status(), 1);
}

TEST_F(SaveGuard, ALockTakenThroughThePlatformLayerIsRespectedBothWays) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    std::string path = dir.Write("b.m4a", AudioFile());
    std::u16string wide = Utf16(path);
    const PathChar* p = reinterpret_cast<const PathChar*>(wide.c_str());

    // Another holder first: WriteM4A is refused.
    platform::File* other = platform::Open(p, "rb+");
    ASSERT_NE(other, nullptr);
    platform::SaveLock* lock = nullptr;
    ASSERT_EQ(platform::LockForSaving(other, &lock), platform::LockOutcome::kLocked);
    Opening refused = Open(*e, path);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status(), kOpenFailed);
    // The lock outlives the descriptor it was taken on.
    platform::Close(other);
    EXPECT_FALSE(Open(*e, path).ok);
    platform::Unlock(lock);

    // The save first: the other holder is refused, also after a descriptor
    // of the same file in this process was opened and closed.
    Opening save = Open(*e, path);
    ASSERT_TRUE(save.ok);
    platform::File* probe = platform::Open(p, "rb");
    ASSERT_NE(probe, nullptr);
    platform::Close(probe);
    platform::File* again = platform::Open(p, "rb+");
    ASSERT_NE(again, nullptr);
    platform::SaveLock* none = nullptr;
    EXPECT_EQ(platform::LockForSaving(again, &none), platform::LockOutcome::kHeld);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(e->CloseM4A(save.handle()));
    ASSERT_EQ(platform::LockForSaving(again, &none), platform::LockOutcome::kLocked);
    platform::Unlock(none);
    platform::Close(again);
}

#if !defined(_WIN32)
TEST_F(SaveGuard, ALockHeldByAnotherProcessIsRespectedBothWays) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    std::string path = dir.Write("c.m4a", AudioFile());

    // The child opens the file for saving and tells the parent how that
    // went; it holds its handle until the parent writes a byte back.
    int ready[2], proceed[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(proceed), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Opening o = Open(*e, path);
        char said = o.ok ? 'y' : 'n';
        if (::write(ready[1], &said, 1) != 1) ::_exit(2);
        char go = 0;
        if (::read(proceed[0], &go, 1) != 1) ::_exit(3);
        bool closed = o.ok && e->CloseM4A(o.handle());
        ::_exit(closed ? 0 : 1);
    }
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    EXPECT_EQ(said, 'y');
    Opening refused = Open(*e, path);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status(), kOpenFailed);
    char go = 'g';
    ASSERT_EQ(::write(proceed[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], proceed[0], proceed[1]}) ::close(fd);

    // The parent's save first, then a reader in this process opens and
    // closes the same file (which would drop a lock of fcntl's kind): a
    // child's WriteM4A is still refused with status 7.
    Opening save = Open(*e, path);
    ASSERT_TRUE(save.ok);
    Opening reader = Open(*e, path, false);
    ASSERT_TRUE(reader.ok);
    ASSERT_TRUE(e->CloseM4A(reader.handle()));
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Opening o = Open(*e, path);
        ::_exit(o.ok ? 100 : o.status());
    }
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kOpenFailed);
    EXPECT_TRUE(e->CloseM4A(save.handle()));
}
#endif

TEST_F(SaveGuard, TheLockOutlivesAFailedCloseAndGoesWithTheHandle) {
    // The write-failure hook reaches the library linked into this program,
    // so the handle comes from that library's own exports.
    std::string path = dir.Write("d.m4a", AudioFile());
    std::u16string wide = Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    ASSERT_TRUE(WriteM4A(&info));
    ASSERT_TRUE(SetTitle(velmor_test::LinkedExports(), info.handle, "after a failure"));
    platform::FailWritesAfter(10);
    EXPECT_FALSE(CloseM4A(info.handle));
    platform::FailWritesAfter(-1);
    // The handle stays open, and so does its lock.
    Opening refused = Open(*Library(), path);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status(), kOpenFailed);
    ASSERT_TRUE(CloseM4A(info.handle));
    Opening reopened = Open(*Library(), path);
    ASSERT_TRUE(reopened.ok);
    EXPECT_TRUE(Library()->CloseM4A(reopened.handle()));
}

// ------------------------------------------------------------ other programs

// Files of each layout the save treats differently: the movie atom relocated
// behind the media or rewritten in place at the end, each with or without
// free space behind the last atom, which the save writes over; and media
// that runs to the end of the file (size field 0), whose size field the
// save sets before it puts the movie atom behind it.
struct Layout {
    const char* name;
    Bytes bytes;
    bool spaceBehind;
    bool sizeFieldZero;
};

// The file with the size field of its last atom, the media, set to 0.
Bytes MediaToTheEnd() {
    Bytes b = AudioFile();
    Box mdat = FindTopLevel(b, "mdat");
    if (mdat.size != 0 && mdat.start + mdat.size == b.size())
        for (int i = 0; i < 4; ++i) b[mdat.start + i] = 0;
    return b;
}

std::vector<Layout> Layouts() {
    AudioFileOptions last;
    last.moovFirst = false;
    Bytes freeSpace = Atom("free", Zeros(200)).Serialize();
    return {
        {"movie first", AudioFile(), false, false},
        {"movie first, free space behind", Cat({AudioFile(), freeSpace}), true, false},
        {"movie last", AudioFile(last), false, false},
        {"movie last, free space behind", Cat({AudioFile(last), freeSpace}), true, false},
        {"movie first, media to the end", MediaToTheEnd(), false, true},
    };
}

struct Change {
    const char* name;
    bool keepsSizeAndTime;
    bool needsSpaceBehind;  // changes the free space behind the last atom
    bool needsSizeFieldZero;  // changes the size field the save sets
    // Changes the file at `path` as another program would; false when the
    // system refused the change.
    std::function<bool(const TempDir&, const std::string& path, const Bytes& original)> apply;
};

std::vector<Change> Changes() {
    return {
        {"replaced by another file", false, false, false,
         [](const TempDir& d, const std::string& path, const Bytes& original) {
             Bytes other = original;
             other.push_back(0);  // any other file, here one byte longer
             std::string fresh = d.Write("replacement.m4a", other);
             return RenameOver(fresh, path);
         }},
        {"truncated", false, false, false,
         [](const TempDir&, const std::string& path, const Bytes& original) {
             return TruncateNative(path, original.size() - 20);
         }},
        {"appended to", false, false, false,
         [](const TempDir&, const std::string& path, const Bytes&) {
             return AppendNative(path, Atom("free", Zeros(16)).Serialize());
         }},
        {"movie atom rewritten, size and time kept", true, false, false,
         [](const TempDir&, const std::string& path, const Bytes& original) {
             Box moov = FindTopLevel(original, "moov");
             if (moov.size == 0) return false;
             // The last four bytes of the movie atom, in its sample tables.
             return RewriteKeepingTime(path, moov.start + moov.size - 4, Str("EDIT"));
         }},
        {"free space behind rewritten, size and time kept", true, true, false,
         [](const TempDir&, const std::string& path, const Bytes& original) {
             return RewriteKeepingTime(path, original.size() - 4, Str("EDIT"));
         }},
        {"size field of the media set, size and time kept", true, false, true,
         [](const TempDir&, const std::string& path, const Bytes& original) {
             // The media atom is the one without a size: found from the end
             // of the movie atom, which comes before it.
             Box moov = FindTopLevel(original, "moov");
             if (moov.size == 0) return false;
             uint64_t media = moov.start + moov.size;
             return RewriteKeepingTime(path, media,
                                       U32(static_cast<uint32_t>(original.size() - media)));
         }},
    };
}

TEST_F(SaveGuard, AFileChangedByAnotherProgramIsNotWrittenAndTheHandleIsDiscarded) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    for (const Layout& layout : Layouts()) {
        for (const Change& change : Changes()) {
            if (change.needsSpaceBehind && !layout.spaceBehind) continue;
            if (change.needsSizeFieldZero && !layout.sizeFieldZero) continue;
            SCOPED_TRACE(std::string(layout.name) + ", " + change.name);
            std::string path = dir.Write("e.m4a", layout.bytes);
            Opening save = Open(*e, path);
            ASSERT_TRUE(save.ok) << "status " << save.status();
            ASSERT_TRUE(SetTitle(*e, save.handle(), "lost"));

            Stamp before;
            ASSERT_TRUE(StampOf(path, &before));
            if (!change.apply(dir, path, layout.bytes)) {
#if defined(_WIN32)
                // Windows refuses to replace a file that is open without
                // sharing its deletion: the file is still the one read, and
                // the save goes ahead.
                EXPECT_EQ(std::string(change.name), "replaced by another file");
                EXPECT_EQ(ReadFile(path), layout.bytes);
                EXPECT_TRUE(e->CloseM4A(save.handle()));
                continue;
#else
                FAIL() << "the change could not be made";
#endif
            }
            Bytes theirs = ReadFile(path);
            ASSERT_NE(theirs, layout.bytes);
            if (change.keepsSizeAndTime) {
                Stamp after;
                ASSERT_TRUE(StampOf(path, &after));
                ASSERT_TRUE(after == before) << "the change shows in size or time";
            }

            EXPECT_FALSE(e->CloseM4A(save.handle()));
            EXPECT_TRUE(ReadFile(path) == theirs) << "the other program's file was written";
            // Discarded: no tag export works on it any more.
            EXPECT_FALSE(SetTitle(*e, save.handle(), "refused"));
            uint16_t count = 7;
            EXPECT_FALSE(e->GetCoverArtCount(save.handle(), &count));
            EXPECT_EQ(count, 7);

            // Its lock is gone: the host opens the file again, applies its
            // change again and saves. (A cut file may not open for saving at
            // all, but not for a lock.)
            Opening again = Open(*e, path);
            if (again.ok) {
                ASSERT_TRUE(SetTitle(*e, again.handle(), "saved"));
                EXPECT_TRUE(e->CloseM4A(again.handle()));
            } else {
                EXPECT_NE(again.status(), kOpenFailed) << "still locked";
            }
            // The discarded handle is released by the next close, which
            // writes nothing and says false again; after it, the value is
            // refused without being touched.
            Bytes settled = ReadFile(path);
            EXPECT_FALSE(e->CloseM4A(save.handle()));
            EXPECT_TRUE(ReadFile(path) == settled);
            EXPECT_FALSE(e->CloseM4A(save.handle()));
        }
    }
}

TEST_F(SaveGuard, AChangeAfterAFailedSaveStopsTheNextAttempt) {
    // A write failure leaves the handle open with the file partly written;
    // the next CloseM4A accepts the library's own writes but not another
    // program's.
    AudioFileOptions last;
    last.moovFirst = false;
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed in between" : "unchanged in between");
        std::string path = dir.Write("f.m4a", AudioFile(last));
        std::u16string wide = Utf16(path);
        velmor_info_t info;
        std::memset(&info, 0, sizeof info);
        info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
        ASSERT_TRUE(WriteM4A(&info));
        ASSERT_TRUE(SetTitle(velmor_test::LinkedExports(), info.handle,
                             "a title long enough to move"));
        platform::FailWritesAfter(40);
        ASSERT_FALSE(CloseM4A(info.handle));
        platform::FailWritesAfter(-1);
        if (!changed) {
            EXPECT_TRUE(CloseM4A(info.handle));
            Bytes b = ReadFile(path);
            std::string text(b.begin(), b.end());
            EXPECT_NE(text.find("a title long enough to move"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(AppendNative(path, Atom("free", Zeros(16)).Serialize()));
        Bytes theirs = ReadFile(path);
        EXPECT_FALSE(CloseM4A(info.handle));
        EXPECT_TRUE(ReadFile(path) == theirs);
        Opening again = Open(*Library(), path, true, 1);
        EXPECT_NE(again.status(), kOpenFailed) << "the lock was not released";
        // Discarded: the next close releases the handle without writing, and
        // one more finds nothing to release.
        EXPECT_FALSE(CloseM4A(info.handle));
        EXPECT_TRUE(ReadFile(path) == theirs);
        EXPECT_FALSE(CloseM4A(info.handle));
    }
}

}  // namespace
