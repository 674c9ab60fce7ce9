// The item catalogue as the C++ interface shows it: a view of the library's
// own table, row for row.
#include <cstddef>

#include "atoms/item_catalogue.h"
#include "velmor/items.h"

namespace velmor {

namespace {

// The number layouts are listed rather than left to a default, so that a compiler which checks
// enum switches can report a layout added without a form here.
ItemForm FormOf(ItemLayout layout) {
    switch (layout) {
        case ItemLayout::kText: return ItemForm::Text;
        case ItemLayout::kPair: return ItemForm::Pair;
        case ItemLayout::kGenre: return ItemForm::Genre;
        case ItemLayout::kPicture: return ItemForm::Picture;
        case ItemLayout::kFreeform: return ItemForm::Freeform;
        case ItemLayout::kBytes: return ItemForm::Bytes;
        case ItemLayout::kFlag8:
        case ItemLayout::kFlag16:
        case ItemLayout::kLowByte:
        case ItemLayout::kWord:
        case ItemLayout::kLong:
        case ItemLayout::kKind:
        case ItemLayout::kRating: break;
    }
    return ItemForm::Number;
}

}  // namespace

const std::vector<CatalogueItem>& ItemCatalogue() {
    // Made once, on first use, and never destroyed.
    static const std::vector<CatalogueItem>* rows = [] {
        auto* out = new std::vector<CatalogueItem>();
        // One row per table entry, in table order and with none skipped: FindCatalogueItem uses a
        // position in kItemCatalogue as an index into this vector.
        for (const ItemInfo& i : kItemCatalogue) {
            ItemForm form = FormOf(i.layout);
            out->push_back({i.type, i.code, form,
                            form == ItemForm::Number ? ItemMaximum(i.layout) : 0u, i.name,
                            i.option});
        }
        return out;
    }();
    return *rows;
}

// The found row's distance from the start of the table is the index, so a hit on the fourth entry
// returns element 3. The vector is not changed once built, so the pointer stays valid.
const CatalogueItem* FindCatalogueItem(const std::string& type) {
    if (type.size() != 4) return nullptr;
    const ItemInfo* row = FindItem(type.c_str());
    if (!row) return nullptr;
    return &ItemCatalogue()[static_cast<size_t>(row - kItemCatalogue)];
}

}  // namespace velmor
