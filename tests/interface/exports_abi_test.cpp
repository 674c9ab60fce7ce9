// The shared library as a host sees it: loaded by name, the twelve exports
// resolved under the names a host imports, and null inputs refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/host_library.h"

namespace {

using velmor_test::HostExports;

// Gives null when the library can't be used, so each test asserts on it before calling through the
// result.
const HostExports* Library() { return velmor_test::HostLibrary(); }

TEST(ExportsAbi, AllTwelveNamesResolve) {
    std::string error;
    // Uses the variant that fills in an error text, so a library that fails to load is reported
    // with its reason.
    ASSERT_NE(velmor_test::LoadHostLibrary(&error), nullptr) << error;
    for (const char* name : velmor_test::kExportNames)
        EXPECT_NE(velmor_test::FindHostSymbol(name), nullptr) << name;
}

// A lookup by plain or otherwise decorated name must fail. If one succeeded, the library would
// offer names beyond those a host imports.
TEST(ExportsAbi, DecoratedFunctionsAreNotReachableByTheirPlainNames) {
    ASSERT_NE(Library(), nullptr);
    const char* absent[] = {"WriteM4A", "CustomHasData", "_WriteM4A", "_CustomHasData",
                            "M4AQueryDLLVersion@0", "_Z8WriteM4AP13velmor_info_t@4"};
    for (const char* name : absent) EXPECT_EQ(velmor_test::FindHostSymbol(name), nullptr) << name;
#if defined(_WIN32)
    // On Windows the names in the other platform's decoration must be absent as well.
    EXPECT_EQ(velmor_test::FindHostSymbol("_Z8WriteM4AP13velmor_info_t"), nullptr);
    EXPECT_EQ(velmor_test::FindHostSymbol("_Z13CustomHasDataPvPKc"), nullptr);
#endif
}

// The value 1.7 is rounded to single precision first and then widened, so it differs from the
// double 1.7. The single 0x3FD9999A widens to 0x3FFB333340000000, whose low 29 bits are zero, and
// narrowing gives back the same single.
TEST(ExportsAbi, VersionIsTheWidenedSinglePrecisionValue) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    double v = e->M4AQueryDLLVersion();
    EXPECT_EQ(v, 1.70000004768371582);
    EXPECT_NE(v, 1.7);
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    EXPECT_EQ(bits, 0x3FFB333340000000ull);
    float narrowed = static_cast<float>(v);
    uint32_t single = 0;
    std::memcpy(&single, &narrowed, sizeof single);
    EXPECT_EQ(single, 0x3FD9999Au);
}

TEST(ExportsAbi, NullHandlesAndRecordsGiveFalseAndTouchNothing) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->CloseM4A(nullptr));
    EXPECT_FALSE(e->DeleteMeta(nullptr));
    EXPECT_FALSE(e->CustomHasData(nullptr, "cover"));
    EXPECT_FALSE(e->CustomHasData(nullptr, nullptr));
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(e->SetCustom(nullptr, "name", 0, 4, bytes));

    // A recognisable start value reveals any write to the output, even a write of zero.
    uint16_t count = 0xBEEF;
    EXPECT_FALSE(e->GetCoverArtCount(nullptr, &count));
    EXPECT_EQ(count, 0xBEEF);

    custom_meta_t custom;
    // Filling the whole record with a pattern lets the byte comparison notice a change in any
    // field, not just in a chosen few.
    std::memset(&custom, 0xA5, sizeof custom);
    custom_meta_t customBefore = custom;
    EXPECT_FALSE(e->GetCustom(nullptr, &custom));
    EXPECT_EQ(std::memcmp(&custom, &customBefore, sizeof custom), 0);

    predefined_meta_t meta;
    std::memset(&meta, 0x5A, sizeof meta);
    // The record itself is valid and only its handle is null, which is a separate case from the
    // null records further down.
    meta.handle = nullptr;
    predefined_meta_t metaBefore = meta;
    EXPECT_FALSE(e->GetPredefinedMeta(&meta));
    EXPECT_EQ(std::memcmp(&meta, &metaBefore, sizeof meta), 0);
    EXPECT_FALSE(e->SetPredefinedMeta(&meta));
    EXPECT_EQ(std::memcmp(&meta, &metaBefore, sizeof meta), 0);

    EXPECT_FALSE(e->GetPredefinedMeta(nullptr));
    EXPECT_FALSE(e->SetPredefinedMeta(nullptr));
    EXPECT_FALSE(e->ReadM4A(nullptr));
    EXPECT_FALSE(e->WriteM4A(nullptr));
    EXPECT_FALSE(e->OptimizeM4A(nullptr, nullptr));
}

}  // namespace
