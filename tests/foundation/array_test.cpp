/*
 * Checks M4AArray through its public fields and calls: growth by doubling, insertion and deletion
 * with their shifts, rejected indices, and exact resizing. Most tests fill an array with Add,
 * apply one operation, then compare count, capacity and the elements with literal values or a
 * std::vector kept in step. Failures arrive as thrown M4AError pointers, which Raised turns into a
 * return value so that a test can read the fields and release the error afterwards.
 */
#include "foundation/array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace velmor {
namespace {

// Runs `action` and returns the error it raised (null when none); the test
// owns the error and releases it.
M4AError* Raised(const std::function<void()>& action) {
    try {
        action();
    } catch (M4AError* e) {
        return e;
    }
    return nullptr;
}

// Copies the first count elements by pointer rather than through operator[], so the result does
// not depend on the index check under test. An empty array has null elements and a zero count,
// which gives an empty range.
template <typename T>
std::vector<T> Contents(const M4AArray<T>& a) {
    return std::vector<T>(a.elements, a.elements + a.count);
}

template <typename T>
class ArrayGrowth : public ::testing::Test {};

// Element sizes of 1, 2, 4 and 8 bytes plus a pointer type, so that size arithmetic in the growth
// is run for each width.
typedef ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, void*> ElementTypes;
TYPED_TEST_SUITE(ArrayGrowth, ElementTypes);

TYPED_TEST(ArrayGrowth, CapacityRunsTwoFourEightSixteen) {
    M4AArray<TypeParam> a;
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.elements, nullptr);
    // Entry i is the capacity after i + 1 inserts. The third insert finds 2 slots full and doubles
    // to 4, the fifth goes to 8 and the ninth to 16.
    const uint32_t expected[] = {2, 2, 4, 4, 8, 8, 8, 8, 16, 16};
    for (uint32_t i = 0; i < 10; ++i) {
        a.Add(TypeParam());
        EXPECT_EQ(a.count, i + 1);
        EXPECT_EQ(a.capacity, expected[i]) << "after insert " << i + 1;
    }
}

TEST(Array, InsertPlacesBeforeIndexAndAppendsAtCount) {
    struct Case {
        const char* name;
        std::vector<uint32_t> before;
        uint32_t element;
        uint32_t index;
        std::vector<uint32_t> after;
    };
    // Three added elements leave a capacity of 4, so those inserts shift within the existing
    // storage. Four fill it, so the last case has to grow before it can append.
    const Case cases[] = {
        {"into empty", {}, 7, 0, {7}},
        {"at front", {1, 2, 3}, 9, 0, {9, 1, 2, 3}},
        {"in middle", {1, 2, 3}, 9, 1, {1, 9, 2, 3}},
        {"before last", {1, 2, 3}, 9, 2, {1, 2, 9, 3}},
        {"at count appends", {1, 2, 3}, 9, 3, {1, 2, 3, 9}},
        {"at count when full grows", {1, 2, 3, 4}, 9, 4, {1, 2, 3, 4, 9}},
    };
    for (const Case& c : cases) {
        M4AArray<uint32_t> a;
        for (uint32_t v : c.before) a.Add(v);
        // The element comes first and the index second. Both are uint32_t here, so swapped
        // arguments would still compile.
        a.Insert(c.element, c.index);
        EXPECT_EQ(Contents(a), c.after) << c.name;
    }
}

TEST(Array, InsertOfAnElementOfTheArrayItselfWhileGrowing) {
    // The element passed by reference lives in the storage that the insert
    // reallocates.
    M4AArray<uint64_t> a;
    a.Add(11);
    a.Add(22);
    // Guards the premise: with count and capacity both 2, the next insert must reallocate. With a
    // spare slot the test would pass without covering that path.
    ASSERT_EQ(a.count, a.capacity);
    // The argument refers to slot 1, which holds 22. After the shift that slot holds 11, so the
    // value has to be taken before the elements move.
    a.Insert(a[1], 0);
    EXPECT_EQ(Contents(a), (std::vector<uint64_t>{22, 11, 22}));
}

TEST(Array, DeleteMovesTheRestDownAndKeepsCapacity) {
    struct Case {
        const char* name;
        uint32_t index;
        std::vector<uint32_t> after;
    };
    const Case cases[] = {
        {"first", 0, {2, 3, 4, 5}},
        {"middle", 2, {1, 2, 4, 5}},
        {"last", 4, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        M4AArray<uint32_t> a;
        // Five adds take the capacity through 2 and 4 to 8. The check for 8 below therefore shows
        // that a delete does not shrink the storage.
        for (uint32_t v = 1; v <= 5; ++v) a.Add(v);
        a.Delete(c.index);
        EXPECT_EQ(Contents(a), c.after) << c.name;
        EXPECT_EQ(a.capacity, 8u) << c.name;
    }
}

TEST(Array, IndexErrorsNameTheirPlaceAndLeaveTheArrayAlone) {
    struct Case {
        const char* name;
        uint32_t filled;
        std::function<void(M4AArray<uint32_t>&)> action;
        const char* place;
    };
    // For [] and Delete the first bad index is count itself, while Insert accepts count as an
    // append and first fails at count + 1. UINT32_MAX is tried because adding 1 to it wraps to 0,
    // so a bound check written as index + 1 > count would let it through.
    const Case cases[] = {
        {"[] on empty", 0, [](M4AArray<uint32_t>& a) { (void)a[0]; }, "M4AArray::[]"},
        {"[] at count", 3, [](M4AArray<uint32_t>& a) { (void)a[3]; }, "M4AArray::[]"},
        {"[] at -1", 3, [](M4AArray<uint32_t>& a) { (void)a[UINT32_MAX]; }, "M4AArray::[]"},
        {"const [] at count", 2,
         [](M4AArray<uint32_t>& a) {
             // The const reference selects the const overload of operator[], which needs its own
             // bound check.
             const M4AArray<uint32_t>& c = a;
             (void)c[2];
         },
         "M4AArray::[]"},
        {"Insert at count + 1", 3, [](M4AArray<uint32_t>& a) { a.Insert(9, 4); },
         "M4AArray::Insert"},
        {"Insert past empty", 0, [](M4AArray<uint32_t>& a) { a.Insert(9, 1); },
         "M4AArray::Insert"},
        {"Delete on empty", 0, [](M4AArray<uint32_t>& a) { a.Delete(0); }, "M4AArray::Delete"},
        {"Delete at count", 3, [](M4AArray<uint32_t>& a) { a.Delete(3); }, "M4AArray::Delete"},
        {"Delete at -1", 3, [](M4AArray<uint32_t>& a) { a.Delete(UINT32_MAX); },
         "M4AArray::Delete"},
    };
    for (const Case& c : cases) {
        M4AArray<uint32_t> a;
        for (uint32_t v = 1; v <= c.filled; ++v) a.Add(v);
        // Taken before the failing call, so that the comparison after it shows a rejected index
        // changed neither elements nor capacity.
        std::vector<uint32_t> before = Contents(a);
        uint32_t capacity = a.capacity;
        M4AError* e = Raised([&] { c.action(a); });
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->errorNumber, 34) << c.name;
        EXPECT_EQ(e->ownsText, 0) << c.name;
        EXPECT_EQ(e->text, nullptr) << c.name;
        ASSERT_NE(e->place, nullptr) << c.name;
        EXPECT_STREQ(e->place, c.place) << c.name;
        // The release comes after the last read of the error's fields, since the pointer must not
        // be used afterwards.
        M4AError::Release(e);
        EXPECT_EQ(Contents(a), before) << c.name;
        EXPECT_EQ(a.capacity, capacity) << c.name;
    }
}

TEST(Array, ResizeSetsCountAndCapacityExactly) {
    M4AArray<uint16_t> a;
    // Resize takes the capacity literally, where Add would have reached 8 for five elements. The
    // new slots count as elements at once, so the loop below may assign them through [].
    a.Resize(5);
    EXPECT_EQ(a.count, 5u);
    EXPECT_EQ(a.capacity, 5u);
    for (uint16_t i = 0; i < 5; ++i) a[i] = static_cast<uint16_t>(100 + i);
    a.Resize(3);  // keeps the first elements
    EXPECT_EQ(Contents(a), (std::vector<uint16_t>{100, 101, 102}));
    a.Add(7);  // full at 3: grows to twice that
    EXPECT_EQ(a.capacity, 6u);
    EXPECT_EQ(Contents(a), (std::vector<uint16_t>{100, 101, 102, 7}));
}

// The first two small elements live in the array itself; moving between that
// storage and the heap, either way, keeps the elements in front.
TEST(Array, ElementsSurviveEveryMoveBetweenInlineAndHeapStorage) {
    struct Case {
        const char* what;
        std::vector<uint32_t> sizes;  // Resize to each in turn
    } cases[] = {
        {"grow out of the array", {1, 2, 3, 9}},
        {"shrink back into it", {9, 2}},
        {"shrink to one, grow again", {9, 1, 5}},
        {"stay within it", {2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        M4AArray<uint64_t> a;
        std::vector<uint64_t> expected;
        for (uint32_t n : c.sizes) {
            a.Resize(n);
            expected.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                // A zero marks a slot that has no value yet, because resize fills new vector
                // entries with zero and the assigned values are never zero. In the sizes 9, 1, 5,
                // slot 1 first gets 1000 + 7 + 9 = 1016, is dropped at size 1, and gets 1012 when
                // it returns at size 5.
                if (expected[i] == 0) expected[i] = 1000 + i * 7 + n;
                if (a[i] != expected[i]) a[i] = expected[i];
            }
            ASSERT_EQ(a.count, n);
            EXPECT_EQ(a.capacity, n);
            for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(a[i], expected[i]) << i;
        }
        // Then inserted in front and deleted again, through every growth.
        for (uint64_t v = 0; v < 5; ++v) {
            // Count equals capacity after the last Resize, so the first insert already grows the
            // storage, and each insert shifts all the present elements up by one.
            a.Insert(v, 0);
            expected.insert(expected.begin(), v);
        }
        // The front now reads 4, 3, 2, 1, 0, so this removes the 3 and moves everything behind it
        // down.
        a.Delete(1);
        expected.erase(expected.begin() + 1);
        ASSERT_EQ(a.count, expected.size());
        for (uint32_t i = 0; i < a.count; ++i) EXPECT_EQ(a[i], expected[i]) << i;
    }
}

TEST(Array, ResizeToZeroFreesTheStorage) {
    M4AArray<uint32_t> a;
    for (uint32_t v = 0; v < 5; ++v) a.Add(v);
    // Brings back the state of a newly constructed array, with null elements and no capacity, so a
    // later Add takes the same path as a first one.
    a.Resize(0);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.elements, nullptr);
    a.Add(1);  // starts again from a capacity of 2
    EXPECT_EQ(a.capacity, 2u);
}

}  // namespace
}  // namespace velmor
