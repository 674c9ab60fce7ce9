// The growable array that holds every list of the library. Elements are value
// types copied bitwise (integers and pointers); the array owns its storage,
// not what the elements point to.
#ifndef VELMOR_FOUNDATION_ARRAY_H
#define VELMOR_FOUNDATION_ARRAY_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor {

template <typename T>
class M4AArray {
    static_assert(std::is_trivially_copyable<T>::value,
                  "elements are copied bitwise");

    // The first storage of two elements of up to 8 bytes is the array
    // itself: most arrays of the tree hold one value (a field, an atom's only
    // child), and a heap block for each would cost more than the value. The
    // capacities stay what they were (2, 4, 8, ...; Resize's exact count).
    static const uint32_t kInline = sizeof(T) <= 8 ? 2 : 0;

public:
    uint32_t count = 0;
    uint32_t capacity = 0;
    T* elements = nullptr;

    M4AArray() = default;
    // Neither copied nor moved: `elements` may point into the array itself.
    M4AArray(const M4AArray&) = delete;
    M4AArray& operator=(const M4AArray&) = delete;
    ~M4AArray() { Release(); }

    // Bounds-checked on unsigned values, so an index of -1 is a range error.
    T& operator[](uint32_t index) {
        if (count == 0 || index > count - 1) ThrowRange("M4AArray::[]");
        return elements[index];
    }
    const T& operator[](uint32_t index) const {
        if (count == 0 || index > count - 1) ThrowRange("M4AArray::[]");
        return elements[index];
    }

    void Insert(const T& element, uint32_t index) {
        if (index > count) ThrowRange("M4AArray::Insert");
        T copy = element;  // the element may live inside the storage
        if (count == capacity) {
            uint32_t grown = capacity < 2 ? 2 : capacity * 2;
            if (grown < capacity) ThrowEmpty();
            Store(grown);
        }
        std::memmove(elements + index + 1, elements + index,
                     (count - index) * sizeof(T));
        elements[index] = copy;
        ++count;
    }

    void Add(const T& element) { Insert(element, count); }

    void Delete(uint32_t index) {
        if (count == 0 || index > count - 1) ThrowRange("M4AArray::Delete");
        std::memmove(elements + index, elements + index + 1,
                     (count - index - 1) * sizeof(T));
        --count;
    }

    // Sets count and capacity to n in one step; added elements are not
    // initialised (the caller fills them).
    void Resize(uint32_t n) {
        if (static_cast<uint64_t>(n) * sizeof(T) > SIZE_MAX) ThrowEmpty();
        Store(n);
        count = n;
    }

private:
    T* Inline() { return reinterpret_cast<T*>(inline_); }
    bool IsInline() const { return kInline && elements == reinterpret_cast<const T*>(inline_); }
    void Release() {
        if (!IsInline()) Free(elements);
        elements = nullptr;
        capacity = 0;
    }
    // Gives the storage room for exactly `n` elements, keeping the first
    // min(count, n) of them.
    void Store(uint32_t n) {
        uint32_t kept = count < n ? count : n;
        if (n == 0) {
            Release();
        } else if (n <= kInline) {
            if (!IsInline()) {
                T* old = elements;
                if (kept) std::memcpy(inline_, old, kept * sizeof(T));
                Free(old);
                elements = Inline();
            }
        } else if (IsInline() || !elements) {
            T* block = static_cast<T*>(Allocate(static_cast<size_t>(n) * sizeof(T)));
            if (kept) std::memcpy(block, elements, kept * sizeof(T));
            elements = block;
        } else {
            elements = static_cast<T*>(Reallocate(elements, static_cast<size_t>(n) * sizeof(T)));
        }
        capacity = n;
    }

    alignas(T) unsigned char inline_[kInline ? kInline * sizeof(T) : 1];
};

}  // namespace velmor

#endif
