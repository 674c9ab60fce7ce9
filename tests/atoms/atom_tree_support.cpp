/*
 * Reads a file into a ParsedFile, writes its tree or a single atom to another file, and fetches
 * field values by path. Writing points atoms at the output for the duration of their Write and
 * then back at a file that outlives the call. Files that cannot be opened end in a
 * std::runtime_error, while the value getters report a missing or mistyped field by returning
 * false.
 */
#include "atoms/atom_tree_support.h"

#include <cstring>
#include <stdexcept>

#include "foundation/alloc.h"
#include "support/atom_file.h"

namespace velmor {
namespace test {

namespace {

// Seeks only in the source; the output continues from its current position. A length of 150000 is
// copied as 65536, 65536 and 18928 bytes.
void CopyRange(M4AByteIO& from, M4AByteIO& to, uint64_t start, uint64_t length) {
    uint8_t buffer[64 * 1024];
    from.SetPosition(start);
    while (length > 0) {
        // The comparison is made in 64 bits before narrowing, so a length above 4 GB is not cut
        // short.
        uint32_t step = length > sizeof(buffer) ? uint32_t(sizeof(buffer))
                                                : static_cast<uint32_t>(length);
        from.ReadBytes(buffer, step);
        to.WriteBytes(buffer, step);
        length -= step;
    }
}

// WriteTree asks this of the root's direct children only; an atom of these types deeper in the
// tree goes through its parent's Write.
bool KeptAsWritten(const M4AAtom* atom) {
    return atom->IsType("mdat") || atom->IsType("free") || atom->IsType("skip");
}

}  // namespace

M4AProperty* ParsedFile::Property(const char* path) const {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!root->LocateProperty(path, &p, &index)) return nullptr;
    return p;
}

ParsedFile ParsePath(const std::string& path) {
    // The struct declares io before root, so the tree is destroyed before the file its atoms point
    // at. Moving the struct out leaves the FileIO object at the same address.
    ParsedFile parsed;
    parsed.io.reset(new FileIO(path, 'r'));
    if (!parsed.io->ok()) throw std::runtime_error("cannot open " + path);
    parsed.root.reset(CreateAtom(parsed.io.get(), nullptr));
    parsed.root->SetFile(parsed.io.get());
    parsed.root->startPosition = 0;
    parsed.root->endPosition = parsed.io->GetSize();
    parsed.root->payloadSize = parsed.io->GetSize();
    parsed.io->SetPosition(0);
    parsed.root->Read();
    return parsed;
}

ParsedFile ParseBytes(const TempDir& dir, const std::string& name,
                      const Bytes& bytes) {
    return ParsePath(dir.Write(name, bytes));
}

Bytes WriteTree(const ParsedFile& parsed, const std::string& path) {
    {
        FileIO out(path, 'w');
        if (!out.ok()) throw std::runtime_error("cannot create " + path);
        M4AAtom* root = parsed.root.get();
        M4AByteIO& source = *parsed.io;
        for (uint32_t i = 0; i < root->ChildCount(); ++i) {
            M4AAtom* child = root->Child(i);
            if (KeptAsWritten(child)) {
                // The range runs from the atom's start, so its header is copied too: an atom from
                // 40 to 100 gives 60 bytes.
                CopyRange(source, out, child->startPosition,
                          child->endPosition - child->startPosition);
            } else {
                test::SetFileRecursive(child, &out);
                child->Write();
                // The output is local to this block, so no atom may keep pointing at it.
                test::SetFileRecursive(child, &source);
            }
        }
        if (root->TrailingLength() > 0)
            CopyRange(source, out, root->TrailingStart(), root->TrailingLength());
        // Closed before the file is read back by path below.
        out.Close();
    }
    return ReadFile(path);
}

Bytes WriteAtom(M4AAtom* atom, const std::string& path) {
    {
        FileIO out(path, 'w');
        if (!out.ok()) throw std::runtime_error("cannot create " + path);
        // Only the top atom's file is remembered and then set on the whole subtree, which
        // therefore has to share one file beforehand.
        M4AByteIO* old = atom->GetFile();
        test::SetFileRecursive(atom, &out);
        atom->Write();
        test::SetFileRecursive(atom, old);
        out.Close();
    }
    return ReadFile(path);
}

// The bytes must come from the file that the atom's positions currently describe. A range that is
// reversed or runs past the end gives an empty result.
Bytes AtomBytes(const Bytes& file, const M4AAtom* atom) {
    if (atom->endPosition > file.size() || atom->startPosition > atom->endPosition)
        return Bytes();
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(atom->startPosition),
                 file.begin() + static_cast<std::ptrdiff_t>(atom->endPosition));
}

namespace {
// Shared lookup of the getters below. The index selects the row within a property, as for the
// second title in "moov.udta.chpl.chapters[1].title".
M4AProperty* Locate(M4AAtom* atom, const char* path, uint32_t* index) {
    M4AProperty* p = nullptr;
    *index = 0;
    if (!atom->LocateProperty(path, &p, index)) return nullptr;
    return p;
}
}  // namespace

// On false the output is left untouched, here and in the two getters below.
bool IntegerAt(M4AAtom* atom, const char* path, uint64_t* value) {
    uint32_t index;
    M4AProperty* p = Locate(atom, path, &index);
    if (!p || !p->IsInteger()) return false;
    *value = p->GetValue(index);
    return true;
}

bool TextAt(M4AAtom* atom, const char* path, std::string* value) {
    uint32_t index;
    M4AStringProperty* p = AsString(Locate(atom, path, &index));
    if (!p) return false;
    // A string without text still counts as found and yields an empty value.
    const char* text = p->GetTypedValue(index);
    *value = text ? text : "";
    return true;
}

bool BytesAt(M4AAtom* atom, const char* path, Bytes* value) {
    uint32_t index;
    M4ABytesProperty* p = AsBytes(Locate(atom, path, &index));
    if (!p) return false;
    const uint8_t* data = p->GetValueReference(index);
    uint32_t size = p->GetValueSize(index);
    // Without data the size is ignored, so both ends are null and the result is empty.
    value->assign(data, data + (data ? size : 0));
    return true;
}

std::string HexDump(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
        // The separator follows each byte: the 16th ends its line, and a 17th would leave a
        // trailing space.
        out += (i % 16 == 15) ? '\n' : ' ';
    }
    return out;
}

std::string PropertyNames(const M4AAtom* atom) {
    std::string out;
    for (uint32_t i = 0; i < atom->PropertyCount(); ++i) {
        if (i) out += ' ';
        const char* name = atom->Property(i)->GetName();
        out += name ? name : "?";
    }
    return out;
}

std::string ChildTypes(const M4AAtom* atom) {
    std::string out;
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        if (i) out += ' ';
        // The type has exactly four characters, so the length is given rather than relying on a
        // terminator.
        out += std::string(atom->Child(i)->GetType(), 4);
    }
    return out;
}

}  // namespace test
}  // namespace velmor
