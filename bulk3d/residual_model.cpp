/*
 * Evaluates the measurement model over a whole set and stores the result densely. Size and row
 * checks come first, then both outputs are resized, and only then are readings evaluated, so a
 * failure leaves zero extents instead of partly filled arrays. Each reading is independent: its
 * two rows are built locally and then scattered into the column-major Jacobian.
 */
#include "bulk3d/residual_model.h"

#include <cstdint>

#include "bulk3d/measurement_set.h"
#include "bulk3d/reading_model.h"
#include "runtime/dynamic_array.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

// Only the extents change; the element storage stays with the record.
void describeNothing(emxArray_real_T* residuals, emxArray_real_T* jacobian) {
    for (std::int32_t k = 0; k < residuals->dimensionCount; ++k) residuals->extents[k] = 0;
    for (std::int32_t k = 0; k < jacobian->dimensionCount; ++k) jacobian->extents[k] = 0;
}

// Element count a record described before it is resized, clamped to what
// ensureArrayCapacity accepts as the count of elements to keep.
std::int32_t keptCount(std::int64_t count) {
    return count < 0 || count > kMaxArrayElements ? 0 : static_cast<std::int32_t>(count);
}

}  // namespace

bool computeResidualsAndJacobian(emxArray_real_T* residuals, emxArray_real_T* jacobian,
                                 const double* state, const emxArray_real_T* magneticMeasurements,
                                 const emxArray_real_T* gravityDirections,
                                 double referenceIntensity) {
    const std::int64_t count = measurementCount(magneticMeasurements);
    // Kept in 64 bits so that the size test below cannot wrap; passing it also makes the narrowing
    // casts of rows lossless.
    const std::int64_t rows = 2 * count;
    if (residuals->dimensionCount < 1 || jacobian->dimensionCount < 2 ||
        rows * kBulkStateSize > kMaxArrayElements || !hasReadableRows(magneticMeasurements, count) ||
        !hasReadableRows(gravityDirections, count)) {
        describeNothing(residuals, jacobian);
        return false;
    }

    // Taken before the extents are overwritten, because it counts the elements of the old shape.
    const std::int32_t oldJacobianCount = keptCount(elementCount(jacobian));
    jacobian->extents[0] = static_cast<std::int32_t>(rows);
    jacobian->extents[1] = kBulkStateSize;
    if (!ensureArrayCapacity(jacobian, oldJacobianCount)) {
        describeNothing(residuals, jacobian);
        return false;
    }
    const std::int32_t oldResidualCount = residuals->extents[0];
    residuals->extents[0] = static_cast<std::int32_t>(rows);
    if (!ensureArrayCapacity(residuals, oldResidualCount)) {
        // The Jacobian already has its new extents here, so it must be reset too.
        describeNothing(residuals, jacobian);
        return false;
    }

    // Fetched only after both resizes, since growing may move the storage.
    double* jac = jacobian->elements;
    double* res = residuals->elements;
    const double referenceSquared = safePower(referenceIntensity, 2.0);
    const double* mag = magneticMeasurements->elements;
    const double* grav = gravityDirections->elements;
    // Gravity columns are spaced by their own row count: with N = 4 and 6 gravity rows, reading 1
    // has its second component at grav[7] but mag[5].
    const std::int64_t gravityStride = gravityDirections->extents[0];
    for (std::int64_t i = 0; i < count; ++i) {
        const double m[3] = {mag[i], mag[i + count], mag[i + 2 * count]};
        const double g[3] = {grav[i], grav[i + gravityStride], grav[i + 2 * gravityStride]};
        double magnitudeRow[kBulkStateSize];
        double verticalRow[kBulkStateSize];
        evaluateReading(state, m, g, referenceSquared, res + 2 * i, magnitudeRow, verticalRow);
        for (int c = 0; c < kBulkStateSize; ++c) {
            // With N = 4 (rows = 8), reading 1 and column 2 land at 18 and 19.
            jac[2 * i + c * rows] = magnitudeRow[c];
            jac[2 * i + 1 + c * rows] = verticalRow[c];
        }
    }
    return true;
}

}  // namespace thulcara
