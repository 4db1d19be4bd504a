/*
 * Exercises growable array records of real, integer and complex elements, through owners that
 * release them and through raw create and destroy calls. A test sets the extents, directly or
 * through a resize call, lets the capacity catch up, then checks capacity, contents and ownership.
 * Storage starts at 16 elements and doubles from there, so capacity usually exceeds the extents'
 * product. Refused sizes must leave the record empty but its storage intact.
 */
#include "runtime/dynamic_array.h"

#include <array>

#include <gtest/gtest.h>

namespace thulcara {
namespace {

TEST(DynamicArray, EmptyRecordGrowsToSixteenZeroedElements) {
    RealArrayOwner array(2);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->elements, nullptr);
    EXPECT_EQ(array->capacity, 0);
    EXPECT_TRUE(array->ownsElements);
    array->extents[0] = 5;
    array->extents[1] = 3;
    // 5 × 3 needs 15 elements, yet 16 are allocated; the spare one must be zeroed too.
    ASSERT_TRUE(ensureArrayCapacity(array.get(), 0));
    ASSERT_EQ(array->capacity, 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(array->elements[i], 0.0) << i;
    }
}

TEST(DynamicArray, GrowthDoublesAndKeepsOldElements) {
    RealArrayOwner array(1);
    ASSERT_TRUE(resizeVector(array.get(), 16));
    for (int i = 0; i < 16; ++i) {
        array->elements[i] = i + 1.0;
    }
    // One element past the full 16 forces a doubling to 32.
    ASSERT_TRUE(resizeVector(array.get(), 17));
    ASSERT_EQ(array->capacity, 32);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(array->elements[i], i + 1.0);
    }
    for (int i = 16; i < 32; ++i) {
        EXPECT_EQ(array->elements[i], 0.0);
    }
    // Shrinking keeps storage, capacity and elements.
    double* storage = array->elements;
    // Element 10 now lies outside the extent of 4 but still holds 10 + 1 = 11.
    ASSERT_TRUE(resizeVector(array.get(), 4));
    EXPECT_EQ(array->elements, storage);
    EXPECT_EQ(array->capacity, 32);
    EXPECT_EQ(array->elements[10], 11.0);
}

TEST(DynamicArray, GrownWrapperCopiesAndLeavesCallerBufferAlone) {
    std::array<double, 6> buffer = {1, 2, 3, 4, 5, 6};
    emxArray_real_T* wrapper = emxCreateWrapper_real_T(buffer.data(), 2, 3);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->elements, buffer.data());
    EXPECT_EQ(wrapper->capacity, 6);
    EXPECT_FALSE(wrapper->ownsElements);
    // 12 elements do not fit the caller's 6, so the record moves to storage of its own. Its
    // capacity is 16, not 6 doubled.
    ASSERT_TRUE(resizeMatrix(wrapper, 4, 3));
    EXPECT_NE(wrapper->elements, buffer.data());
    EXPECT_TRUE(wrapper->ownsElements);
    EXPECT_EQ(wrapper->capacity, 16);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(wrapper->elements[i], buffer[i]);
        // Overwriting the copy makes any storage still shared with the buffer show up in the
        // comparison below.
        wrapper->elements[i] = -1;
    }
    EXPECT_EQ(buffer, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
    emxDestroyArray_real_T(wrapper);  // frees the copy, not the buffer (ASan checks)
    emxDestroyArray_real_T(nullptr);
}

TEST(DynamicArray, OversizedOrNegativeExtentsFailWithoutTouchingStorage) {
    RealArrayOwner array(2);
    ASSERT_TRUE(resizeMatrix(array.get(), 4, 4));
    array->elements[3] = 7.0;
    // 2^16 × 2^15 = 2^31 elements exceeds the 2^30 doubling limit.
    EXPECT_FALSE(resizeMatrix(array.get(), 1 << 16, 1 << 15));
    // A refused resize zeroes both extents, so a loop over them visits nothing, while the marker
    // 7.0 stays in place.
    EXPECT_EQ(array->extents[0], 0);
    EXPECT_EQ(array->extents[1], 0);
    EXPECT_EQ(elementCount(array.get()), 0);
    EXPECT_EQ(array->elements[3], 7.0);
    EXPECT_FALSE(resizeMatrix(array.get(), -1, 3));
    EXPECT_EQ(elementCount(array.get()), 0);
}

TEST(DynamicArray, WrapperRejectsCountsBeyondThirtyTwoBits) {
    double cell = 0;
    // 2^30 × 3 = 3 221 225 472 exceeds the largest 32-bit signed integer, 2 147 483 647.
    EXPECT_EQ(emxCreateWrapper_real_T(&cell, 1 << 30, 3), nullptr);
    EXPECT_EQ(emxCreateWrapper_real_T(&cell, -1, 3), nullptr);
}

TEST(DynamicArray, IntegerAndComplexRecordsShareTheProtocol) {
    IntegerArrayOwner integers(1);
    // 20 elements exceed the initial 16, hence 32; index 19 is the last one in use.
    integers->extents[0] = 20;
    ASSERT_TRUE(ensureArrayCapacity(integers.get(), 0));
    EXPECT_EQ(integers->capacity, 32);
    EXPECT_EQ(integers->elements[19], 0);

    ComplexArrayOwner complexes(2);
    complexes->extents[0] = 3;
    complexes->extents[1] = 3;
    ASSERT_TRUE(ensureArrayCapacity(complexes.get(), 0));
    EXPECT_EQ(complexes->capacity, 16);
    EXPECT_EQ(complexes->elements[8].re, 0.0);
    EXPECT_EQ(complexes->elements[8].im, 0.0);
}

TEST(DynamicArray, FreeArrayNullsThePlace) {
    emxArray_real_T* array = nullptr;
    initArray(&array, 1);
    ASSERT_NE(array, nullptr);
    freeArray(&array);
    EXPECT_EQ(array, nullptr);
    freeArray(&array);  // null is allowed
}

}  // namespace
}  // namespace thulcara
