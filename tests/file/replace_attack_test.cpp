// Saving and optimizing against other programs: an optimize takes the save
// lock, and before its rename checks that the path still names the file it
// read; a save checks the same after its last write; the temporary is
// written only through the descriptor it was created with, so a link put in
// its place is never written through or renamed over the file; stale
// temporaries are removed only when they are velmor's own and belong to the
// file's owner; a save that compares its free space stops when another
// program wrote there; and a failed attempt's bytes past the end are given
// back at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "io/file.h"
#include "support/file_faults.h"
#include "support/fault_harness.h"
#include "support/file_checks.h"
#include "support/mp4_builder.h"
#include "velmor.h"
#include "velmor/file.h"

namespace velmor {
namespace test {
namespace {

const uint16_t kOpenFailed = 7;

// Runs `action` at every identity check (the stop point before an
// optimize's rename and after a save's last write); lets everything else
// through.
class AtIdentityCheck : public platform::FaultObserver {
public:
    // `at`: the check (from 1) at which the action runs.
    explicit AtIdentityCheck(std::function<void()> action, int at = 1)
        : action_(std::move(action)), at_(at) {
        platform::SetFaultObserver(this);
    }
    ~AtIdentityCheck() override { platform::SetFaultObserver(nullptr); }
    size_t OnWrite(platform::File*, uint64_t, const void*, size_t n) override {
        if (onWrite) onWrite();
        onWrite = nullptr;
        return n;
    }
    bool OnSync(platform::File*, bool*) override { return true; }
    bool OnRename() override { return true; }
    bool OnSetSize(platform::File*, uint64_t) override { return true; }
    bool OnIdentityCheck() override {
        ++checks;
        if (checks == at_ && action_) action_();
        return true;
    }
    int checks = 0;
    std::function<void()> onWrite;  // once, at the first write

private:
    std::function<void()> action_;
    int at_;
};

// The handle of a save, with its title set.
struct Saving {
    std::u16string wide;
    velmor_info_t info;
    bool ok = false;
};

// The same save through the C++ interface, which the tool uses: a File
// opened for saving with its title set.
std::unique_ptr<velmor::File> FileForSaving(const std::string& path, const char* title) {
    std::unique_ptr<velmor::File> f(new velmor::File(path, velmor::File::Mode::Save));
    velmor::Predefined t;
    t.text = title;
    EXPECT_TRUE(f->SetPredefined(13, t));
    return f;
}

// The status of an optimize through the C++ interface: Ok when it is done,
// also Ok (with `ok` false) when writing the new file failed.
velmor::Status OptimizeStatus(const std::string& path, bool followLinks, bool* ok) {
    velmor::OptimizeOptions options;
    options.followLinks = followLinks;
    *ok = false;
    try {
        velmor::Optimize(path, options);
        *ok = true;
    } catch (const velmor::WriteError&) {
    } catch (const velmor::Error& e) {
        return e.code();
    }
    return velmor::Status::Ok;
}

bool OpenForSaving(const std::string& path, const char* title, Saving* s) {
    s->wide = Utf16(path);
    std::memset(&s->info, 0, sizeof s->info);
    s->info.path = reinterpret_cast<const velmor_char_t*>(s->wide.c_str());
    s->ok = WriteM4A(&s->info);
    if (!s->ok) return false;
    predefined_meta_t m;
    std::memset(&m, 0, sizeof m);
    m.handle = s->info.handle;
    m.type = 13;
    m.text = const_cast<char*>(title);
    return SetPredefinedMeta(&m);
}

bool Contains(const Bytes& b, const std::string& text) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

// ------------------------------------------------------------ the lock

TEST(ReplaceAttacks, AnOptimizeOfAFileBeingSavedIsRefusedWithStatus7) {
    TempDir dir;
    Bytes original = Unoptimized();
    std::string path = dir.Write("a.m4a", original);
    Saving save;
    ASSERT_TRUE(OpenForSaving(path, "waiting", &save));
    OptimizeOutcome out = RunOptimize(path);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, kOpenFailed);
    EXPECT_EQ(ReadFile(path), original);
    // The waiting save goes through afterwards, and then the optimize.
    EXPECT_TRUE(CloseM4A(save.info.handle));
    EXPECT_TRUE(Contains(ReadFile(path), "waiting"));
    EXPECT_TRUE(RunOptimize(path).result);
    EXPECT_TRUE(Contains(ReadFile(path), "waiting"));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"a.m4a"});
}

// The tool's save keeps its lock through the optimize after it: a save that
// comes while the optimize copies the file is refused, not lost by the
// rename.
TEST(ReplaceAttacks, TheToolsOptimizeAfterASaveHoldsTheSavesLock) {
    TempDir dir;
    std::string path = dir.Write("s.m4a", AudioFile());
    std::string title(5000, 'g');
    std::unique_ptr<velmor::File> save = FileForSaving(path, title.c_str());
    velmor::SaveReport report;
    Saving other;
    bool otherOpened = true;
    {
        // Check 1 follows the save's last write, check 2 precedes the
        // optimize's rename.
        AtIdentityCheck hook([&] { otherOpened = OpenForSaving(path, "lost?", &other); }, 2);
        report = save->Save();
        EXPECT_EQ(hook.checks, 2);
    }
    EXPECT_TRUE(report.written);
    EXPECT_FALSE(report.movieAfterMedia);
    EXPECT_TRUE(report.optimized) << "status " << unsigned(report.optimizeStatus);
    EXPECT_FALSE(otherOpened);
    EXPECT_EQ(other.info.channels, kOpenFailed);
    Bytes after = ReadFile(path);
    EXPECT_TRUE(Contains(after, title));
    // Fast start again, and the lock went with the handle.
    EXPECT_TRUE(OpenForSaving(path, "next", &other));
    EXPECT_TRUE(CloseM4A(other.info.handle));
}

// ------------------------------------------------------------ identity

TEST(ReplaceAttacks, AFileReplacedBeforeTheOptimizesRenameStays) {
    TempDir dir;
    std::string path = dir.Write("b.m4a", Unoptimized());
    Bytes theirs = Cat({Unoptimized(), Str("theirs")});
    std::string other = dir.Write("other", theirs);
    OptimizeOutcome out;
    {
        bool replaced = false;
        AtIdentityCheck hook([&] { replaced = RenameOver(other, path); });
        out = RunOptimize(path);
        EXPECT_EQ(hook.checks, 1);
#if defined(_WIN32)
        // Windows refuses to replace a file that velmor holds open (its
        // lock): the attack cannot happen there.
        EXPECT_FALSE(replaced);
        EXPECT_TRUE(out.result);
        return;
#else
        ASSERT_TRUE(replaced);
#endif
    }
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, kOpenFailed);
    EXPECT_TRUE(out.sourceChanged);
    EXPECT_EQ(ReadFile(path), theirs);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"b.m4a"});
}

// The fault harness's stop point at the identity check before the rename:
// nothing is renamed, the source stays and no temporary is left.
TEST(ReplaceAttacks, AFailedIdentityCheckBeforeTheRenameLeavesTheSource) {
    TempDir dir;
    Bytes original = Unoptimized();
    std::string path = dir.Write("i.m4a", original);
    OptimizeOutcome out;
    {
        FaultHarness h;
        h.FailIdentityCheck(1);
        out = RunOptimize(path);
        EXPECT_EQ(h.identityChecks(), 1u);
    }
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, kOpenFailed);
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"i.m4a"});
}

TEST(ReplaceAttacks, AFileReplacedDuringASaveIsReportedAndLeftAlone) {
    TempDir dir;
    std::string path = dir.Write("c.m4a", AudioFile());
    Bytes theirs = Cat({AudioFile(), Str("theirs")});
    std::string other = dir.Write("other", theirs);
    Saving save;
    ASSERT_TRUE(OpenForSaving(path, "mine", &save));
    bool closed = true;
    {
        // After the save's last write, another program renames its file
        // over the path: the change went into the file that is gone.
        bool replaced = false;
        AtIdentityCheck hook([&] { replaced = RenameOver(other, path); });
        closed = CloseM4A(save.info.handle);
        EXPECT_EQ(hook.checks, 1);
#if defined(_WIN32)
        // Windows refuses to replace a file that velmor holds open.
        EXPECT_FALSE(replaced);
        EXPECT_TRUE(closed);
        return;
#else
        ASSERT_TRUE(replaced);
#endif
    }
    EXPECT_FALSE(closed);
    EXPECT_EQ(ReadFile(path), theirs);
}

#if !defined(_WIN32)
// Runs an action just before the Nth operation of the platform layer that
// a save or an optimize makes (writes, syncs, size changes, renames and
// identity checks counted together), and counts the identity checks made
// before it.
class AtOperation : public platform::FaultObserver {
public:
    AtOperation(int n, std::function<void()> action) : n_(n), action_(std::move(action)) {
        platform::SetFaultObserver(this);
    }
    ~AtOperation() override { platform::SetFaultObserver(nullptr); }
    size_t OnWrite(platform::File*, uint64_t, const void*, size_t n) override {
        Tick();
        return n;
    }
    bool OnSync(platform::File*, bool*) override { return Tick(), true; }
    bool OnRename() override { return Tick(), true; }
    bool OnSetSize(platform::File*, uint64_t) override { return Tick(), true; }
    bool OnIdentityCheck() override {
        Tick();
        ++checks;
        return true;
    }
    int seen = 0;
    int checks = 0;
    int checksBeforeAction = -1;  // -1: the action never ran

private:
    void Tick() {
        if (++seen != n_ || !action_) return;
        checksBeforeAction = checks;
        action_();
    }
    int n_;
    std::function<void()> action_;
};

// Another program renames its own file over the path before each operation
// of a save in turn (in place, growing into the free atom, moving the movie
// atom to the end, and the tool's save with the optimize after it): its
// file stays byte for byte, nothing is left beside it, and a save reported
// as done is one whose check after its last write still found its own file.
TEST(ReplaceAttacks, AFileRenamedOverThePathAtAnyPointOfASaveStaysAsItIs) {
    struct Case {
        const char* name;
        bool moovFirst;
        size_t titleLength;
        bool optimize;
    };
    const Case cases[] = {
        {"in place", true, 5, false},
        {"into the free atom", false, 300, false},
        {"to the end", true, 6000, false},
        {"to the end, then optimized", true, 6000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFileOptions o;
        o.moovFirst = c.moovFirst;
        Bytes original = AudioFile(o);
        if (!c.moovFirst) {
            // Room behind the movie atom at the end to grow into.
            Bytes free = Cat({U32(1024), Str("free"), Zeros(1016)});
            original.insert(original.end(), free.begin(), free.end());
        }
        std::string title(c.titleLength, 'm');
        // How many operations the save makes, from one left alone.
        int operations = 0;
        {
            TempDir dir;
            std::string path = dir.Write("s.m4a", original);
            std::unique_ptr<velmor::File> save = FileForSaving(path, title.c_str());
            AtOperation count(0, nullptr);
            velmor::SaveOptions options;
            options.keepFastStart = c.optimize;
            velmor::SaveReport report = save->Save(options);
            EXPECT_TRUE(report.written);
            EXPECT_EQ(report.optimized, c.optimize);
            operations = count.seen;
        }
        ASSERT_GT(operations, 2);
        for (int n = 1; n <= operations; ++n) {
            SCOPED_TRACE("before operation " + std::to_string(n) + " of " +
                         std::to_string(operations));
            TempDir dir;
            std::string path = dir.Write("s.m4a", original);
            Bytes theirs = Cat({AudioFile(), Str("theirs")});
            std::string other = dir.Write("other", theirs);
            std::unique_ptr<velmor::File> save = FileForSaving(path, title.c_str());
            velmor::SaveOptions options;
            options.keepFastStart = c.optimize;
            velmor::SaveReport report;
            bool closed = false;
            velmor::Status failure = velmor::Status::Ok;
            int checksBefore;
            {
                AtOperation hook(n, [&] { ASSERT_TRUE(RenameOver(other, path)); });
                try {
                    report = save->Save(options);
                    closed = true;
                } catch (const velmor::Error& e) {
                    failure = e.code();
                }
                checksBefore = hook.checksBeforeAction;
            }
            ASSERT_GE(checksBefore, 0);
            if (closed) {
                EXPECT_GE(checksBefore, 1) << "reported as saved into a file no longer there";
                EXPECT_FALSE(report.optimized) << "optimized over the other program's file";
            } else {
                // The other program's file is reported, and the File is
                // closed: nothing more can be written through it.
                EXPECT_EQ(failure, velmor::Status::OpenFailed);
                EXPECT_FALSE(save->IsOpen());
            }
            EXPECT_EQ(ReadFile(path), theirs);
            EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"s.m4a"});
        }
    }
}

// ------------------------------------------------------------ links

// The temporary's name is swapped for a link to another file: at the first
// write (nothing is written through the name) and before the rename (the
// link is not renamed over the file).
TEST(ReplaceAttacks, ALinkPutInPlaceOfTheTemporaryIsNeverWrittenOrRenamed) {
    for (int when = 0; when < 2; ++when) {
        SCOPED_TRACE(when == 0 ? "at the first write" : "before the rename");
        TempDir dir;
        Bytes original = Unoptimized();
        std::string path = dir.Write("d.m4a", original);
        Bytes precious(300, 0x5A);
        std::string victim = dir.Write("victim", precious);
        auto swap = [&] {
            for (const std::string& n : Listing(dir.path())) {
                if (n.find(".velmor-") == std::string::npos) continue;
                std::string t = dir.File(n);
                ASSERT_EQ(::unlink(t.c_str()), 0);
                ASSERT_EQ(::symlink(victim.c_str(), t.c_str()), 0);
            }
        };
        OptimizeOutcome out;
        {
            AtIdentityCheck hook(when == 1 ? std::function<void()>(swap) : nullptr);
            if (when == 0) hook.onWrite = swap;
            out = RunOptimize(path);
        }
        EXPECT_EQ(ReadFile(victim), precious);
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file became a link";
        if (when == 1) {
            EXPECT_FALSE(out.result);
            EXPECT_EQ(ReadFile(path), original);
        }
    }
}

// The tool's own copy (optimize --into) is optimized without following a
// link put at its name: the file the link names stays as it is; a link is
// followed only when asked.
TEST(ReplaceAttacks, AnOptimizeThatFollowsNoLinkLeavesTheLinkedFile) {
    for (int follow = 0; follow < 2; ++follow) {
        SCOPED_TRACE(follow ? "following links" : "not following links");
        TempDir dir;
        Bytes original = Unoptimized();
        std::string elsewhere = dir.Write("elsewhere.m4a", original);
        std::string copy = dir.File("copy.m4a");
        ASSERT_EQ(::symlink(elsewhere.c_str(), copy.c_str()), 0);
        bool ok = false;
        unsigned status = unsigned(OptimizeStatus(copy, follow != 0, &ok));
        struct stat st;
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"copy.m4a", "elsewhere.m4a"}));
        if (follow) {
            EXPECT_TRUE(ok) << "status " << status;
            EXPECT_NE(ReadFile(elsewhere), original);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(status, kOpenFailed);
            EXPECT_EQ(ReadFile(elsewhere), original);
        }
    }
}

#endif

// ------------------------------------------------------------ stale temporaries

// The path of a temporary made for `source` and left as a killed process
// leaves it: its claim ended, the file still there.
std::string AbandonedTemporary(const std::u16string& source) {
    platform::Temporary* t =
        platform::CreateTemporaryBeside(reinterpret_cast<const PathChar*>(source.c_str()));
    EXPECT_NE(t, nullptr);
    if (!t) return std::string();
    std::u16string p = reinterpret_cast<const char16_t*>(platform::TemporaryPath(t));
    platform::CloseTemporary(t, false);
    std::string name;
    for (char16_t c : p) name += static_cast<char>(c);  // the tests' paths are ASCII
    return name;
}

#if !defined(_WIN32)
TEST(ReplaceAttacks, OnlyVelmorsOwnStaleTemporariesOfTheOwnerAreRemoved) {
    TempDir dir;
    std::string path = dir.Write("e.m4a", Unoptimized());
    std::u16string source = Utf16(path);
    auto abandoned = [&] { return AbandonedTemporary(source); };
    // Its check letter changed: a name velmor would not have made.
    std::string made = abandoned();
    std::string forged = made;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    ASSERT_EQ(std::rename(made.c_str(), forged.c_str()), 0);
    std::string ours = abandoned();
    // A name of ours on a file that has another name too (a hard link to a
    // file elsewhere) is not a temporary of ours.
    std::string linked = abandoned();
    Bytes kept = Str("kept elsewhere");
    std::string elsewhere = dir.Write("elsewhere", kept);
    ASSERT_EQ(::unlink(linked.c_str()), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), linked.c_str()), 0);
    std::string theirs;
    bool root = ::geteuid() == 0;
    if (root) {
        // Another user's file under a name velmor makes is not velmor's.
        theirs = abandoned();
        ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    }
    EXPECT_EQ(platform::RemoveStaleTemporaries(reinterpret_cast<const PathChar*>(source.c_str())),
              1u);
    struct stat st;
    EXPECT_NE(::lstat(ours.c_str(), &st), 0);
    EXPECT_EQ(::lstat(forged.c_str(), &st), 0);
    EXPECT_EQ(::lstat(linked.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(elsewhere), kept);
    if (root) EXPECT_EQ(::lstat(theirs.c_str(), &st), 0);
    if (!root) GTEST_SKIP() << "the other user's file needs root to be made";
}

#else  // _WIN32

const wchar_t* WidePath(const std::u16string& path) {
    return reinterpret_cast<const wchar_t*>(path.c_str());
}

bool Exists(const std::string& path) {
    return GetFileAttributesW(WidePath(Utf16(path))) != INVALID_FILE_ATTRIBUTES;
}

// Under Wine, the host's (Linux) name of a path, from Wine's own kernel32
// export; empty on Windows itself.
std::string HostPath(const std::string& path) {
    typedef char*(CDECL * UnixName)(LPCWSTR);
    UnixName unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return std::string();
    char* name = unixName(WidePath(Utf16(path)));
    if (!name) return std::string();
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs a shell command of the host under Wine (which starts Linux programs
// as its own, though without a handle that can be waited on) and waits until
// it has run: it ends by making `marker`, which is then removed. False when
// it did not start or did not end within half a minute.
bool RunOnHost(const std::string& command, const std::string& marker) {
    std::string hostMarker = HostPath(marker);
    if (hostMarker.empty()) return false;
    std::u16string line =
        Utf16("/bin/sh -c \"" + command + "; : > '" + hostMarker + "'\"");
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(0);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < 3000 && !Exists(marker); ++i) Sleep(10);
    return DeleteFileW(WidePath(Utf16(marker))) != 0;
}

// The owner of a file as a SID string; empty when unknown.
std::string OwnerOf(const std::string& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::u16string wide = Utf16(path);
    if (GetNamedSecurityInfoW(WidePath(wide), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::string();
    char* text = nullptr;
    std::string out;
    if (owner && ConvertSidToStringSidA(owner, &text)) out = text;
    if (text) LocalFree(text);
    LocalFree(descriptor);
    return out;
}

// Gives a file another owner: under Wine through the host's chown (root
// there only), on Windows the Administrators group (which an administrator
// may give). True when the owner changed.
bool GiveToAnotherOwner(const std::string& path) {
    std::string before = OwnerOf(path);
    std::string host = HostPath(path);
    if (!host.empty()) {
        RunOnHost("chown 12345:12345 '" + host + "'", path + ".done");
    } else {
        PSID administrators = nullptr;
        if (ConvertStringSidToSidA("S-1-5-32-544", &administrators)) {
            std::u16string wide = Utf16(path);
            SetNamedSecurityInfoW(const_cast<wchar_t*>(WidePath(wide)), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, administrators, nullptr, nullptr,
                                  nullptr);
            LocalFree(administrators);
        }
    }
    std::string after = OwnerOf(path);
    return !after.empty() && after != before;
}

// Puts a symbolic link to `target` at `link`: under Wine a link of the host
// (which Wine opens as the file it leads to, even when asked for the link
// itself), on Windows a reparse point where one may be made. True when the
// name is there.
bool MakeLink(const std::string& target, const std::string& link) {
    std::string host = HostPath(link);
    if (!host.empty()) {
        RunOnHost("ln -s '" + HostPath(target) + "' '" + host + "'", link + ".done");
    } else {
        typedef BOOLEAN(WINAPI * MakeLinkFunction)(LPCWSTR, LPCWSTR, DWORD);
        MakeLinkFunction make = reinterpret_cast<MakeLinkFunction>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateSymbolicLinkW")));
        std::u16string from = Utf16(link), to = Utf16(target);
        // 2: allowed without elevation where developer mode is on.
        if (make && !make(WidePath(from), WidePath(to), 2)) make(WidePath(from), WidePath(to), 0);
    }
    return Exists(link);
}

// While it lives, the calls that act on a file through its handle are taken
// as missing, as on a system without them.
struct ByName {
    explicit ByName(bool on) { platform::RefuseHandleCalls(on); }
    ~ByName() { platform::RefuseHandleCalls(false); }
};

// Through the handles the system offers, and by name where it lacks them: a
// forged name, a file with another name, a folder, a link (whose target a
// removal through it would take) and another owner's file stay.
TEST(ReplaceAttacks, OnlyVelmorsOwnStaleTemporariesOfTheOwnerAreRemoved) {
    bool linksMade = true, ownersMade = true;
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "through handles");
        TempDir dir;
        std::string path = dir.Write("e.m4a", Unoptimized());
        std::u16string source = Utf16(path);
        std::string made = AbandonedTemporary(source);
        std::string forged = made;
        // Another letter in either case: a rename that changes only the case
        // of a name leaves it as it was on a file system that ignores case.
        forged.back() = (forged.back() == 'A' || forged.back() == 'a') ? 'B' : 'A';
        ASSERT_TRUE(RenameOver(made, forged));
        std::string ours = AbandonedTemporary(source);
        std::string linked = AbandonedTemporary(source);
        Bytes kept = Str("kept elsewhere");
        std::string elsewhere = dir.Write("elsewhere", kept);
        ASSERT_TRUE(DeleteFileW(WidePath(Utf16(linked))));
        ASSERT_TRUE(CreateHardLinkW(WidePath(Utf16(linked)), WidePath(Utf16(elsewhere)), nullptr));
        std::string folder = AbandonedTemporary(source);
        ASSERT_TRUE(DeleteFileW(WidePath(Utf16(folder))));
        ASSERT_TRUE(CreateDirectoryW(WidePath(Utf16(folder)), nullptr));
        Bytes precious = Str("precious");
        std::string victim = dir.Write("victim", precious);
        std::string link = AbandonedTemporary(source);
        ASSERT_TRUE(DeleteFileW(WidePath(Utf16(link))));
        bool haveLink = MakeLink(victim, link);
        std::string theirs = AbandonedTemporary(source);
        bool haveTheirs = GiveToAnotherOwner(theirs);
        if (!haveTheirs) ASSERT_TRUE(DeleteFileW(WidePath(Utf16(theirs))));
        linksMade = linksMade && haveLink;
        ownersMade = ownersMade && haveTheirs;

        uint32_t removed;
        {
            ByName way(byName);
            removed = platform::RemoveStaleTemporaries(reinterpret_cast<const PathChar*>(source.c_str()));
        }
        EXPECT_EQ(removed, 1u);
        EXPECT_FALSE(Exists(ours));
        EXPECT_TRUE(Exists(forged));
        EXPECT_TRUE(Exists(linked));
        EXPECT_EQ(ReadFile(elsewhere), kept);
        EXPECT_TRUE(Exists(folder));
        EXPECT_EQ(ReadFile(victim), precious);
        if (haveLink) EXPECT_TRUE(Exists(link));
        if (haveTheirs) EXPECT_TRUE(Exists(theirs));
        // A host's link is removed by the host: Wine would remove its target.
        std::string hostLink = HostPath(link);
        if (haveLink && !hostLink.empty()) {
            EXPECT_TRUE(RunOnHost("rm '" + hostLink + "'", link + ".done"));
        }
    }
    if (!linksMade || !ownersMade)
        GTEST_SKIP() << (linksMade ? "" : "no symbolic link could be made here; ")
                     << (ownersMade ? "" : "no file could be given another owner here");
}

// Optimizing through the temporary's handle, and by name where the system
// lacks the calls: the file is replaced and keeps its attributes, nothing is
// left beside it, and a rename that fails takes the temporary with it.
TEST(ReplaceAttacks, TheTemporaryIsReplacedAndRemovedThroughItsHandleOrByName) {
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "through handles");
        ByName way(byName);
        TempDir dir;
        std::string path = dir.Write("t.m4a", Unoptimized());
        DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
        ASSERT_TRUE(SetFileAttributesW(WidePath(Utf16(path)), wanted));
        bool hidden = (GetFileAttributesW(WidePath(Utf16(path))) & FILE_ATTRIBUTE_HIDDEN) != 0;
        ASSERT_TRUE(RunOptimize(path).result);
        Bytes optimized = ReadFile(path);
        EXPECT_NE(optimized, Unoptimized());
        if (hidden) EXPECT_EQ(GetFileAttributesW(WidePath(Utf16(path))) & wanted, wanted);
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"t.m4a"});

        std::string other = dir.Write("u.m4a", Unoptimized());
        {
            FaultHarness h;
            h.StopBeforeRename(1);
            EXPECT_FALSE(RunOptimize(other).result);
        }
        EXPECT_EQ(ReadFile(other), Unoptimized());
        EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"t.m4a", "u.m4a"}));

        // Another program holds the file open and lets nobody remove it: the
        // replacement is refused, and the temporary goes.
        std::u16string wide = Utf16(other);
        HANDLE held = CreateFileW(WidePath(wide), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        OptimizeOutcome refused = RunOptimize(other);
        CloseHandle(held);
        EXPECT_FALSE(refused.result);
        EXPECT_EQ(refused.status, 15) << "the replacement failed";
        EXPECT_EQ(ReadFile(other), Unoptimized());
        EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"t.m4a", "u.m4a"}));
    }
}

#endif

// A save removes what killed optimizations of the file left, with the same
// rules.
TEST(ReplaceAttacks, ASaveRemovesStaleTemporariesOfItsFile) {
    TempDir dir;
    std::string path = dir.Write("f.m4a", AudioFile());
    std::u16string source = Utf16(path);
    platform::Temporary* t =
        platform::CreateTemporaryBeside(reinterpret_cast<const PathChar*>(source.c_str()));
    ASSERT_NE(t, nullptr);
    platform::CloseTemporary(t, false);
    ASSERT_EQ(Listing(dir.path()).size(), 2u);
    Saving save;
    ASSERT_TRUE(OpenForSaving(path, "cleaned", &save));
    ASSERT_TRUE(CloseM4A(save.info.handle));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"f.m4a"});
}
#if !defined(_WIN32)

// Saves in one folder list it once while it stays as it was; a temporary
// left after such a listing changes the folder, and the next save of its
// file finds and removes it all the same.
TEST(ReplaceAttacks, AStaleTemporaryLeftAfterAListingOfAnUnchangedFolderIsRemoved) {
    TempDir dir;
    std::string a = dir.Write("a.m4a", AudioFile());
    std::string b = dir.Write("b.m4a", AudioFile());
    // The folder's last change lies more than three seconds back: a listing
    // that finds nothing is remembered, whatever the file system's clock.
    ::usleep(3200 * 1000);
    for (const std::string& path : {a, b, a}) {
        Saving save;
        ASSERT_TRUE(OpenForSaving(path, "listed", &save));
        ASSERT_TRUE(CloseM4A(save.info.handle));
    }
    std::u16string source = Utf16(b);
    platform::Temporary* t =
        platform::CreateTemporaryBeside(reinterpret_cast<const PathChar*>(source.c_str()));
    ASSERT_NE(t, nullptr);
    platform::CloseTemporary(t, false);
    ASSERT_EQ(Listing(dir.path()).size(), 3u);
    Saving save;
    ASSERT_TRUE(OpenForSaving(b, "cleaned", &save));
    ASSERT_TRUE(CloseM4A(save.info.handle));
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a.m4a", "b.m4a"}));
}
#endif

// ------------------------------------------------------------ free space

// Another program writes into the free atom next to the movie atom between
// WriteM4A and CloseM4A: the save, which may put the movie atom there,
// stops, and the other program's bytes stay.
TEST(ReplaceAttacks, BytesWrittenIntoFreeSpaceBesideTheMovieStopTheSave) {
    TempDir dir;
    AudioFileOptions o;
    o.moovFirst = false;
    Bytes file = AudioFile(o);
    // ftyp, mdat, then a free atom before the movie atom at the end.
    uint64_t at = 0;
    uint64_t moovStart = 0;
    while (at + 8 <= file.size()) {
        uint64_t size = (uint64_t(file[at]) << 24) | (uint64_t(file[at + 1]) << 16) |
                        (uint64_t(file[at + 2]) << 8) | file[at + 3];
        if (std::string(file.begin() + static_cast<long>(at + 4),
                        file.begin() + static_cast<long>(at + 8)) == "moov") {
            moovStart = at;
            break;
        }
        if (size < 8) break;
        at += size;
    }
    ASSERT_GT(moovStart, 0u);
    Bytes padded(file.begin(), file.begin() + static_cast<long>(moovStart));
    Bytes free = Cat({U32(4096), Str("free"), Zeros(4088)});
    padded.insert(padded.end(), free.begin(), free.end());
    padded.insert(padded.end(), file.begin() + static_cast<long>(moovStart), file.end());
    std::string path = dir.Write("g.m4a", padded);
    Saving save;
    ASSERT_TRUE(OpenForSaving(path, "mine", &save)) << "status " << save.info.channels;
    Bytes theirs = padded;
    std::memcpy(&theirs[moovStart + 100], "THEIRS", 6);
    // Written with the modification time set back: size and time say
    // nothing of the change, only the bytes do.
    ASSERT_TRUE(RewriteKeepingTime(path, moovStart + 100, Str("THEIRS")));
    EXPECT_FALSE(CloseM4A(save.info.handle));
    EXPECT_EQ(ReadFile(path), theirs);
}

// ------------------------------------------------------------ failed attempts

// A relocating save that runs out of space past the end gives those bytes
// back at once, so that a handle never closed again leaves the file as it
// was, and the file still optimizes.
TEST(ReplaceAttacks, AFailedAttemptsBytesPastTheEndAreGivenBack) {
    TempDir dir;
    AudioFileOptions o;
    o.moovFirst = false;
    Bytes original = AudioFile(o);
    std::string path = dir.Write("h.m4a", original);
    Saving save;
    std::string title(3000, 't');
    ASSERT_TRUE(OpenForSaving(path, title.c_str(), &save));
    platform::FailWritesAfter(1000);
    EXPECT_FALSE(CloseM4A(save.info.handle));
    platform::FailWritesAfter(-1);
    EXPECT_EQ(ReadFile(path), original);
    // Another close of the handle saves; the file optimizes then.
    ASSERT_TRUE(CloseM4A(save.info.handle));
    EXPECT_TRUE(Contains(ReadFile(path), title));
    EXPECT_TRUE(RunOptimize(path).result);
    EXPECT_TRUE(Contains(ReadFile(path), title));
}

// The status of a refused optimize names its cause: the structure (24), a
// failed write (0), another save's lock (7); never one for another.
TEST(ReplaceAttacks, ARefusedOptimizeSaysWhy) {
    AudioFileOptions o;
    o.moovFirst = false;
    Bytes plain = AudioFile(o);
    // Media bytes no chunk accounts for: a longer mdat.
    Bytes uncovered = plain;
    uint64_t at = 0;
    while (at + 8 <= uncovered.size()) {
        uint32_t size = (uint32_t(uncovered[at]) << 24) | (uint32_t(uncovered[at + 1]) << 16) |
                        (uint32_t(uncovered[at + 2]) << 8) | uncovered[at + 3];
        if (std::memcmp(&uncovered[at + 4], "mdat", 4) == 0) {
            Bytes grown = U32(size + 64);
            std::copy(grown.begin(), grown.end(), uncovered.begin() + static_cast<long>(at));
            uncovered.insert(uncovered.begin() + static_cast<long>(at + size), 64, 0xEE);
            break;
        }
        if (size < 8) break;
        at += size;
    }
    struct Case {
        const char* name;
        const Bytes* file;
        bool holdLock;
        long long writable;  // bytes until writes fail; -1: all
        unsigned status;
    };
    const Case cases[] = {
        {"media no chunk accounts for", &uncovered, false, -1, 24},
        {"a failed write", &plain, false, 100, 0},
        {"another save holds it", &plain, true, -1, kOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.Write("r.m4a", *c.file);
        Saving save;
        if (c.holdLock) ASSERT_TRUE(OpenForSaving(path, "held", &save));
        bool ok = true;
        platform::FailWritesAfter(c.writable);
        unsigned status = unsigned(OptimizeStatus(path, true, &ok));
        platform::FailWritesAfter(-1);
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(ReadFile(path), *c.file);
        if (c.holdLock) EXPECT_TRUE(CloseM4A(save.info.handle));
        if (!c.holdLock) EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"r.m4a"});
    }
}

// ------------------------------------------------------------ files that never saved

// The top-level types of a file, as far as its atoms go.
std::vector<std::string> TopLevelTypes(const Bytes& b) {
    std::vector<std::string> types;
    uint64_t at = 0;
    while (at + 8 <= b.size()) {
        uint64_t size = (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) |
                        (uint64_t(b[at + 2]) << 8) | b[at + 3];
        uint32_t header = 8;
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | b[at + i];
            header = 16;
        }
        if (size < header || at + size > b.size()) break;
        types.emplace_back(b.begin() + static_cast<long>(at + 4),
                           b.begin() + static_cast<long>(at + 8));
        at += size;
    }
    return types;
}

// A saved file holds the title, no top-level atom of type 0, and reads.
void ExpectSavedWhole(const std::string& path, const std::string& title) {
    Bytes saved = ReadFile(path);
    EXPECT_TRUE(Contains(saved, title));
    for (const std::string& type : TopLevelTypes(saved))
        EXPECT_NE(type, std::string(4, '\0')) << "an atom of type 0";
    std::u16string wide = Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    ASSERT_TRUE(ReadM4A(&info)) << "status " << info.channels;
    EXPECT_TRUE(CloseM4A(info.handle));
}

TEST(NeverSaved, FilesWithACutOffAtomAtASectorBoundarySaveAndSaveAgain) {
    for (const char* name : {"never-saves-1.m4a", "never-saves-2.m4a"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        Bytes original = ReadFile(std::string(VELMOR_FIXTURES_DIR) + "/repro/" + name);
        ASSERT_GT(original.size(), 4096u);
        std::string path = dir.Write(name, original);
        for (const char* title : {"T", "a longer title than the first one"}) {
            Saving save;
            ASSERT_TRUE(OpenForSaving(path, title, &save)) << "status " << save.info.channels;
            ASSERT_TRUE(CloseM4A(save.info.handle));
            ExpectSavedWhole(path, title);
        }
        // Everything before the bytes that formed no atom is kept.
        Bytes saved = ReadFile(path);
        ASSERT_GE(saved.size(), 32u);
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 32, saved.begin()));
    }
}

// A file that ends in zero bytes that the atom reader takes for an atom of
// size 0 (to the end) and type 0: a save that moves the movie atom to the
// end takes them for free space, wherever its size field would fall (across
// a sector boundary, where it could not be set in one write, or not), and
// never gives them a size, which would make an atom of type 0.
TEST(NeverSaved, ZeroBytesAtTheEndAreFreeSpaceForASaveThatMovesTheMovie) {
    for (uint64_t within : {uint64_t(509), uint64_t(0)}) {
        SCOPED_TRACE("zero bytes from " + std::to_string(within) + " within a sector");
        AudioFileOptions o;
        o.moovFirst = false;
        Bytes file = AudioFile(o);
        // A free atom before the end puts the zero bytes where asked.
        uint64_t pad = (within + 512 - file.size() % 512) % 512;
        if (pad < 8) pad += 512;
        Bytes free = Cat({U32(uint32_t(pad)), Str("free"), Zeros(size_t(pad - 8))});
        file.insert(file.end(), free.begin(), free.end());
        ASSERT_EQ(file.size() % 512, within);
        Bytes zeros = Zeros(33);
        file.insert(file.end(), zeros.begin(), zeros.end());
        TempDir dir;
        std::string path = dir.Write("z.m4a", file);
        std::string title(3000, 'z');
        std::unique_ptr<velmor::File> save = FileForSaving(path, title.c_str());
        velmor::SaveOptions options;
        options.keepFastStart = false;
        EXPECT_TRUE(save->Save(options).written);
        ExpectSavedWhole(path, title);
        Bytes saved = ReadFile(path);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + 32, saved.begin()));
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
