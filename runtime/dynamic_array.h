// Dynamic N-dimensional arrays: column-major element storage, one extent per
// dimension, a capacity, and whether the record owns its storage.
//
// emxArray_real_T (doubles) is the public record of hsi.h; IntegerArray and
// ComplexArray have the same layout with 4- and 16-byte elements. Every
// computation resizes a record by the same protocol: remember the old element
// count, write the new extents, call ensureArrayCapacity with the old count,
// then write the elements.
//
// Failure is defined, never undefined: when the needed element count exceeds
// kMaxArrayElements (2^30, the limit of the 32-bit capacity doubling), an
// extent is negative, or an allocation fails, ensureArrayCapacity returns
// false, sets every extent to 0 (so the record describes no elements and no
// loop can run past its storage) and keeps the old storage. Callers turn that
// into NaN outputs.
#pragma once

#include <cstdint>

#include "runtime/complex_number.h"
#include "thulcara/hsi.h"

namespace thulcara {

/// Largest element count a record may hold: the capacity doubling from 16
/// stays within a 32-bit signed count up to here.
inline constexpr std::int64_t kMaxArrayElements = std::int64_t{1} << 30;

struct IntegerArray {
    std::int32_t* elements;
    std::int32_t* extents;
    std::int32_t capacity;
    std::int32_t dimensionCount;
    unsigned char ownsElements;
};

struct ComplexArray {
    Complex* elements;
    std::int32_t* extents;
    std::int32_t capacity;
    std::int32_t dimensionCount;
    unsigned char ownsElements;
};

/// Product of the extents of a record as a 64-bit count (1 for zero dimensions);
/// -1 when an extent is negative.
std::int64_t elementCount(const emxArray_real_T* array);
std::int64_t elementCount(const IntegerArray* array);
std::int64_t elementCount(const ComplexArray* array);

/// Stores a new empty owning record with dimensionCount zero extents in *place.
/// *place is null when the record cannot be allocated.
void initArray(emxArray_real_T** place, std::int32_t dimensionCount);
void initArray(IntegerArray** place, std::int32_t dimensionCount);
void initArray(ComplexArray** place, std::int32_t dimensionCount);

/// Releases the record in *place (null allowed): its owned storage, its
/// extents and the record; then sets *place to null.
void freeArray(emxArray_real_T** place);
void freeArray(IntegerArray** place);
void freeArray(ComplexArray** place);

/// Grows the storage to hold the product of the current extents. Storage
/// never shrinks; growth starts at 16 elements and doubles; new elements are
/// zero; the first oldCount elements are kept (at most the old capacity); a
/// wrapper that grows becomes owning and leaves the caller's buffer alone.
/// Returns false on failure (see above).
[[nodiscard]] bool ensureArrayCapacity(emxArray_real_T* array, std::int32_t oldCount);
[[nodiscard]] bool ensureArrayCapacity(IntegerArray* array, std::int32_t oldCount);
[[nodiscard]] bool ensureArrayCapacity(ComplexArray* array, std::int32_t oldCount);

/// Owner of a dynamic-array record: creates it empty and releases it on every
/// path out of the scope. get() is null when the record could not be made.
template <class Array>
class ArrayOwner {
public:
    explicit ArrayOwner(std::int32_t dimensionCount) { initArray(&array_, dimensionCount); }
    ~ArrayOwner() { freeArray(&array_); }
    ArrayOwner(const ArrayOwner&) = delete;
    ArrayOwner& operator=(const ArrayOwner&) = delete;

    Array* get() const { return array_; }
    Array* operator->() const { return array_; }
    explicit operator bool() const { return array_ != nullptr; }

private:
    Array* array_ = nullptr;
};

using RealArrayOwner = ArrayOwner<emxArray_real_T>;
using IntegerArrayOwner = ArrayOwner<IntegerArray>;
using ComplexArrayOwner = ArrayOwner<ComplexArray>;

/// Sets a one-dimensional record to length elements (resizing protocol).
[[nodiscard]] bool resizeVector(emxArray_real_T* array, std::int32_t length);

/// Sets a two-dimensional record to rows x cols elements (resizing protocol).
[[nodiscard]] bool resizeMatrix(emxArray_real_T* array, std::int32_t rows, std::int32_t cols);

}  // namespace thulcara
