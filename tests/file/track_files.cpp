/*
 * Builds small movies in memory as nested atoms and opens a written one for reading. Trak turns a
 * layout into one trak atom around sample entries such as Mp4aEntry makes, and Movie sets those
 * atoms in a moov behind the ftyp and the media. Nothing checks one table against another or
 * against the media, so a layout can describe samples far larger than the file. Chunk offsets are
 * absolute file positions, so TrackOf, MediaStart and Movie have to agree on what precedes the
 * media.
 */
#include "file/track_files.h"

#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor {
namespace test {

namespace {

// The identity transform that tkhd and mvhd share: 1.0 is 0x00010000 in the 16.16 fields, but
// 0x40000000 in the last one, which is 2.30.
Bytes Matrix() {
    return Cat({U32(0x00010000), U32(0), U32(0), U32(0), U32(0x00010000), U32(0), U32(0),
                U32(0), U32(0x40000000)});
}

// A descriptor with a one-byte size (all of these are small).
Bytes Descriptor(uint8_t tag, const Bytes& body) {
    // The body must stay within 127 bytes: the top bit of a size byte announces another size byte.
    return Cat({U8(tag), U8(uint8_t(body.size())), body});
}

Bytes Append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

Atom Esds(const EsdsFields& s) {
    // The stream type fills the upper six bits, above the upstream flag (0) and a reserved bit
    // that is 1; type 5 gives 0x15.
    Bytes dcd = Cat({U8(s.objectTypeId), U8(uint8_t((s.streamType << 2) | 1)),
                     U24(s.bufferSizeDB), U32(s.maxBitrate), U32(s.avgBitrate)});
    // Appended before dcd is wrapped, so the size of the enclosing descriptor counts it: 13 bytes
    // grow to 17 with the default two-byte body.
    if (!s.decoderSpecificInfo.empty()) dcd = Append(dcd, Descriptor(0x05, s.decoderSpecificInfo));
    Bytes es = Cat({U16(0), U8(0), Descriptor(0x04, dcd), Descriptor(0x06, U8(2))});
    return Atom("esds", Cat({FullHeader(0, 0), Descriptor(0x03, es)}));
}

Atom Mp4aEntry(uint16_t channels, uint16_t rate, const EsdsFields& esds) {
    // The rate is the integer half of a 16.16 field, so it cannot exceed 65535.
    Bytes body = Cat({Zeros(6), U16(1), Zeros(8), U16(channels), U16(16), Zeros(4), U16(rate),
                      U16(0)});
    return Atom("mp4a", body, {Esds(esds)});
}

Atom Mp4vEntry(const EsdsFields& esds) {
    Bytes body = Cat({Zeros(6), U16(1), Zeros(16), U16(320), U16(240), Zeros(14), Zeros(32),
                      Zeros(4)});
    return Atom("mp4v", body, {Esds(esds)});
}

Atom OpaqueEntry(const std::string& type) {
    return Atom(type, Cat({Zeros(6), U16(1), Zeros(70)}));
}

Atom Trak(const TrackLayout& s) {
    bool wide = s.version1;
    // Version 0 keeps only the low 32 bits, so a longer duration needs version1, which widens both
    // tkhd and mdhd.
    auto time = [wide](uint64_t v) { return wide ? U64(v) : U32(uint32_t(v)); };
    Bytes tkhd = Cat({FullHeader(wide ? 1 : 0, 1), time(0), time(0), U32(s.trackId), Zeros(4),
                      time(s.duration), Zeros(12), U16(0x0100), Zeros(2), Matrix(), U32(0),
                      U32(0)});
    Bytes mdhd = Cat({FullHeader(wide ? 1 : 0, 0), time(0), time(0), U32(s.timeScale),
                      time(s.duration), U16(0x55C4), U16(0)});
    Bytes hdlr = Cat({FullHeader(0, 0), U32(0), Str(s.handler), Zeros(12), CStr("Handler")});

    Bytes stts = Cat({FullHeader(0, 0), U32(uint32_t(s.stts.size()))});
    for (const auto& row : s.stts) stts = Append(stts, Cat({U32(row.first), U32(row.second)}));

    Bytes stsz;
    // A fixed size takes its count from sampleCount and ignores sizes, as no table follows it.
    if (s.fixedSize != 0) {
        stsz = Cat({FullHeader(0, 0), U32(s.fixedSize), U32(s.sampleCount)});
    } else {
        stsz = Cat({FullHeader(0, 0), U32(0), U32(uint32_t(s.sizes.size()))});
        for (uint32_t v : s.sizes) stsz = Append(stsz, U32(v));
    }

    Bytes stsc = Cat({FullHeader(0, 0), U32(uint32_t(s.stsc.size()))});
    for (const auto& row : s.stsc)
        stsc = Append(stsc, Cat({U32(row.first), U32(row.second), U32(1)}));

    Bytes offsets = Cat({FullHeader(0, 0), U32(uint32_t(s.chunkOffsets.size()))});
    for (uint64_t v : s.chunkOffsets) offsets = Append(offsets, s.co64 ? U64(v) : U32(uint32_t(v)));

    std::vector<Atom> stbl = {
        Atom("stsd", Cat({FullHeader(0, 0), U32(uint32_t(s.sampleEntries.size()))}),
             s.sampleEntries),
        Atom("stts", stts)};
    if (s.hasStsz) stbl.push_back(Atom("stsz", stsz));
    stbl.push_back(Atom("stsc", stsc));
    stbl.push_back(Atom(s.co64 ? "co64" : "stco", offsets));
    if (s.hasStss) stbl.push_back(Atom("stss", Cat({FullHeader(0, 0), U32(1), U32(1)})));
    for (const Atom& a : s.extraStbl) stbl.push_back(a);

    std::vector<Atom> mdia = {Atom("mdhd", mdhd)};
    if (s.hasHdlr) mdia.push_back(Atom("hdlr", hdlr));
    mdia.push_back(Atom(
        "minf", {Atom("smhd", Cat({FullHeader(0, 0), Zeros(4)})),
                 Atom("dinf", {Atom("dref", Cat({FullHeader(0, 0), U32(1)}),
                                    {Atom("url ", FullHeader(0, 1))})}),
                 Atom("stbl", stbl)}));
    std::vector<Atom> trak;
    if (s.hasTkhd) trak.push_back(Atom("tkhd", tkhd));
    if (!s.edits.empty()) {
        Bytes elst = Cat({FullHeader(s.elstVersion1 ? 1 : 0, 0), U32(uint32_t(s.edits.size()))});
        for (const TrackLayout::Edit& e : s.edits) {
            // The cast to 32 bits keeps an all-ones media time all ones, so the mark of an empty
            // edit survives in either version.
            if (s.elstVersion1)
                elst = Cat({elst, U64(e.segmentDuration), U64(e.mediaTime)});
            else
                elst = Cat({elst, U32(uint32_t(e.segmentDuration)), U32(uint32_t(e.mediaTime))});
            elst = Cat({elst, U16(1), U16(0)});
        }
        trak.push_back(Atom("edts", {Atom("elst", elst)}));
    }
    trak.push_back(Atom("mdia", mdia));
    return Atom("trak", trak);
}

namespace {
// Takes 24 bytes, 16 of them payload; with the 8-byte mdat header the media starts at 32.
const Bytes kFtyp = Atom("ftyp", Cat({Str("M4A "), U32(0), Str("M4A "), Str("mp42")})).Serialize();
}

uint64_t MediaStart() { return kFtyp.size() + 8; }

TrackLayout TrackOf(uint32_t id, const std::string& handler) {
    TrackLayout t;
    t.trackId = id;
    t.handler = handler;
    t.chunkOffsets = {MediaStart()};
    return t;
}

Bytes Movie(const MovieLayout& s) {
    // The movie duration stays 2000 ticks whatever the tracks hold, 2 s at the default time scale.
    Bytes mvhd = Cat({FullHeader(0, 0), U32(0), U32(0), U32(s.movieTimeScale), U32(2000),
                      U32(0x00010000), U16(0x0100), Zeros(10), Matrix(), Zeros(24), U32(9)});
    std::vector<Atom> moov;
    if (s.hasMvhd) moov.push_back(Atom("mvhd", mvhd));
    for (const Atom& t : s.traks) moov.push_back(t);
    for (const Atom& a : s.moovExtra) moov.push_back(a);
    Bytes out = kFtyp;
    // The media precedes moov, so its position does not depend on the size of the tables.
    if (s.hasMdat) out = Append(out, Atom("mdat", s.media).Serialize());
    return Append(out, Atom("moov", moov).Serialize());
}

std::unique_ptr<M4AFile> OpenRead(const std::string& path) {
    std::unique_ptr<M4AFile> file(new M4AFile());
    std::u16string wide = Utf16(path);
    file->path = DuplicateWideString(reinterpret_cast<const PathChar*>(wide.c_str()));
    file->mode = 'r';
    if (file->Open("rb")) {
        try {
            file->ReadAtomTree();
        } catch (M4AError* e) {
            // The error arrives as a pointer and is released here; a status already set is kept,
            // and the caller gets the file object even after a failure.
            M4AError::Release(e);
            if (file->status == 0) file->status = kStatusReadError;
        }
    }
    return file;
}

}  // namespace test
}  // namespace velmor
