/*
 * One set of templates counts, creates, frees and grows array records, and the overloads below
 * them bind it to double, 32-bit integer and complex elements. A resize first takes the old
 * element count, since the record does not store it, then writes the new extents and calls grow.
 * There the product of the extents is compared with the capacity, and the storage is replaced when
 * it is too small. The C functions at the end build a two-dimensional record around a caller's
 * buffer and release it by the same path.
 */
#include "runtime/dynamic_array.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace thulcara {

namespace {

constexpr std::int32_t kInitialCapacity = 16;

template <class Array>
std::int64_t countElements(const Array* array) {
    std::int64_t count = 1;
    for (std::int32_t k = 0; k < array->dimensionCount; ++k) {
        const std::int32_t extent = array->extents[k];
        if (extent < 0) {
            return -1;
        }
        // The factors are at most 2^30 and below 2^31, so the 64-bit product cannot overflow. A
        // result above the limit may be partial and means only "too many".
        count *= extent;
        // Stop multiplying once the count is out of range so it cannot overflow.
        if (count > kMaxArrayElements) {
            return count;
        }
    }
    return count;
}

template <class Array>
void createEmpty(Array** place, std::int32_t dimensionCount) {
    *place = nullptr;
    if (dimensionCount < 0) {
        return;
    }
    auto* array = static_cast<Array*>(std::malloc(sizeof(Array)));
    if (array == nullptr) {
        return;
    }
    // calloc of zero entries may return null; always ask for at least one.
    const std::size_t entries = dimensionCount > 0 ? static_cast<std::size_t>(dimensionCount) : 1;
    array->extents = static_cast<std::int32_t*>(std::calloc(entries, sizeof(std::int32_t)));
    if (array->extents == nullptr) {
        std::free(array);
        return;
    }
    // Null elements with the ownership flag set can be released before any growth, because free
    // ignores null.
    array->elements = nullptr;
    array->capacity = 0;
    array->dimensionCount = dimensionCount;
    array->ownsElements = 1;
    *place = array;
}

template <class Array>
void release(Array** place) {
    Array* array = *place;
    if (array == nullptr) {
        return;
    }
    if (array->ownsElements) {
        std::free(array->elements);
    }
    std::free(array->extents);
    std::free(array);
    *place = nullptr;
}

template <class Array>
void clearExtents(Array* array) {
    for (std::int32_t k = 0; k < array->dimensionCount; ++k) {
        array->extents[k] = 0;
    }
}

template <class Array>
bool grow(Array* array, std::int32_t oldCount) {
    using Element = std::remove_pointer_t<decltype(array->elements)>;
    const std::int64_t needed = countElements(array);
    if (needed < 0 || needed > kMaxArrayElements) {
        clearExtents(array);
        return false;
    }
    // Nothing is cleared on this path: slots past the old count keep whatever was written there
    // earlier.
    if (needed <= array->capacity) {
        return true;
    }
    std::int64_t capacity = array->capacity < kInitialCapacity ? kInitialCapacity : array->capacity;
    // A capacity of 0 that needs 20 goes 16, 32; a wrapper of 20 that needs 50 goes 20, 40, 80.
    // Doubling happens only below needed, at most 2^30, so the result fits 32 bits.
    while (capacity < needed) {
        capacity *= 2;
    }
    auto* storage = static_cast<Element*>(
        std::calloc(static_cast<std::size_t>(capacity), sizeof(Element)));
    if (storage == nullptr) {
        clearExtents(array);
        return false;
    }
    if (array->elements != nullptr) {
        // Never copy more than the old storage holds, whatever the caller claims.
        std::int64_t kept = oldCount < 0 ? 0 : oldCount;
        if (kept > array->capacity) {
            kept = array->capacity;
        }
        // kept is at most the old capacity, which is below the new one, so the copy stays inside
        // both buffers.
        std::memcpy(storage, array->elements, static_cast<std::size_t>(kept) * sizeof(Element));
        if (array->ownsElements) {
            std::free(array->elements);
        }
    }
    array->elements = storage;
    array->capacity = static_cast<std::int32_t>(capacity);
    array->ownsElements = 1;
    return true;
}

}  // namespace

std::int64_t elementCount(const emxArray_real_T* array) { return countElements(array); }
std::int64_t elementCount(const IntegerArray* array) { return countElements(array); }
std::int64_t elementCount(const ComplexArray* array) { return countElements(array); }

void initArray(emxArray_real_T** place, std::int32_t dimensionCount) { createEmpty(place, dimensionCount); }
void initArray(IntegerArray** place, std::int32_t dimensionCount) { createEmpty(place, dimensionCount); }
void initArray(ComplexArray** place, std::int32_t dimensionCount) { createEmpty(place, dimensionCount); }

void freeArray(emxArray_real_T** place) { release(place); }
void freeArray(IntegerArray** place) { release(place); }
void freeArray(ComplexArray** place) { release(place); }

bool ensureArrayCapacity(emxArray_real_T* array, std::int32_t oldCount) { return grow(array, oldCount); }
bool ensureArrayCapacity(IntegerArray* array, std::int32_t oldCount) { return grow(array, oldCount); }
bool ensureArrayCapacity(ComplexArray* array, std::int32_t oldCount) { return grow(array, oldCount); }

bool resizeVector(emxArray_real_T* array, std::int32_t length) {
    const std::int64_t oldCount = countElements(array);
    array->extents[0] = length;
    // A count outside the valid range becomes 0, so growth then copies no elements.
    return grow(array, static_cast<std::int32_t>(oldCount < 0 ? 0 : oldCount > kMaxArrayElements ? 0 : oldCount));
}

// Elements keep their linear position, not their row and column. Going from 2x2 to 3x2, the
// element at index 2 moves from row 0, column 1 to row 2, column 0.
bool resizeMatrix(emxArray_real_T* array, std::int32_t rows, std::int32_t cols) {
    const std::int64_t oldCount = countElements(array);
    array->extents[0] = rows;
    array->extents[1] = cols;
    return grow(array, static_cast<std::int32_t>(oldCount < 0 ? 0 : oldCount > kMaxArrayElements ? 0 : oldCount));
}

}  // namespace thulcara

extern "C" {

emxArray_real_T* emxCreateWrapper_real_T(double* data, int32_t rows, int32_t cols) {
    if (rows < 0 || cols < 0) {
        return nullptr;
    }
    // Widening before the multiplication matters: 65536 x 65536 gives 2^32 and is refused instead
    // of overflowing 32 bits.
    const std::int64_t count = std::int64_t{rows} * cols;
    if (count > INT32_MAX) {
        return nullptr;
    }
    auto* array = static_cast<emxArray_real_T*>(std::malloc(sizeof(emxArray_real_T)));
    if (array == nullptr) {
        return nullptr;
    }
    array->extents = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
    if (array->extents == nullptr) {
        std::free(array);
        return nullptr;
    }
    array->elements = data;
    array->extents[0] = rows;
    array->extents[1] = cols;
    array->dimensionCount = 2;
    array->capacity = static_cast<int32_t>(count);
    // The buffer stays the caller's and must outlive its use through this record.
    array->ownsElements = 0;
    return array;
}

// Only the local copy of the pointer is nulled; the caller's own pointer must not be used
// afterwards.
void emxDestroyArray_real_T(emxArray_real_T* array) { thulcara::freeArray(&array); }

}  // extern "C"
