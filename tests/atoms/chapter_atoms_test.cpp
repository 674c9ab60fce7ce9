// The chapter list (moov.udta.chpl) in its two versions: version 1 with a
// reserved word before the count, as writers write it, and version 0
// without; a list whose count runs past the atom is kept as raw bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/atom_tree_support.h"
#include "atoms/chapter_atoms.h"

namespace velmor {
namespace test {
namespace {

Bytes Entry(uint64_t start, const std::string& title) {
    return Cat({U32(uint32_t(start >> 32)), U32(uint32_t(start)), U8(uint8_t(title.size())),
                Str(title)});
}

TEST(ChapterList, BothVersionsReadAndWriteBack) {
    struct Case {
        const char* name;
        Bytes payload;
        bool readable;
    } cases[] = {
        {"version 1", Cat({FullHeader(1, 0), U32(0), U8(2), Entry(0, "Intro"),
                           Entry(150000000, "Verse")}),
         true},
        {"version 0", Cat({FullHeader(0, 0), U8(2), Entry(0, "Intro"), Entry(150000000, "Verse")}),
         true},
        {"a count past the atom", Cat({FullHeader(1, 0), U32(0), U8(3), Entry(0, "Intro")}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Bytes file = Serialize({Atom("moov", {Atom("udta", {Atom("chpl", c.payload)})})});
        ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
        M4AAtom* atom = parsed.Find("moov.udta.chpl");
        ASSERT_NE(atom, nullptr);
        ASSERT_FALSE(atom->IsUnknownType());
        M4ATableProperty* table = static_cast<M4AChplAtom*>(atom)->Chapters();
        EXPECT_EQ(table != nullptr, c.readable);
        if (table) {
            ASSERT_EQ(table->GetCount(), 2u);
            EXPECT_EQ(table->Column(0)->GetValue(1), 150000000u);
            std::string title;
            EXPECT_TRUE(TextAt(parsed.root.get(), "moov.udta.chpl.chapters[1].title", &title));
            EXPECT_EQ(title, "Verse");
        }
        // Written field by field (as a changed atom is), the same bytes: the
        // property list states the layout of both versions; one kept raw
        // writes its bytes back.
        atom->MarkChanged();
        EXPECT_EQ(HexDump(WriteTree(parsed, dir.File("written.mp4"))), HexDump(file));
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
