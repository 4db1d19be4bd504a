// Shape checks for the N × 3 measurement records the bulk calibrations read.
#pragma once

#include <cstdint>

#include "thulcara/hsi.h"

namespace thulcara {

/// Row count of a measurement record (its first extent); 0 for a record
/// without dimensions or with a negative first extent.
inline std::int64_t measurementCount(const emxArray_real_T* set) {
    if (set->dimensionCount < 1 || set->extents[0] < 0) {
        return 0;
    }
    return set->extents[0];
}

/// True when rows 0 … count−1 of all three columns of set can be read at
/// index i + k·R, R being the record's own row count: no rows are needed, or
/// the record is two-dimensional with at least count rows and 3 columns.
inline bool hasReadableRows(const emxArray_real_T* set, std::int64_t count) {
    if (count <= 0) {
        return true;
    }
    return set->dimensionCount >= 2 && set->extents[0] >= count && set->extents[1] >= 3 &&
           set->elements != nullptr;
}

}  // namespace thulcara
