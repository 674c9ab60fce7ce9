#include "atoms/item_catalogue.h"

namespace velmor {

const ItemInfo* FindItem(const char* type) {
    // Types shorter than four bytes compare as if padded with zero bytes.
    char key[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && type[i]; ++i) key[i] = type[i];
    for (const ItemInfo& item : kItemCatalogue)
        if (SameItemType(item.type, key)) return &item;
    return nullptr;
}

const ItemInfo* FindItemOfCode(int code) {
    if (code == kNoItemCode) return nullptr;
    for (const ItemInfo& item : kItemCatalogue)
        if (item.code == code) return &item;
    return nullptr;
}

}  // namespace velmor
