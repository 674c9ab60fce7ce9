/*
 * Builds MP4 files in memory, byte by byte, and provides the scratch folder and file access that
 * tests use with them. Small encoders produce big-endian fields, Cat joins them into payloads, and
 * Atom::Serialize wraps payloads and children in size and type headers, working from the inside
 * out. AudioFile puts a whole file together from the options, with AudioTrak supplying the track
 * and the chunk offset tying its tables to the media bytes. The file helpers below convert UTF-8
 * paths and hand the work to the native functions or the library's own stream.
 */
#include "support/mp4_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/error.h"
#include "io/file.h"
#include "support/scratch.h"

namespace velmor {
namespace test {

Bytes U8(uint8_t v) { return Bytes{v}; }
Bytes U16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
// The top byte of v is dropped, so values must stay below 2^24.
Bytes U24(uint32_t v) { return Bytes{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes U32(uint32_t v) {
    return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes U64(uint64_t v) {
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes CStr(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Characters that are not hex digits are skipped, so "12 10" gives the bytes 0x12 and 0x10. A pair
// may be split by a space, and a single digit left at the end is dropped.
Bytes Hex(const std::string& hex) {
    Bytes out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(uint8_t(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes FullHeader(uint8_t version, uint32_t flags) {
    return Cat({U8(version), U24(flags)});
}

Bytes Atom::Serialize() const {
    // The payload goes before the children because atoms such as stsd and dref have fields of
    // their own ahead of their child atoms.
    Bytes body = payload;
    for (const Atom& c : children) {
        Bytes b = c.Serialize();
        body.insert(body.end(), b.begin(), b.end());
    }
    Bytes t = Str(type);
    // A shorter type is padded with spaces and a longer one cut, keeping the header at its fixed
    // length.
    t.resize(4, ' ');
    Bytes out;
    if (largeSize) {
        // The header counts in the size: 4 bytes of size, 4 of type and 8 of large size make 16,
        // and the short form below has 8. An override changes the stated number and not the bytes
        // that follow, so a test can build an atom whose size is untrue.
        uint64_t size = overrideSize ? sizeOverride : body.size() + 16;
        // A 32-bit size of 1 tells the reader that the real size follows the type as 64 bits.
        out = Cat({U32(1), t, U64(size)});
    } else {
        uint64_t size = overrideSize ? sizeOverride : body.size() + 8;
        out = Cat({U32(uint32_t(size)), t});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Serialize(const std::vector<Atom>& atoms) {
    Bytes out;
    for (const Atom& a : atoms) {
        Bytes b = a.Serialize();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

namespace {

Bytes Matrix() {
    return Cat({U32(0x00010000), U32(0), U32(0), U32(0), U32(0x00010000), U32(0),
                U32(0), U32(0), U32(0x40000000)});
}

// Descriptors nest, and each length is written as one byte, which holds up to 127 in this format.
// Here dsi takes 4 bytes and dcd 17, dc is 19 with its header, and es comes to 2 + 1 + 19 + 3 =
// 25. A longer decoder configuration would also need its own length byte changed.
Bytes Esds(const AudioFileOptions& o) {
    Bytes dsi = Cat({U8(0x05), U8(2), Hex("12 10")});
    Bytes dcd = Cat({U8(0x40), U8(0x15), U24(o.sampleSize), U32(o.maxBitrate),
                     U32(o.avgBitrate), dsi});
    Bytes dc = Cat({U8(0x04), U8(uint8_t(dcd.size())), dcd});
    Bytes sl = Hex("06 01 02");
    Bytes es = Cat({U16(0), U8(0), dc, sl});
    return Cat({FullHeader(0, 0), U8(0x03), U8(uint8_t(es.size())), es});
}

}  // namespace

// All samples lie in a single chunk: stsc puts sampleCount samples into chunk 1 and stco has one
// entry. chunkOffset is the position of the first media byte counted from the start of the file,
// and must fit in 32 bits.
Atom AudioTrak(const AudioFileOptions& o, uint64_t chunkOffset) {
    Bytes tkhd = Cat({FullHeader(0, 1), U32(0), U32(0), U32(o.trackId), Zeros(4),
                      U32(o.duration), Zeros(12), U16(0x0100), Zeros(2), Matrix(),
                      U32(0), U32(0)});
    Bytes mdhd = Cat({FullHeader(0, 0), U32(0), U32(0), U32(o.timeScale),
                      U32(o.duration), U16(0x55C4), U16(0)});
    Bytes hdlr = Cat({FullHeader(0, 0), U32(0), Str("soun"), Zeros(12),
                      CStr("SoundHandler")});
    Bytes mp4a = Cat({Zeros(6), U16(1), Zeros(8), U16(o.channels), U16(16),
                      Zeros(4), U16(o.sampleRate), U16(0)});
    // stsz states a common size of 0, which obliges it to list a size for each sample, even though
    // they are equal here.
    Bytes sizes;
    for (uint32_t i = 0; i < o.sampleCount; ++i) {
        Bytes s = U32(o.sampleSize);
        sizes.insert(sizes.end(), s.begin(), s.end());
    }
    return Atom("trak",
                {Atom("tkhd", tkhd),
                 Atom("mdia",
                      {Atom("mdhd", mdhd), Atom("hdlr", hdlr),
                       Atom("minf",
                            {Atom("smhd", Cat({FullHeader(0, 0), Zeros(4)})),
                             Atom("dinf", {Atom("dref", Cat({FullHeader(0, 0), U32(1)}),
                                                {Atom("url ", FullHeader(0, 1))})}),
                             Atom("stbl",
                                  {Atom("stsd", Cat({FullHeader(0, 0), U32(1)}),
                                        {Atom("mp4a", mp4a, {Atom("esds", Esds(o))})}),
                                   Atom("stts", Cat({FullHeader(0, 0), U32(1),
                                                     U32(o.sampleCount),
                                                     U32(o.sampleDelta)})),
                                   Atom("stsz", Cat({FullHeader(0, 0), U32(0),
                                                     U32(o.sampleCount), sizes})),
                                   Atom("stsc", Cat({FullHeader(0, 0), U32(1), U32(1),
                                                     U32(o.sampleCount), U32(1)})),
                                   Atom("stco", Cat({FullHeader(0, 0), U32(1),
                                                     U32(uint32_t(chunkOffset))}))})})})});
}

Bytes AudioFile(const AudioFileOptions& o) {
    // With 20 bytes of payload this atom takes 28 in the file.
    Atom ftyp("ftyp", Cat({Str("M4A "), U32(0), Str("M4A "), Str("mp42"), Str("isom")}));
    // The movie header counts in thousandths of a second. The product is formed in 64 bits because
    // 32 would overflow from a duration of 4,294,968 units, about 97 seconds at 44100 per second.
    // timeScale must not be 0.
    Bytes mvhd = Cat({FullHeader(0, 0), U32(0), U32(0), U32(1000),
                      U32(uint32_t(uint64_t(o.duration) * 1000 / o.timeScale)),
                      U32(0x00010000), U16(0x0100), Zeros(10), Matrix(), Zeros(24),
                      U32(o.trackId + 1)});
    // Each sample starts 7 higher than the one before: sample 2 begins 14, 15, 16. A wrong offset
    // or order therefore tends to show in the bytes.
    Bytes media;
    for (uint32_t i = 0; i < o.sampleCount; ++i)
        for (uint32_t j = 0; j < o.sampleSize; ++j)
            media.push_back(uint8_t((i * 7 + j) & 0xFF));
    Atom mdat("mdat", media);

    auto build = [&](uint64_t chunkOffset) {
        std::vector<Atom> moovChildren = {Atom("mvhd", mvhd), AudioTrak(o, chunkOffset)};
        if (!o.udta.empty()) moovChildren.push_back(Atom("udta", o.udta));
        return Atom("moov", moovChildren);
    };
    Bytes ftypBytes = ftyp.Serialize();
    if (o.moovFirst) {
        // The offset depends on the length of moov, which itself contains the offset. A first
        // build with 0 gives the length; the second has the same length, as the stco entry is 4
        // bytes whatever its value. The 8 added is the mdat header.
        Bytes moov0 = build(0).Serialize();
        uint64_t offset = ftypBytes.size() + moov0.size() + 8;
        return Cat({ftypBytes, build(offset).Serialize(), mdat.Serialize()});
    }
    // With the media first, the length of moov does not matter: 28 bytes of ftyp and 8 of mdat
    // header put the first sample at 36.
    uint64_t offset = ftypBytes.size() + 8;
    return Cat({ftypBytes, mdat.Serialize(), build(offset).Serialize()});
}

// ------------------------------------------------------------------ files

TempDir::TempDir() {
    std::u16string made = velmor_test::MakeTempFolder();
    // Throwing here means the destructor does not run, so no removal is tried with an empty path.
    if (made.empty()) throw std::runtime_error("cannot create a temporary folder");
    path_ = velmor_test::ToUtf8(made);
}

TempDir::~TempDir() { velmor_test::RemoveNativeTree(Utf16(path_)); }

std::string TempDir::Write(const std::string& name, const Bytes& bytes) const {
    std::string p = File(name);
    WriteFile(p, bytes);
    return p;
}

Bytes ReadFile(const std::string& path) {
    Bytes bytes;
    velmor_test::ReadNativeFile(Utf16(path), &bytes);
    return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    velmor_test::WriteNativeFile(Utf16(path), bytes);
}

bool CopyFile(const std::string& from, const std::string& to) {
    Bytes bytes;
    // The target is not touched if the source cannot be read.
    return velmor_test::ReadNativeFile(Utf16(from), &bytes) &&
           velmor_test::WriteNativeFile(Utf16(to), bytes);
}

std::u16string Utf16(const std::string& utf8) { return velmor_test::FromUtf8(utf8); }

FileIO::FileIO(const std::string& path, char m) {
    std::u16string wide = Utf16(path);
    // 'w' creates or empties the file, 'u' opens an existing one for reading and writing, and
    // other letters read.
    const char* how = m == 'w' ? "wb" : (m == 'u' ? "rb+" : "rb");
    platform::File* f = platform::Open(reinterpret_cast<const PathChar*>(wide.c_str()), how);
    if (!f) return;
    stream = new M4AStream(f);
    // An update counts as 'r' here, so currentSize is taken from the existing file for it too.
    mode = (m == 'w') ? 'w' : 'r';
    if (mode == 'r') {
        uint64_t size = 0;
        stream->Size(&size);
        currentSize = size;
    }
}

FileIO::~FileIO() { Close(); }

void FileIO::Close() {
    if (stream) {
        stream->Close();
        delete stream;
        // Cleared so that a second Close, such as the destructor's after an explicit one, does
        // nothing.
        stream = nullptr;
    }
}

}  // namespace test
}  // namespace velmor
