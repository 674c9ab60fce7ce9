// Tagged files for the tests of the tag operations: item atoms built from
// bytes, a file object opened over them, and the tree written to a new file
// and read back.
#ifndef VELMOR_TESTS_TAGS_TAG_TEST_SUPPORT_H
#define VELMOR_TESTS_TAGS_TAG_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "foundation/error.h"
#include "support/mp4_builder.h"
#include "support/raise.h"

namespace velmor {
namespace test {

// A data atom: version 0, the type indicator, four zero bytes, the payload.
Atom Data(const Bytes& payload, uint32_t flags = 0);
// An item with one data child.
Atom Item(const std::string& type, const Bytes& payload, uint32_t flags = 0);
// The meta handler as the library writes it: handlerType "mdir", reserved2
// "appl" and eight zero bytes, an empty name.
Atom MetaHandler();
// meta (full form) holding the handler and an ilst with the given children.
Atom Meta(const std::vector<Atom>& items);
// A freeform item; an empty `mean` or `name` leaves that child out when
// `withMean` / `withName` is false.
Atom Freeform(const std::string& mean, const std::string& name, const Bytes& payload,
              bool withMean = true, bool withName = true, bool withData = true);

// An audio file whose moov.udta holds `udta` (no udta when empty).
Bytes FileWithUdta(const std::vector<Atom>& udta);
// An audio file whose moov.udta.meta.ilst holds the items.
Bytes FileWithItems(const std::vector<Atom>& items);
// An audio file without udta.
Bytes UntaggedFile();

// The bytes of an atom as the test builder writes them.
inline Bytes Of(const Atom& atom) { return atom.Serialize(); }

// A file object over a file, opened for reading with its tree read, as
// ReadM4A leaves it. `Writable()` switches it to mode 'w' as a handle from
// WriteM4A has it, so that the path setters accept changes.
class TagFile {
public:
    // Writes the bytes to a temporary file and opens that.
    explicit TagFile(const Bytes& bytes);
    // Opens a file of the corpus by its name relative to the corpus folder.
    static std::unique_ptr<TagFile> FromCorpus(const std::string& name);
    ~TagFile();
    TagFile(const TagFile&) = delete;
    TagFile& operator=(const TagFile&) = delete;

    bool ok() const { return opened_; }
    // Whether reading the tree raised the library's error.
    bool raised() const { return raised_; }
    M4AFile& file() { return *file_; }
    M4AFile* operator->() { return file_; }
    TagFile& Writable() {
        file_->mode = 'w';
        return *this;
    }

    M4AAtom* Find(const char* path) { return file_->FindAtom(path); }
    // Types of the children of the atom at `path`, joined by spaces;
    // "<absent>" when there is no such atom.
    std::string Children(const char* path);
    // The bytes of the payload property at `path`; "absent" sets *found to
    // false.
    Bytes Payload(const char* path, bool* found = nullptr);
    // The type indicator (flags) of the data atom at `path`.
    uint32_t Flags(const char* path);

    // Writes the atom at `path` with its subtree alone and returns its bytes.
    Bytes WriteAtom(const char* path);
    // Writes every top-level atom to a new file (media data and free space
    // copied from the source), and opens that file.
    std::unique_ptr<TagFile> Rewritten();

private:
    TagFile() = default;
    void Open(const std::string& path);

    TempDir dir_;
    std::string path_;
    Bytes source_;
    M4AFile* file_ = nullptr;
    bool opened_ = false;
    bool raised_ = false;
};

// The bytes as hexadecimal text, for failure messages.
std::string HexString(const Bytes& bytes);

// The corpus folder.
std::string CorpusPath(const std::string& name);

// Runs `action`; true when it raised the library's error (which is freed).
inline bool RaisesLibraryError(const std::function<void()>& action) {
    return Raise(action).raised;
}

// Owns a text copy that the tag operations return.
struct FreeOnExit {
    char* text = nullptr;
    ~FreeOnExit();
};

}  // namespace test
}  // namespace velmor

#endif
