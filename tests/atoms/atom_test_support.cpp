/*
 * Turns bytes into an atom tree through a temporary file, looks values up in it by path, and
 * writes atoms back out as bytes. A ReadTree ties together the directory, the open file and the
 * root, since its atoms keep using that file after the constructor ends. WriteAtoms lends atoms a
 * new output file for one call, then hands each its own file back.
 */
#include "atoms/atom_test_support.h"
#include "support/atom_file.h"

#include <gtest/gtest.h>

#include <map>

namespace velmor {
namespace test {
namespace atomio {

namespace {
int fileCounter = 0;

// Records the parent before its children, pairing each atom with its current file, so that a
// subtree whose atoms use different files can be restored exactly.
void CollectFiles(M4AAtom* atom, std::vector<std::pair<M4AAtom*, M4AByteIO*>>* out) {
    out->push_back({atom, atom->GetFile()});
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) CollectFiles(atom->Child(i), out);
}
}  // namespace

ReadTree::ReadTree(const Bytes& bytes) {
    std::string path = dir_.Write("in.mp4", bytes);
    io_.reset(new FileIO(path, 'r'));
    EXPECT_TRUE(io_->ok());
    root_ = CreateAtom(io_.get(), nullptr);
    root_->SetFile(io_.get());
    // The root spans the whole file: for 100 bytes, the end and the payload size are both 100.
    root_->startPosition = 0;
    root_->endPosition = io_->GetSize();
    root_->payloadSize = io_->GetSize();
    root_->Read();
}

ReadTree::~ReadTree() {
    // The atoms hold a plain pointer to the file, so the tree goes first.
    delete root_;
    io_->Close();
}

M4AAtom* ReadTree::At(const std::string& path) const {
    M4AAtom* a = root_->LocateAtom(path.c_str());
    EXPECT_NE(a, nullptr) << "no atom at " << path;
    return a;
}

M4AProperty* ReadTree::Prop(const std::string& path, uint32_t* index) const {
    M4AProperty* p = nullptr;
    uint32_t row = 0;
    if (!root_->LocateProperty(path.c_str(), &p, &row)) return nullptr;
    if (index) *index = row;
    return p;
}

uint64_t ReadTree::Int(const std::string& path) const {
    uint32_t row = 0;
    M4AProperty* p = Prop(path, &row);
    EXPECT_NE(p, nullptr) << "no property at " << path;
    // EXPECT_NE records the failure but does not leave the function, so null still has to be
    // handled here.
    if (!p) return UINT64_MAX;
    EXPECT_TRUE(p->IsInteger()) << path;
    return p->GetValue(row);
}

std::string ReadTree::Text(const std::string& path) const {
    uint32_t row = 0;
    M4AStringProperty* p = AsString(Prop(path, &row));
    if (!p) return "<absent>";
    const char* t = p->GetTypedValue(row);
    return t ? std::string(t) : std::string("<none>");
}

Bytes WriteAtoms(const std::vector<M4AAtom*>& atoms) {
    TempDir dir;
    std::string path = dir.File("out" + std::to_string(++fileCounter) + ".mp4");
    std::vector<std::pair<M4AAtom*, M4AByteIO*>> saved;
    // Must run before the redirection below, which overwrites these pointers.
    for (M4AAtom* a : atoms) CollectFiles(a, &saved);
    {
        FileIO out(path, 'w');
        EXPECT_TRUE(out.ok());
        for (M4AAtom* a : atoms) test::SetFileRecursive(a, &out);
        // Catching the error here lets the restoring loop run even when a write fails.
        ErrorInfo e = Raise([&] {
            for (M4AAtom* a : atoms) a->Write();
        });
        EXPECT_FALSE(e.raised) << "writing raised error " << e.number << " at " << e.place;
        for (auto& s : saved) s.first->SetFile(s.second);
        out.Close();
    }
    return ReadFile(path);
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
    // Clamping makes bad ranges empty: with 10 bytes, 12 to 20 becomes 10 to 10.
    if (to > bytes.size()) to = bytes.size();
    if (from > to) from = to;
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

std::string ChildTypes(const M4AAtom* atom) {
    std::string s;
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        if (!s.empty()) s += ' ';
        s += std::string(atom->Child(i)->GetType(), 4);
    }
    return s;
}

std::string HexOf(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

}  // namespace atomio
}  // namespace test
}  // namespace velmor
