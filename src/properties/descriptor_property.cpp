/*
 * Keeps an ordered list of owned descriptors whose tags lie in one range, and reads, writes and
 * searches them as a single property. Read and Generate both add through AddDescriptor, which
 * checks the tag, creates the object and passes on the parent atom. M4AQosQualifierProperty
 * supplies its own factory for the creation step.
 */
#include "properties/descriptor_property.h"

#include "descriptors/descriptor.h"
#include "foundation/error.h"
#include "foundation/path.h"

namespace velmor {

// A highestTag of 0 means a single tag: lowest 3 and highest 0 accept only 3.
M4ADescriptorProperty::M4ADescriptorProperty(const char* name, uint8_t lowestTag,
                                             uint8_t highestTag, bool mandatory,
                                             bool single)
    : M4AProperty(name),
      lowestTag_(lowestTag),
      highestTag_(highestTag ? highestTag : lowestTag),
      mandatory_(mandatory),
      single_(single) {}

M4ADescriptorProperty::~M4ADescriptorProperty() {
    for (uint32_t i = 0; i < descriptors_.count; ++i)
        delete descriptors_.elements[i];
}

void M4ADescriptorProperty::SetParentAtom(M4AAtom* atom) {
    parentAtom_ = atom;
    for (uint32_t i = 0; i < descriptors_.count; ++i)
        descriptors_.elements[i]->SetParentAtom(atom);
}

bool M4ADescriptorProperty::IsModified() const {
    if (modified_) return true;
    for (uint32_t i = 0; i < descriptors_.count; ++i)
        if (descriptors_.elements[i]->IsModified()) return true;
    return false;
}

void M4ADescriptorProperty::ForgetModified() {
    modified_ = false;
    for (uint32_t i = 0; i < descriptors_.count; ++i)
        descriptors_.elements[i]->ForgetModified();
}

// Can only shrink the list, as a new descriptor would need a tag; a larger n raises the empty
// error. Deleting from the end keeps the indexes of the remaining descriptors.
void M4ADescriptorProperty::SetCount(uint32_t n) {
    if (n > descriptors_.count) ThrowEmpty();
    if (n < descriptors_.count) modified_ = true;
    while (descriptors_.count > n) {
        uint32_t last = descriptors_.count - 1;
        delete descriptors_.elements[last];
        descriptors_.Delete(last);
    }
}

M4ADescriptor* M4ADescriptorProperty::CreateDescriptor(uint8_t tag) {
    return velmor::CreateDescriptor(tag);
}

// Returns null, with the list unchanged, for a tag out of range or one the factory makes nothing
// for. The modified flag is set for descriptors that Read adds too, until ForgetModified clears
// it.
M4ADescriptor* M4ADescriptorProperty::AddDescriptor(uint8_t tag) {
    if (tag < lowestTag_ || tag > highestTag_) return nullptr;
    M4ADescriptor* d = CreateDescriptor(tag);
    if (!d) return nullptr;
    try {
        descriptors_.Add(d);
    } catch (...) {
        delete d;
        throw;
    }
    d->SetParentAtom(parentAtom_);
    modified_ = true;
    return d;
}

void M4ADescriptorProperty::Generate() {
    if (mandatory_ && single_) {
        M4ADescriptor* d = AddDescriptor(lowestTag_);
        if (d) d->Generate();
    }
}

void M4ADescriptorProperty::Read(M4AByteIO& file, uint32_t) {
    if (omitted_) return;
    uint64_t start = file.GetPosition();
    for (;;) {
        // A limit of 0 means none. It is tested only between descriptors, so one that starts
        // before the limit is still read whole.
        if (sizeLimit_ != 0 && file.GetPosition() >= start + sizeLimit_) break;
        // The list also ends at the end of its atom: a tag byte there belongs
        // to whatever follows.
        if (file.Remaining() == 0) break;
        uint8_t tag = 0;
        // Peeking leaves the tag unread, for the descriptor's own Read or for whatever follows the
        // list.
        file.PeekBytes(&tag, 1);
        if (tag < lowestTag_ || tag > highestTag_) break;
        M4ADescriptor* d = AddDescriptor(tag);
        if (!d) break;
        d->Read(file);
        d->KeepSurplus(file);
    }
}

void M4ADescriptorProperty::Write(M4AByteIO& file, uint32_t) {
    if (omitted_) return;
    for (uint32_t i = 0; i < descriptors_.count; ++i)
        descriptors_.elements[i]->Write(file);
}

// A property without a name is transparent: the whole path goes to its descriptors. Otherwise the
// first component must match; alone it yields this property, but with an index and nothing after
// it the search fails. With more path, index 1 asks only the second descriptor, while no index
// takes the first match in list order.
bool M4ADescriptorProperty::FindProperty(const char* path, M4AProperty** property,
                                         uint32_t* index) {
    if (!name_ || !*name_) {
        for (uint32_t i = 0; i < descriptors_.count; ++i)
            if (descriptors_.elements[i]->FindProperty(path, property, index))
                return true;
        return false;
    }
    if (!MatchComponent(name_, path)) return false;
    uint32_t n = 0;
    bool hasIndex = ParseIndex(path, &n);
    if (hasIndex && n >= descriptors_.count) return false;
    const char* rest = NextComponent(path);
    if (rest) {
        if (hasIndex)
            return descriptors_.elements[n]->FindProperty(rest, property, index);
        for (uint32_t i = 0; i < descriptors_.count; ++i)
            if (descriptors_.elements[i]->FindProperty(rest, property, index))
                return true;
        return false;
    }
    if (hasIndex) return false;
    if (property) *property = this;
    return true;
}

M4ADescriptor* M4AQosQualifierProperty::CreateDescriptor(uint8_t tag) {
    return CreateQosQualifier(tag);
}

}  // namespace velmor
