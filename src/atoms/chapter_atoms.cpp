#include "atoms/chapter_atoms.h"

namespace velmor {

M4AChplAtom::M4AChplAtom() : M4AVersionedAtom("chpl") {}

void M4AChplAtom::AddLayout(bool wide) {
    // `wide` is version 1: the reserved word before the count.
    if (wide) AppendReservedBytes("reserved", 4);
    count_ = new M4AInteger8Property("chapterCount");
    AddProperty(count_);
    chapters_ = new M4ATableProperty("chapters", count_);
    AddProperty(chapters_);
    chapters_->AddColumn(new M4AInteger64Property("startTime"));
    chapters_->AddColumn(new M4AStringProperty("title", true));
}

}  // namespace velmor
