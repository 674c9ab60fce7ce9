/*
 * Drives the exports of the shared library on files given by native path, and gets and compares
 * the packet listings ffmpeg prints for such files. The edits share one course: a zeroed info
 * struct gets a UTF-16 path, WriteM4A fills in a handle, one change is made through it and
 * CloseM4A ends it. On the listing side, PacketsOfAll runs ffmpeg in a tool folder and strips each
 * output with PacketLines, giving texts that PacketDifference compares in order and MissingPackets
 * compares as a bag of lines.
 */
#include "interop/host_calls.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "fuzz_support.h"
#include "support/host_library.h"
#include "velmor.h"

namespace velmor_interop {

const velmor_test::HostExports& Host() {
    std::string why;
    const velmor_test::HostExports* x = velmor_test::LoadHostLibrary(&why);
    if (!x) {
        // A reference must be returned, so there is nothing to hand back without a library; the
        // failure is recorded before the abort so that its reason is reported.
        ADD_FAILURE() << "the shared library did not load: " << why;
        std::abort();
    }
    return *x;
}

namespace {

std::string ReadText(const std::string& native) {
    Bytes b = ReadAll(native);
    return std::string(b.begin(), b.end());
}

}  // namespace

bool SaveTitle(const std::string& native, const std::string& title, std::string* why) {
    std::u16string path = ToUtf16(native);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    // Points into the local `path`, which therefore has to live until the calls using `info` are
    // done.
    info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
    if (!Host().WriteM4A(&info)) {
        *why = "WriteM4A refused the file";
        return false;
    }
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = info.handle;
    m.type = 13;
    m.text = const_cast<char*>(title.c_str());
    bool set = Host().SetPredefinedMeta(&m);
    // Closes even when the title was refused, so that an opened handle is not left behind; `why`
    // then names the refusal, whatever the close returned.
    bool closed = Host().CloseM4A(info.handle);
    if (!set) *why = "SetPredefinedMeta refused the title";
    if (set && !closed) *why = "CloseM4A failed";
    return set && closed;
}

bool RemoveTags(const std::string& native, std::string* why) {
    std::u16string path = ToUtf16(native);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
    if (!Host().WriteM4A(&info)) {
        *why = "WriteM4A refused the file";
        return false;
    }
    // A false result here fails the whole call even if the close works, but the handle is still
    // closed first.
    bool removed = Host().DeleteMeta(info.handle);
    bool closed = Host().CloseM4A(info.handle);
    if (!removed) *why = "DeleteMeta found no tags";
    if (removed && !closed) *why = "CloseM4A failed";
    return removed && closed;
}

bool OptimizeInPlace(const std::string& native) {
    std::u16string path = ToUtf16(native);
    return Host().OptimizeM4A(reinterpret_cast<const velmor_char_t*>(path.c_str()), nullptr);
}

std::string PacketLines(const std::string& framemd5) {
    std::string out;
    size_t pos = 0;
    while (pos < framemd5.size()) {
        size_t end = framemd5.find('\n', pos);
        // A last line without a newline runs to the end of the text; `pos` then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = framemd5.size();
        if (framemd5[pos] != '#') out.append(framemd5, pos, end - pos).append("\n");
        pos = end + 1;
    }
    return out;
}

std::string PacketDifference(const std::string& expected, const std::string& actual) {
    if (expected == actual) return std::string();
    size_t a = 0, b = 0, line = 1;
    for (;; ++line) {
        size_t ea = expected.find('\n', a), eb = actual.find('\n', b);
        std::string la = a < expected.size() ? expected.substr(a, ea - a) : "<end>";
        std::string lb = b < actual.size() ? actual.substr(b, eb - b) : "<end>";
        if (la != lb)
            return "packet line " + std::to_string(line) + ": expected " + la + ", got " + lb;
        // Reached with equal line texts, as for "a" against "a\n", where only the final newline
        // differs; the general message below covers that.
        if (ea == std::string::npos || eb == std::string::npos) break;
        a = ea + 1;
        b = eb + 1;
    }
    return "the listings differ";
}

bool HasChapterTrack(const Bytes& file) {
    velmor_fuzz::Atom root = velmor_fuzz::WalkAtoms(file);
    const velmor_fuzz::Atom* moov = velmor_fuzz::FirstChild(root, "moov");
    if (!moov) return false;
    for (const velmor_fuzz::Atom& trak : moov->children) {
        if (!trak.Is("trak")) continue;
        for (const velmor_fuzz::Atom& tref : trak.children) {
            if (!tref.Is("tref")) continue;
            // Starts 4 bytes into the payload because a reference's type follows its 4-byte size,
            // then tries every offset, so later references are found too. The bound keeps the 4
            // compared bytes inside the atom.
            for (uint64_t p = tref.start + tref.header + 4; p + 4 <= tref.end; ++p)
                if (std::memcmp(&file[p], "chap", 4) == 0) return true;
        }
    }
    return false;
}

std::string MissingPackets(const std::string& expected, const std::string& actual) {
    std::multiset<std::string> have;
    size_t pos = 0;
    while (pos < actual.size()) {
        size_t end = actual.find('\n', pos);
        if (end == std::string::npos) end = actual.size();
        have.insert(actual.substr(pos, end - pos));
        pos = end + 1;
    }
    pos = 0;
    while (pos < expected.size()) {
        size_t end = expected.find('\n', pos);
        if (end == std::string::npos) end = expected.size();
        auto found = have.find(expected.substr(pos, end - pos));
        if (found == have.end()) return "packet missing: " + expected.substr(pos, end - pos);
        // Erasing by iterator takes out one copy, where erasing by value would drop all equal
        // lines. With "p" twice in `expected` and once in `actual`, the second lookup fails and is
        // reported.
        have.erase(found);
        pos = end + 1;
    }
    return std::string();
}

std::vector<std::string> PacketsOfAll(const ToolDir& dir, const std::vector<std::string>& names,
                                      int jobs, std::vector<std::string>* why) {
    std::vector<std::string> result(names.size());
    // One entry per name, so that `why` can be indexed like the result and stays empty for files
    // that succeed.
    if (why) why->assign(names.size(), std::string());
    if (names.empty()) return result;
    // One line per file: its number and name; xargs runs ffmpeg on them
    // `jobs` at a time, each into files of its number.
    std::string list;
    for (size_t i = 0; i < names.size(); ++i)
        list += "pk-" + std::to_string(i) + " " + Quote(dir.Unix(names[i])) + "\n";
    WriteAll(dir.Native("packets.list"), Bytes(list.begin(), list.end()));
    // Each list line becomes one inner shell, with "pk-0" as $0 and the file name as $1. That
    // shell ends with the echo, so a failing ffmpeg leaves its code in the .rc file and does not
    // by itself make xargs fail.
    std::string script =
        "/usr/bin/xargs -P " + std::to_string(jobs > 0 ? jobs : 1) +
        " -L 1 /bin/sh -c '/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -i \"$1\" "
        "-map 0 -c copy -f framemd5 - >\"$0.out\" 2>\"$0.err\"; echo $? >\"$0.rc\"' "
        "<packets.list";
    if (RunShell(dir, script) != 0) {
        if (why) why->assign(names.size(), "the shell failed");
        return result;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::string base = "pk-" + std::to_string(i);
        std::string rc = ReadText(dir.Native(base + ".rc"));
        // atoi turns an empty text into 0, which would pass for success, so emptiness is tested
        // first.
        if (!rc.empty() && std::atoi(rc.c_str()) == 0) {
            result[i] = PacketLines(ReadText(dir.Native(base + ".out")));
        } else if (why) {
            (*why)[i] = "ffmpeg exit " + (rc.empty() ? std::string("?") : rc) + ": " +
                        ReadText(dir.Native(base + ".err"));
        }
    }
    return result;
}

}  // namespace velmor_interop
