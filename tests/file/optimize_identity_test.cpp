// Optimizing replaces a file without changing what it is: a symbolic link
// stays a link and its target is optimized, a file with other hard links is
// refused, and the new file keeps the mode, owner, group and extended
// attributes. The temporary file is a hidden name beside the source; one
// left by an ended process is removed by the next optimize of that file,
// one in use is left; the folder is synced after the rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#undef FindAtom
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#endif

#include "file/file.h"
#include "file/optimize.h"
#include "foundation/error.h"
#include "io/file.h"
#include "support/file_checks.h"
#include "support/file_faults.h"
#include "support/mp4_builder.h"
#include "support/scratch.h"

namespace velmor {
namespace test {
namespace {

// Whether the movie atom comes before the media data.
bool MovieFirst(const Bytes& b) {
    if (b.size() < 8) return false;
    uint64_t first = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
    return first + 8 <= b.size() && std::string(b.begin() + first + 4, b.begin() + first + 8) == "moov";
}

std::string Narrow(const PathChar* path) {
    std::string out;
    for (const PathChar* p = path; *p; ++p) out += char(*p);  // the tests' names are ASCII
    return out;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const PathChar* P(const std::u16string& s) { return reinterpret_cast<const PathChar*>(s.c_str()); }

#if defined(_WIN32)
const char kHiddenDot[] = "";
#else
const char kHiddenDot[] = ".";
#endif

// ------------------------------------------------------------ identity

#if !defined(_WIN32)

struct stat StatOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(OptimizeIdentity, SymbolicLinksAreFollowedAndStayLinks) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("music").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("links").c_str(), 0755), 0);
    std::string target = dir.File("music/song.m4a");
    struct Case {
        const char* name;
        std::string points;  // what the link holds
    };
    const Case cases[] = {
        {"relative, into another folder", "../music/song.m4a"},
        {"absolute", target},
        {"to another link", "relative, into another folder"},
    };
    WriteFile(target, Unoptimized());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::symlink(c.points.c_str(), dir.File(std::string("links/") + c.name).c_str()), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(target, Unoptimized());
        std::string link = dir.File(std::string("links/") + c.name);
        ASSERT_TRUE(RunOptimize(link).result);
        // The link is still a link holding the same text, and the file it
        // names is the optimized one.
        struct stat st;
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        char held[512] = {};
        ASSERT_GT(::readlink(link.c_str(), held, sizeof(held) - 1), 0);
        EXPECT_EQ(std::string(held), c.points);
        EXPECT_TRUE(MovieFirst(ReadFile(target)));
        EXPECT_TRUE(S_ISREG(StatOf(target).st_mode));
        // The new file was built in the target's folder, not the link's.
        EXPECT_EQ(Listing(dir.File("music")), std::vector<std::string>{"song.m4a"});
        EXPECT_EQ(Listing(dir.File("links")).size(), 3u);
    }
    // A link to nothing: refused with the open status, nothing made.
    std::string dangling = dir.File("links/dangling");
    ASSERT_EQ(::symlink("../music/none.m4a", dangling.c_str()), 0);
    OptimizeOutcome out = RunOptimize(dangling);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, 7);
    EXPECT_EQ(Listing(dir.File("music")), std::vector<std::string>{"song.m4a"});
}

TEST(OptimizeIdentity, ModesAreKept) {
    TempDir dir;
    // Under the usual umask of 022 a new file would get 0644.
    for (mode_t mode : {0600, 0640, 0660, 0604, 0700, 0755, 02775}) {
        // Through the library's temporary, and through a path of the caller.
        for (const std::string& second : {std::string(), dir.File("building")}) {
            SCOPED_TRACE(std::to_string(mode) + " " + second);
            std::string path = dir.Write("m.m4a", Unoptimized());
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            ASSERT_TRUE(RunOptimize(path, second.empty() ? nullptr : &second).result);
            EXPECT_TRUE(MovieFirst(ReadFile(path)));
            EXPECT_EQ(StatOf(path).st_mode & 07777, mode);
            EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"m.m4a"});
        }
    }
}

TEST(OptimizeIdentity, OwnerAndGroupAreKept) {
    TempDir dir;
    std::string path = dir.Write("o.m4a", Unoptimized());
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::geteuid() == 0) {
        // As root: a file of another user and group, as root optimizes
        // files of others.
        uid = 12345;
        gid = 23456;
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    ASSERT_TRUE(RunOptimize(path).result);
    struct stat st = StatOf(path);
    EXPECT_TRUE(MovieFirst(ReadFile(path)));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    if (::geteuid() == 0) EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A process that may not give files away (not root): a file of its own
// optimizes and stays its own; a file of another user that it may write is
// refused, since the new file would be the process's.
TEST(OptimizeIdentity, AProcessThatCannotSetTheOwnerRefusesOthersFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two other users";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const uid_t user = 65534;  // the process that optimizes
    const gid_t group = 65534;
    struct Case {
        const char* name;
        uid_t owner;
        gid_t ownerGroup;
        bool optimizes;
    };
    const Case cases[] = {
        {"its own file", user, group, true},
        {"a file of another user", 12345, 23456, false},
        {"its own file in a group it is not in", user, 23456, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = Unoptimized();
        std::string path = dir.Write("shared.m4a", bytes);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.ownerGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
                ::_exit(3);
            OptimizeOutcome out = RunOptimize(path);
            ::_exit(out.result ? 0 : (out.status == 15 ? 1 : 2));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.optimizes ? 0 : 1);
        struct stat st = StatOf(path);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.ownerGroup);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        Bytes after = ReadFile(path);
        if (c.optimizes) EXPECT_TRUE(MovieFirst(after));
        if (!c.optimizes) EXPECT_EQ(after, bytes);
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"shared.m4a"});
    }
}

TEST(OptimizeIdentity, FilesWithOtherHardLinksAreRefused) {
    TempDir dir;
    Bytes bytes = Unoptimized();
    std::string path = dir.Write("a.m4a", bytes);
    std::string other = dir.File("b.m4a");
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    for (const std::string& name : {path, other}) {
        SCOPED_TRACE(name);
        OptimizeOutcome out = RunOptimize(name);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.status, 15);
    }
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_EQ(StatOf(path).st_ino, StatOf(other).st_ino);
    EXPECT_EQ(StatOf(path).st_nlink, 2u);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a.m4a", "b.m4a"}));
    // With the other name gone the file optimizes.
    ASSERT_EQ(::unlink(other.c_str()), 0);
    EXPECT_TRUE(RunOptimize(path).result);
}

#if defined(__linux__)
TEST(OptimizeIdentity, ExtendedAttributesAreKept) {
    TempDir dir;
    std::string path = dir.Write("x.m4a", Unoptimized());
    std::string big(3000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 1);
    const std::pair<std::string, std::string> attributes[] = {
        {"user.velmor.comment", "kept"},
        {"user.velmor.empty", ""},
        {"user.velmor.binary", big},
    };
    for (const auto& a : attributes) {
        if (::setxattr(path.c_str(), a.first.c_str(), a.second.data(), a.second.size(), 0) != 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP)
                GTEST_SKIP() << "the temporary folder's file system refuses user attributes";
            FAIL() << "setxattr " << a.first << ": errno " << errno;
        }
    }
    ASSERT_TRUE(RunOptimize(path).result);
    EXPECT_TRUE(MovieFirst(ReadFile(path)));
    for (const auto& a : attributes) {
        SCOPED_TRACE(a.first);
        std::string value(8192, '\0');
        ssize_t n = ::getxattr(path.c_str(), a.first.c_str(), &value[0], value.size());
        ASSERT_GE(n, 0) << "errno " << errno;
        value.resize(size_t(n));
        EXPECT_EQ(value, a.second);
    }
    char names[4096];
    ssize_t listed = ::listxattr(path.c_str(), names, sizeof(names));
    ASSERT_GE(listed, 0);
    size_t users = 0;
    for (ssize_t at = 0; at < listed; at += ssize_t(std::string(names + at).size()) + 1)
        if (std::string(names + at).compare(0, 5, "user.") == 0) ++users;
    EXPECT_EQ(users, 3u);
}
#endif

#else  // _WIN32

TEST(OptimizeIdentity, PosixIdentityTests) {
    GTEST_SKIP() << "modes, owners and extended attributes are POSIX matters; Windows keeps "
                    "the file attributes (tested below)";
}

// A symbolic link made by the system (a reparse point) is followed. Where
// links cannot be made (no privilege, or a file system without them) the
// test is skipped.
TEST(OptimizeIdentity, SymbolicLinksAreFollowedAndStayLinks) {
    TempDir dir;
    std::string target = dir.Write("song.m4a", Unoptimized());
    std::string link = dir.File("link.m4a");
    typedef BOOLEAN(WINAPI * MakeLink)(LPCSTR, LPCSTR, DWORD);
    MakeLink make = reinterpret_cast<MakeLink>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateSymbolicLinkA")));
    // 2: allowed without elevation where developer mode is on.
    if (!make || (!make(link.c_str(), target.c_str(), 2) && !make(link.c_str(), target.c_str(), 0)))
        GTEST_SKIP() << "no symbolic link could be made here";
    DWORD attributes = GetFileAttributesA(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "the link made here is not a reparse point";
    ASSERT_TRUE(RunOptimize(link).result);
    EXPECT_TRUE(MovieFirst(ReadFile(target)));
    EXPECT_NE(GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"link.m4a", "song.m4a"}));
}

TEST(OptimizeIdentity, FilesWithOtherHardLinksAreRefused) {
    TempDir dir;
    Bytes bytes = Unoptimized();
    std::string path = dir.Write("a.m4a", bytes);
    std::string other = dir.File("b.m4a");
    if (!CreateHardLinkA(other.c_str(), path.c_str(), nullptr))
        GTEST_SKIP() << "the file system makes no hard links";
    OptimizeOutcome out = RunOptimize(path);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, 15);
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_EQ(ReadFile(other), bytes);
    ASSERT_TRUE(DeleteFileA(other.c_str()));
    EXPECT_TRUE(RunOptimize(path).result);
}

TEST(OptimizeIdentity, FileAttributesAreKept) {
    TempDir dir;
    std::string path = dir.Write("h.m4a", Unoptimized());
    DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), wanted));
    if ((GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0)
        GTEST_SKIP() << "the file system keeps no hidden attribute";
    ASSERT_TRUE(RunOptimize(path).result);
    EXPECT_TRUE(MovieFirst(ReadFile(path)));
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & wanted, wanted);
}

#endif

// ------------------------------------------------------------ temporaries

TEST(OptimizeTemporaries, AreHiddenNamesBesideTheFile) {
    TempDir dir;
    std::u16string source = Utf16(dir.File("song.m4a"));
    platform::Temporary* first = platform::CreateTemporaryBeside(P(source));
    platform::Temporary* second = platform::CreateTemporaryBeside(P(source));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string a = Narrow(platform::TemporaryPath(first));
    std::string b = Narrow(platform::TemporaryPath(second));
    EXPECT_NE(a, b);
    for (const std::string& made : {a, b}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(made.substr(0, dir.path().size() + 1), dir.path() + "/");
        std::string name = BaseName(made);
        std::string prefix = std::string(kHiddenDot) + "song.m4a.velmor-";
        ASSERT_EQ(name.size(), prefix.size() + 6);
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        for (char c : name.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
        EXPECT_TRUE(ReadFile(made).empty());
#if !defined(_WIN32)
        EXPECT_EQ(StatOf(made).st_mode & 0777, 0600u) << "private until it takes the source's mode";
#endif
    }
    EXPECT_EQ(Listing(dir.path()).size(), 2u);
    platform::CloseTemporary(first, true);
    platform::CloseTemporary(second, true);
    EXPECT_TRUE(Listing(dir.path()).empty());

    // A long name is shortened; a bare name lies in the current folder.
    std::u16string longName = Utf16(dir.File(std::string(200, 'n') + ".m4a"));
    platform::Temporary* shortened = platform::CreateTemporaryBeside(P(longName));
    ASSERT_NE(shortened, nullptr);
    std::string shortPrefix = std::string(kHiddenDot) + std::string(64, 'n') + ".velmor-";
    std::string shortName = BaseName(Narrow(platform::TemporaryPath(shortened)));
    EXPECT_EQ(shortName.substr(0, shortPrefix.size()), shortPrefix);
    EXPECT_EQ(shortName.size(), shortPrefix.size() + 6);
    platform::CloseTemporary(shortened, true);
    platform::Temporary* bare = platform::CreateTemporaryBeside(P(u"bare.m4a"));
    ASSERT_NE(bare, nullptr);
    std::string local = Narrow(platform::TemporaryPath(bare));
    EXPECT_EQ(local.find_first_of("/\\"), std::string::npos);
    EXPECT_TRUE(velmor_test::NativeExists(Utf16(local)));
    platform::CloseTemporary(bare, true);
    EXPECT_FALSE(velmor_test::NativeExists(Utf16(local)));
    EXPECT_TRUE(Listing(dir.path()).empty());
}

TEST(OptimizeTemporaries, OnlyAbandonedOnesOfTheSameFileAreRemoved) {
    TempDir dir;
    std::string path = dir.Write("song.m4a", Unoptimized());
    std::u16string source = Utf16(path);
    // Abandoned: the claim ended but the file stayed (as when the process
    // ended). In use: still claimed.
    platform::Temporary* abandoned = platform::CreateTemporaryBeside(P(source));
    ASSERT_NE(abandoned, nullptr);
    std::string abandonedName = BaseName(Narrow(platform::TemporaryPath(abandoned)));
    platform::CloseTemporary(abandoned, false);
    platform::Temporary* live = platform::CreateTemporaryBeside(P(source));
    ASSERT_NE(live, nullptr);
    std::string liveName = BaseName(Narrow(platform::TemporaryPath(live)));
    // Names that only look alike, and a temporary of another file.
    std::u16string otherSource = Utf16(dir.File("other.m4a"));
    platform::Temporary* other = platform::CreateTemporaryBeside(P(otherSource));
    ASSERT_NE(other, nullptr);
    std::string otherName = BaseName(Narrow(platform::TemporaryPath(other)));
    platform::CloseTemporary(other, false);
    std::string dot = kHiddenDot;
    const std::string lookalikes[] = {dot + "song.m4a.velmor-abc", dot + "song.m4a.velmor-abcdefg",
                                      dot + "song.m4a.velmor-abc-ef", "song.m4a.velmor-optimizing"};
    for (const std::string& n : lookalikes) dir.Write(n, {1});

    std::vector<std::string> kept = {liveName, otherName, "song.m4a"};
    for (const std::string& n : lookalikes) kept.push_back(n);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> all = kept;
    all.push_back(abandonedName);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(Listing(dir.path()), all);

    // The next optimize of the file removes the abandoned one only.
    ASSERT_TRUE(RunOptimize(path).result);
    EXPECT_EQ(Listing(dir.path()), kept);
    EXPECT_TRUE(MovieFirst(ReadFile(path)));
    // Once its claim ends, the one that was in use goes too.
    platform::CloseTemporary(live, false);
    EXPECT_EQ(platform::RemoveStaleTemporaries(P(source)), 1u);
    kept.erase(std::find(kept.begin(), kept.end(), liveName));
    EXPECT_EQ(Listing(dir.path()), kept);
}

#if !defined(_WIN32)
// The claim of a temporary ends with its process: one made by a process
// that has ended is removed, one of a running process stays until it ends.
TEST(OptimizeTemporaries, TheClaimEndsWithTheProcess) {
    TempDir dir;
    std::string path = dir.Write("song.m4a", Unoptimized());
    std::u16string source = Utf16(path);
    auto spawn = [&](bool stay) -> pid_t {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            bool made = platform::CreateTemporaryBeside(P(source)) != nullptr;
            char c = made ? 1 : 0;
            if (::write(ready[1], &c, 1) != 1) ::_exit(2);
            if (stay) ::pause();
            ::_exit(0);  // without closing or removing anything
        }
        ::close(ready[1]);
        char c = 0;
        bool ok = ::read(ready[0], &c, 1) == 1 && c == 1;
        ::close(ready[0]);
        return ok ? child : -1;
    };
    pid_t ended = spawn(false);
    ASSERT_GT(ended, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    pid_t running = spawn(true);
    ASSERT_GT(running, 0);
    ASSERT_EQ(Listing(dir.path()).size(), 3u);

    EXPECT_EQ(platform::RemoveStaleTemporaries(P(source)), 1u);
    EXPECT_EQ(Listing(dir.path()).size(), 2u);
    ::kill(running, SIGKILL);
    ASSERT_EQ(::waitpid(running, &status, 0), running);
    EXPECT_EQ(platform::RemoveStaleTemporaries(P(source)), 1u);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"song.m4a"});
}
#endif

// ------------------------------------------------------------ durability

TEST(OptimizeDurability, TheFolderIsSyncedAfterTheRename) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows the rename itself is written through; there is no folder sync";
#else
    TempDir dir;
    std::string path = dir.Write("d.m4a", Unoptimized());
    uint64_t before = platform::FolderSyncCount();
    ASSERT_TRUE(RunOptimize(path).result);
    EXPECT_EQ(platform::FolderSyncCount(), before + 1);
    // A refusal renames nothing and syncs nothing.
    std::string bad = dir.Write("bad.m4a", Cat({Str("junk"), Zeros(20)}));
    EXPECT_FALSE(RunOptimize(bad).result);
    EXPECT_EQ(platform::FolderSyncCount(), before + 1);
    // The folder of a bare name is the current one.
    std::u16string bare = u"no-such-file-here.m4a";
    uint64_t at = platform::FolderSyncCount();
    EXPECT_TRUE(platform::SyncFolderOf(P(bare)));
    EXPECT_EQ(platform::FolderSyncCount(), at + 1);
#endif
}

}  // namespace
}  // namespace test
}  // namespace velmor
