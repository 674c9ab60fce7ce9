// The catalogue of the tag items the library knows, one row per item type of
// moov.udta.meta.ilst: the code of velmor.h's predefined tags that reaches
// it, the form of its values, and the name `velmor` lists and sets it by.
// The rows are the library's own table (the same one its atoms and tags are
// made from), read only; they live as long as the program.
#ifndef VELMOR_ITEMS_API_H
#define VELMOR_ITEMS_API_H

#include <string>
#include <vector>

namespace velmor {

enum class ItemForm {
    Text,      // UTF-8 text
    Pair,      // number and total (track, disc)
    Number,    // a number or flag; `maximum` is its largest value
    Genre,     // the ID3 genre number + 1 (gnre)
    Picture,   // one picture per value (covr)
    Freeform,  // mean, name and values ("----")
    Bytes,     // values the library does not decode
};

struct CatalogueItem {
    const char* type;  // four bytes, the copyright sign as the byte 0xA9
    int code;          // the predefined tag code (0 to 50), or -1 for none
    ItemForm form;
    unsigned maximum;  // Number: 1 for a flag, 255 for one byte, 65535; else 0
    const char* name;  // the tool's name ("title", "sort-artist"), "" for none
    bool option;       // `velmor set` has an option of that name (items without a code)
};

// Every row, in the catalogue's order: the codes 0 to 50 in code order (the
// genre's two items under 12), then the items without a code.
const std::vector<CatalogueItem>& ItemCatalogue();

// The row of an item type (its four bytes as stored), or null.
const CatalogueItem* FindCatalogueItem(const std::string& type);

}  // namespace velmor

#endif
