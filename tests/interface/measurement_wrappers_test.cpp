// The wrapper pair behind the bulk calibrations: it describes the caller's
// storage as N×3 without copying, and a wrapper that cannot be made surfaces
// as std::bad_alloc instead of a null record reaching an entry point.
#include "interface/measurement_wrappers.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace thulcara {
namespace {

TEST(MeasurementWrappersTest, WrapsTheCallersStorageAsRowsByThree) {
    std::vector<double> magnetic(12, 1.0);
    std::vector<double> attitudes(12, 2.0);
    MeasurementWrappers wrappers(magnetic, attitudes, 4);
    ASSERT_NE(wrappers.magnetic(), nullptr);
    ASSERT_NE(wrappers.attitudes(), nullptr);
    for (const emxArray_real_T* wrapper : {wrappers.magnetic(), wrappers.attitudes()}) {
        EXPECT_EQ(wrapper->dimensionCount, 2);
        EXPECT_EQ(wrapper->extents[0], 4);
        EXPECT_EQ(wrapper->extents[1], 3);
        EXPECT_EQ(wrapper->ownsElements, 0);
    }
    EXPECT_EQ(wrappers.magnetic()->elements, magnetic.data());
    EXPECT_EQ(wrappers.attitudes()->elements, attitudes.data());

    wrappers.release();
    EXPECT_EQ(wrappers.magnetic(), nullptr);
    EXPECT_EQ(wrappers.attitudes(), nullptr);
    wrappers.release();  // idempotent; the destructor releases nothing twice
}

TEST(MeasurementWrappersTest, AWrapperThatCannotBeMadeThrowsBadAlloc) {
    // emxCreateWrapper_real_T gives null for a row count it cannot describe.
    std::vector<double> storage(3);
    EXPECT_THROW(MeasurementWrappers(storage, storage, -1), std::bad_alloc);
}

}  // namespace
}  // namespace thulcara
