// Atoms nobody changed are written back byte for byte: every corpus file's
// top-level atoms written from the tree as read equal their source bytes,
// and after a title change only the item list and the sizes of the atoms
// that hold it differ. The comparison walks the written bytes with a small
// parser of its own, so that it does not trust the code it checks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "atoms/atom.h"
#include "support/corpus.h"
#include "tags/tag_test_support.h"
#include "tags/text_tags.h"
#include "support/atom_file.h"

namespace velmor {
namespace test {
namespace {

std::string CaseName(const ::testing::TestParamInfo<std::string>& info) {
    return CorpusCaseName(info.param);
}

// Writes one atom of the tree with its subtree into a file of its own and
// returns the bytes.
Bytes WriteAlone(TempDir& dir, M4AFile& file, M4AAtom* atom) {
    std::string out = dir.File("atom.bin");
    {
        FileIO io(out, 'w');
        if (!io.ok()) throw std::runtime_error("cannot create " + out);
        test::SetFileRecursive(atom, &io);
        try {
            atom->Write();
        } catch (...) {
            test::SetFileRecursive(atom, &file);
            throw;
        }
        test::SetFileRecursive(atom, &file);
        io.Close();
    }
    return ReadFile(out);
}

// ---------------------------------------------------------- a small walker

struct Box {
    std::string path;   // dotted types, [N] for repeated siblings
    size_t start = 0;   // offset of the header within the walked bytes
    size_t header = 0;  // size of the header
    size_t size = 0;    // whole box
    size_t childrenStart = 0;  // where its children begin (containers)
    bool container = false;
};

bool IsContainer(const std::string& type) {
    static const char* const kTypes[] = {"moov", "trak", "mdia", "minf", "stbl", "udta",
                                         "edts", "dinf", "mvex", "ilst", "meta"};
    for (const char* t : kTypes)
        if (type == t) return true;
    return false;
}

uint64_t Be32(const Bytes& b, size_t at) {
    return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) |
           b[at + 3];
}

// Collects the boxes of [from, to) and below, by path.
void Walk(const Bytes& b, size_t from, size_t to, const std::string& prefix,
          std::vector<Box>& out, int depth) {
    std::map<std::string, int> seen;
    size_t at = from;
    while (depth < 12 && at + 8 <= to) {
        uint64_t size = Be32(b, at);
        size_t header = 8;
        if (size == 1) {
            if (at + 16 > to) return;
            size = (Be32(b, at + 8) << 32) | Be32(b, at + 12);
            header = 16;
        }
        if (size < header || size > to - at) return;
        std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
        int n = seen[type]++;
        Box box;
        box.path = prefix + (prefix.empty() ? "" : ".") + type + "[" + std::to_string(n) + "]";
        box.start = at;
        box.header = header;
        box.size = static_cast<size_t>(size);
        box.container = IsContainer(type);
        box.childrenStart = at + header;
        if (type == "meta" && size >= header + 12) {
            // The full form has version and flags before its children; the
            // QuickTime form starts with a child at once.
            std::string second(reinterpret_cast<const char*>(&b[at + header + 4]), 4);
            if (second != "hdlr") box.childrenStart += 4;
        }
        out.push_back(box);
        if (box.container)
            Walk(b, box.childrenStart, at + box.size, box.path, out, depth + 1);
        at += box.size;
    }
}

std::map<std::string, Box> BoxesOf(const Bytes& b) {
    std::vector<Box> list;
    Walk(b, 0, b.size(), "", list, 0);
    std::map<std::string, Box> byPath;
    for (const Box& box : list) byPath[box.path] = box;
    return byPath;
}

Bytes Slice(const Bytes& b, size_t from, size_t length) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + length));
}

bool Below(const std::string& path, const std::string& ancestorType) {
    return path.find("." + ancestorType + "[") != std::string::npos ||
           path.compare(0, ancestorType.size() + 1, ancestorType + "[") == 0;
}

// ------------------------------------------------------------------ tests

class CorpusAtoms : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusAtoms, UnchangedTreeIsWrittenBackByteForByte) {
    std::unique_ptr<TagFile> tagged = TagFile::FromCorpus(GetParam());
    if (!tagged->ok() || tagged->raised()) GTEST_SKIP() << "the file does not open";
    M4AFile& file = tagged->file();
    const Bytes original = ReadFile(CorpusPath(GetParam()));
    file.CaptureSourceBytes();
    TempDir dir;
    M4AAtom* root = file.FindAtom("");
    ASSERT_NE(root, nullptr);
    for (uint32_t i = 0; i < root->ChildCount(); ++i) {
        M4AAtom* child = root->Child(i);
        if (child->IsType("mdat") || child->IsType("free") || child->IsType("skip")) continue;
        uint64_t start = child->SourceStart();
        uint64_t end = child->SourceEnd();
        if (end > original.size() || child->sizeFieldZero) continue;
        Bytes expected = Slice(original, static_cast<size_t>(start), static_cast<size_t>(end - start));
        Bytes written = WriteAlone(dir, file, child);
        EXPECT_EQ(written.size(), expected.size()) << "top-level atom " << i << " '"
                                                   << std::string(child->GetType(), 4) << "'";
        if (written != expected) {
            size_t k = 0;
            while (k < written.size() && k < expected.size() && written[k] == expected[k]) ++k;
            ADD_FAILURE() << "top-level atom " << i << " '" << std::string(child->GetType(), 4)
                          << "' differs first at byte " << k;
        }
    }
}

// A new title changes the item list and the sizes of moov, udta and meta;
// every other atom of the movie keeps its bytes, and the ancestors keep
// everything but their size fields.
TEST_P(CorpusAtoms, TitleChangeRewritesOnlyTheItemListAndItsAncestors) {
    std::unique_ptr<TagFile> tagged = TagFile::FromCorpus(GetParam());
    if (!tagged->ok() || tagged->raised()) GTEST_SKIP() << "the file does not open";
    M4AFile& file = tagged->file();
    M4AAtom* movie = file.FindAtom("moov");
    if (!movie || movie->IsKeptRaw() || movie->sizeFieldZero) GTEST_SKIP() << "no movie atom";
    const Bytes original = ReadFile(CorpusPath(GetParam()));
    if (movie->SourceEnd() > original.size()) GTEST_SKIP() << "the movie atom is cut off";
    file.CaptureSourceBytes();
    tagged->Writable();
    bool set = false;
    try {
        set = SetTextTag(file, kFirstTextCode, "A new title, longer than most");
    } catch (M4AError* e) {
        M4AError::Release(e);
    }
    if (!set) GTEST_SKIP() << "the file takes no title";
    Bytes before = Slice(original, static_cast<size_t>(movie->SourceStart()),
                         static_cast<size_t>(movie->SourceEnd() - movie->SourceStart()));
    TempDir dir;
    Bytes after = WriteAlone(dir, file, movie);

    std::map<std::string, Box> old = BoxesOf(before);
    std::map<std::string, Box> now = BoxesOf(after);
    for (const auto& entry : old) {
        const std::string& path = entry.first;
        const Box& a = entry.second;
        if (Below(path, "ilst")) continue;
        auto found = now.find(path);
        if (found == now.end()) {
            ADD_FAILURE() << path << " is gone";
            continue;
        }
        const Box& b = found->second;
        if (!a.container || path.find("ilst[") != std::string::npos) {
            if (path.find("ilst[") != std::string::npos) continue;  // the item list itself
            EXPECT_TRUE(Slice(before, a.start, a.size) == Slice(after, b.start, b.size))
                << path << " changed";
            continue;
        }
        // A container: the header keeps its form, and the bytes before its
        // first child stay as they were.
        EXPECT_EQ(a.header, b.header) << path << ": header form";
        EXPECT_TRUE(Slice(before, a.start + 4, 4) == Slice(after, b.start + 4, 4)) << path;
        EXPECT_TRUE(Slice(before, a.start + a.header, a.childrenStart - a.start - a.header) ==
                    Slice(after, b.start + b.header, b.childrenStart - b.start - b.header))
            << path << ": the fields before its children";
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusAtoms, ::testing::ValuesIn(CorpusFiles()), CaseName);

}  // namespace
}  // namespace test
}  // namespace velmor
