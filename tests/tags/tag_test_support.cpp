/*
 * Builds small tagged audio files from nested atoms, opens them through the library, and writes
 * atoms back out as bytes that a test can compare. The builder functions stack: an item wraps a
 * data atom, meta wraps the items, and the file functions put the result under udta. A TagFile
 * stores its bytes in its own temporary folder, opens that copy, and keeps the bytes in source_
 * for later copying. Writing an atom points its subtree at an output stream for the length of the
 * call and then points it back, so the open tree stays usable.
 */
#include "tags/tag_test_support.h"

#include <stdexcept>

#include "atoms/atom.h"
#include "foundation/alloc.h"
#include "properties/property.h"
#include "support/atom_file.h"

namespace velmor {
namespace test {

Atom Data(const Bytes& payload, uint32_t flags) {
    return Atom("data", Cat({FullHeader(0, flags), Zeros(4), payload}));
}

Atom Item(const std::string& type, const Bytes& payload, uint32_t flags) {
    return Atom(type, {Data(payload, flags)});
}

Atom MetaHandler() {
    return Atom("hdlr", Cat({FullHeader(0, 0), U32(0), Str("mdir"), Str("appl"), Zeros(8),
                             U8(0)}));
}

Atom Meta(const std::vector<Atom>& items) {
    return Atom("meta", FullHeader(0, 0), {MetaHandler(), Atom("ilst", items)});
}

Atom Freeform(const std::string& mean, const std::string& name, const Bytes& payload,
              bool withMean, bool withName, bool withData) {
    // The order is fixed as mean, name, data, and a flag that is false drops only its own child.
    // The payload is marked 1 in every case.
    std::vector<Atom> children;
    if (withMean) children.push_back(Atom("mean", Cat({FullHeader(0, 0), Str(mean)})));
    if (withName) children.push_back(Atom("name", Cat({FullHeader(0, 0), Str(name)})));
    if (withData) children.push_back(Data(payload, 1));
    return Atom("----", children);
}

Bytes FileWithUdta(const std::vector<Atom>& udta) {
    AudioFileOptions options;
    options.udta = udta;
    return AudioFile(options);
}

Bytes FileWithItems(const std::vector<Atom>& items) { return FileWithUdta({Meta(items)}); }

Bytes UntaggedFile() { return AudioFile(); }

std::string CorpusPath(const std::string& name) {
    return std::string(VELMOR_CORPUS_DIR) + "/" + name;
}

std::string HexString(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A break comes before each group of 16 bytes, the first included, so the dump starts on
        // its own line. Bytes 0A FF give a newline, then "0A FF".
        out += (i % 16 == 0) ? "\n" : " ";
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

FreeOnExit::~FreeOnExit() { Free(text); }

// ------------------------------------------------------------------ TagFile

TagFile::TagFile(const Bytes& bytes) {
    source_ = bytes;
    Open(dir_.Write("tagged.m4a", bytes));
}

std::unique_ptr<TagFile> TagFile::FromCorpus(const std::string& name) {
    std::unique_ptr<TagFile> t(new TagFile());
    t->source_ = ReadFile(CorpusPath(name));
    // An empty read returns an object with file_ still null and ok() false, so callers must check
    // ok() before any lookup, which would dereference file_.
    if (t->source_.empty()) return t;
    t->Open(t->dir_.Write("corpus.m4a", t->source_));
    return t;
}

void TagFile::Open(const std::string& path) {
    path_ = path;
    file_ = new M4AFile();
    std::u16string wide = Utf16(path);
    file_->path = DuplicateWideString(wide.c_str());
    file_->mode = 'r';
    // Here both ok() and raised() stay false, which tells a stream that did not open from a tree
    // whose reading raised an error.
    if (!file_->Open("rb")) return;
    raised_ = RaisesLibraryError([&] { file_->ReadAtomTree(); });
    if (raised_) return;
    // A tree that has no track is still a tree (status 22); the tags do not
    // care about tracks.
    opened_ = file_->rootAtom != nullptr &&
              (file_->status == kStatusNone || file_->status == kStatusNoTrack ||
               file_->status == kStatusTrackFailed);
}

TagFile::~TagFile() {
    // file_ is null when FromCorpus stopped before opening.
    if (file_) {
        file_->CloseStream();
        delete file_;
    }
}

std::string TagFile::Children(const char* path) {
    M4AAtom* atom = Find(path);
    if (!atom) return "<absent>";
    std::string out;
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        if (i) out += " ";
        out += std::string(atom->Child(i)->GetType(), 4);
    }
    return out;
}

Bytes TagFile::Payload(const char* path, bool* found) {
    M4ABytesProperty* property = nullptr;
    uint32_t index = 0;
    bool ok = file_->FindBytesProperty(path, &property, &index);
    if (found) *found = ok;
    if (!ok) return Bytes();
    const uint8_t* b = property->GetValueReference(index);
    uint32_t n = property->GetValueSize(index);
    // A null value of size n comes back as n zero bytes, so its size still shows in a comparison.
    return b ? Bytes(b, b + n) : Bytes(n, 0);
}

uint32_t TagFile::Flags(const char* path) {
    M4AAtom* atom = Find(path);
    // Zero is a valid indicator, so a missing atom throws instead of returning a number.
    if (!atom) throw std::runtime_error(std::string("no atom at ") + path);
    return atom->GetFlags();
}

Bytes TagFile::WriteAtom(const char* path) {
    M4AAtom* atom = Find(path);
    if (!atom) return Bytes();
    std::string out = dir_.File("atom.bin");
    {
        FileIO io(out, 'w');
        if (!io.ok()) throw std::runtime_error("cannot create " + out);
        M4AByteIO* old = atom->GetFile();
        test::SetFileRecursive(atom, &io);
        try {
            atom->Write();
        } catch (...) {
            // io ends with this block, so the subtree must be pointed back before the exception
            // leaves it, or its atoms would keep a dangling pointer.
            test::SetFileRecursive(atom, old);
            throw;
        }
        test::SetFileRecursive(atom, old);
        io.Close();
    }
    return ReadFile(out);
}

std::unique_ptr<TagFile> TagFile::Rewritten() {
    Bytes written;
    M4AAtom* root = file_->FindAtom("");
    for (uint32_t i = 0; i < root->ChildCount(); ++i) {
        M4AAtom* child = root->Child(i);
        if (child->IsType("mdat") || child->IsType("free") || child->IsType("skip")) {
            // Media data and free space are copied as they are in the source.
            uint64_t end = child->endPosition < source_.size() ? child->endPosition
                                                               : source_.size();
            written.insert(written.end(), source_.begin() + child->startPosition,
                           source_.begin() + end);
            continue;
        }
        std::string out = dir_.File("part.bin");
        {
            FileIO io(out, 'w');
            if (!io.ok()) throw std::runtime_error("cannot create " + out);
            test::SetFileRecursive(child, &io);
            try {
                child->Write();
            } catch (...) {
                test::SetFileRecursive(child, file_);
                throw;
            }
            test::SetFileRecursive(child, file_);
            io.Close();
        }
        // Each child reuses the name part.bin, so its bytes are collected before the next round.
        Bytes part = ReadFile(out);
        written.insert(written.end(), part.begin(), part.end());
    }
    return std::unique_ptr<TagFile>(new TagFile(written));
}

}  // namespace test
}  // namespace velmor
