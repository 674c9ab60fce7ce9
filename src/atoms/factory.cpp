// The atom factory: one table from four-character type to class, and the
// item catalogue for the tag items.
#include <cstring>

#include "atoms/atom.h"
#include "atoms/audio_atoms.h"
#include "atoms/hint_atoms.h"
#include "atoms/item_catalogue.h"
#include "atoms/meta_atoms.h"
#include "atoms/sample_atoms.h"
#include "atoms/structure_atoms.h"

namespace velmor {

namespace {

// One signature for all makers lets the table hold plain function pointers; a maker ignores the
// arguments it has no use for.
typedef M4AAtom* (*Maker)(M4AByteIO* file, const char* type);

template <typename T>
M4AAtom* Make(M4AByteIO*, const char*) {
    return new T();
}
M4AAtom* MakeSkip(M4AByteIO*, const char*) {
    M4AAtom* a = new M4AFreeAtom();
    a->SetType("skip");
    return a;
}
M4AAtom* MakeTrackReference(M4AByteIO*, const char* type) {
    return new M4ATrackReferenceTypeAtom(type);
}
// The atom of a tag item, as the item catalogue says it is made; null for
// an item it does not make.
M4AAtom* MakeItem(M4AByteIO* file, const ItemInfo& item) {
    switch (item.atom) {
        case ItemAtom::kNone:
            return nullptr;
        case ItemAtom::kItem:
            return new M4AItemAtom(item.type, true, true);
        case ItemAtom::kDataOptional:
            return new M4AItemAtom(item.type, false, true);
        case ItemAtom::kManyData:
            return new M4AItemAtom(item.type, true, false);
        case ItemAtom::kCopyright:
            return new M4ACprtAtom(file);
        case ItemAtom::kFreeform:
            return new M4AFreeformAtom();
    }
    return nullptr;
}

// Both pointers refer to static data, so a row owns nothing and needs no cleanup.
struct Entry {
    const char* type;
    Maker make;
};

const Entry kTable[] = {
    // Movie, track and media structure.
    {"ftyp", Make<M4AFtypAtom>},
    {"moov", Make<M4AMoovAtom>},
    {"mvhd", Make<M4AMvhdAtom>},
    {"iods", Make<M4AIodsAtom>},
    {"trak", Make<M4ATrakAtom>},
    {"tkhd", Make<M4ATkhdAtom>},
    {"tref", Make<M4ATrefAtom>},
    {"dpnd", MakeTrackReference},
    {"hint", MakeTrackReference},
    {"ipir", MakeTrackReference},
    {"mpod", MakeTrackReference},
    {"sync", MakeTrackReference},
    {"edts", Make<M4AEdtsAtom>},
    {"elst", Make<M4AElstAtom>},
    {"mdia", Make<M4AMdiaAtom>},
    {"mdhd", Make<M4AMdhdAtom>},
    {"hdlr", Make<M4AHdlrAtom>},
    {"minf", Make<M4AMinfAtom>},
    {"vmhd", Make<M4AVmhdAtom>},
    {"smhd", Make<M4ASmhdAtom>},
    {"hmhd", Make<M4AHmhdAtom>},
    {"nmhd", Make<M4ANmhdAtom>},
    {"dinf", Make<M4ADinfAtom>},
    {"dref", Make<M4ADrefAtom>},
    {"url ", Make<M4AUrlAtom>},
    {"urn ", Make<M4AUrnAtom>},
    {"stbl", Make<M4AStblAtom>},
    {"mdat", Make<M4AMdatAtom>},
    {"free", Make<M4AFreeAtom>},
    {"skip", MakeSkip},
    // Sample tables and sample entries.
    {"stsd", Make<M4AStsdAtom>},
    {"stts", Make<M4ASttsAtom>},
    {"ctts", Make<M4ACttsAtom>},
    {"stsz", Make<M4AStszAtom>},
    {"stsc", Make<M4AStscAtom>},
    {"stco", Make<M4AStcoAtom>},
    {"co64", Make<M4ACo64Atom>},
    {"stss", Make<M4AStssAtom>},
    {"stsh", Make<M4AStshAtom>},
    {"stdp", Make<M4AStdpAtom>},
    {"mp4a", Make<M4AMp4aAtom>},
    {"mp4s", Make<M4AMp4sAtom>},
    {"mp4v", Make<M4AMp4vAtom>},
    {"enca", Make<M4AEncaAtom>},
    {"encv", Make<M4AEncvAtom>},
    {"esds", Make<M4AEsdsAtom>},
    // Other audio codecs and QuickTime sound entries.
    {"wave", Make<M4AWaveAtom>},
    {"alac", Make<M4AAlacAtom>},
    {"ac-3", Make<M4AAc3EntryAtom>},
    {"ec-3", Make<M4AEac3EntryAtom>},
    {"Opus", Make<M4AOpusEntryAtom>},
    {"fLaC", Make<M4AFlacEntryAtom>},
    {"dac3", Make<M4ADac3Atom>},
    {"dec3", Make<M4ADec3Atom>},
    {"dOps", Make<M4ADOpsAtom>},
    {"dfLa", Make<M4ADfLaAtom>},
    // Hint, fragment and protection.
    {"hnti", Make<M4AHntiAtom>},
    {"rtp ", Make<M4ARtpAtom>},
    {"sdp ", Make<M4ASdpAtom>},
    {"hinf", Make<M4AHinfAtom>},
    {"trpy", Make<M4ATrpyAtom>},
    {"nump", Make<M4ANumpAtom>},
    {"tpyl", Make<M4ATpylAtom>},
    {"maxr", Make<M4AMaxrAtom>},
    {"dmed", Make<M4ADmedAtom>},
    {"dimm", Make<M4ADimmAtom>},
    {"drep", Make<M4ADrepAtom>},
    {"tmin", Make<M4ATminAtom>},
    {"tmax", Make<M4ATmaxAtom>},
    {"pmax", Make<M4APmaxAtom>},
    {"dmax", Make<M4ADmaxAtom>},
    {"payt", Make<M4APaytAtom>},
    {"tims", Make<M4ATimsAtom>},
    {"tsro", Make<M4ATsroAtom>},
    {"snro", Make<M4ASnroAtom>},
    {"mvex", Make<M4AMvexAtom>},
    {"trex", Make<M4ATrexAtom>},
    {"moof", Make<M4AMoofAtom>},
    {"mfhd", Make<M4AMfhdAtom>},
    {"traf", Make<M4ATrafAtom>},
    {"tfhd", Make<M4ATfhdAtom>},
    {"trun", Make<M4ATrunAtom>},
    {"sinf", Make<M4ASinfAtom>},
    {"frma", Make<M4AFrmaAtom>},
    {"schm", Make<M4ASchmAtom>},
    {"schi", Make<M4ASchiAtom>},
    {"iKMS", Make<M4AIKMSAtom>},
    {"iSFM", Make<M4AISFMAtom>},
    // User data and metadata; the tag items are made from the item catalogue.
    {"udta", Make<M4AUdtaAtom>},
    {"meta", Make<M4AMetaAtom>},
    {"ilst", Make<M4AIlstAtom>},
    {"data", Make<M4ADataAtom>},
    {"mean", Make<M4AMeanAtom>},
    {"name", Make<M4ANameAtom>},
};

// Taken from the array itself, so a new row is searched without another change.
const uint32_t kTableSize = sizeof(kTable) / sizeof(kTable[0]);

// Needs a non-null type, which CreateAtom ensures. The result points into the static table and
// must not be freed; null means that no row matches.
const Entry* Find(const char* type) {
    // Types shorter than four bytes compare as if padded with zero bytes.
    char key[4] = {0, 0, 0, 0};
    // Stops at the first zero byte, so a short string is not read past its end. "url" becomes 'u',
    // 'r', 'l', 0 and does not match "url ", and a damaged type with a zero byte in it matches no
    // row. Bytes after the fourth are ignored.
    for (int i = 0; i < 4 && type[i]; ++i) key[i] = type[i];
    for (uint32_t i = 0; i < kTableSize; ++i)
        if (std::memcmp(kTable[i].type, key, 4) == 0) return &kTable[i];
    // An unlisted type is an ordinary outcome and not an error; the caller falls back to a generic
    // atom.
    return nullptr;
}

}  // namespace

M4AAtom* CreateAtom(M4AByteIO* file, const char* type) {
    if (!type) return new M4ARootAtom();
    const Entry* e = Find(type);
    if (e) return e->make(file, type);
    const ItemInfo* item = FindItem(type);
    if (item) {
        M4AAtom* atom = MakeItem(file, *item);
        if (atom) return atom;
    }
    // The QuickTime sound entries share one class, whose list of types
    // lives beside it. They are only read, never made, so their types come
    // from an atom header: four bytes, which may include zero bytes.
    if (file && IsSoundEntryType(type)) return new M4ASoundEntryAtom(type);
    return new M4AAtom(type, true);
}

}  // namespace velmor
