// 2D bulk calibration: start from the ellipse-fit estimate, refine the nine
// soft-iron entries and the expected vertical component by Gauss–Newton with
// the hard iron held, then take out the rotation about the mean gravity
// direction that a turn about the vertical cannot determine.
#include "calibration2d/bulk_calibration2d.h"

#include <cmath>
#include <cstdint>

#include "bulk3d/measurement_set.h"
#include "bulk3d/reading_model.h"
#include "bulk3d/residual_model.h"
#include "calibration2d/bulk_calibration2d_steps.h"
#include "calibration2d/initial_estimate2d.h"
#include "linalg/svd3x3.h"
#include "models/attitude.h"
#include "models/reference_field.h"
#include "runtime/dynamic_array.h"
#include "runtime/non_finite.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr int kStateSize = 13;

constexpr double kInitialCostPerReading = 100.0;
constexpr double kCostThresholdPerReading = 1.0e-4;
constexpr double kDecreaseThreshold = 1.0e-4;
constexpr int kIterationLimit = 100;
constexpr double kHalfTurnTolerance = 1.0e-6;
constexpr double kPi = 3.141592653589793;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

void writeFailure(double* hsiMatrix, double* hsiVector) {
    for (int k = 0; k < 9; ++k) {
        hsiMatrix[k] = kNotANumber;
    }
    for (int k = 0; k < 3; ++k) {
        hsiVector[k] = kNotANumber;
    }
}

}  // namespace

// The column below the pivot is scaled by the reciprocal of the pivot, or
// divided by it when the pivot is subnormal (its reciprocal would overflow).
void solveLinearSystem10(double* a, double* b) {
    constexpr int n = kRefinedCount2d;
    auto at = [a](int row, int column) -> double& { return a[row + n * column]; };
    int pivots[n];
    for (int j = 0; j < n; ++j) {
        int pivot = j;
        double largest = std::fabs(at(j, j));
        for (int i = j + 1; i < n; ++i) {
            if (std::fabs(at(i, j)) > largest) {
                largest = std::fabs(at(i, j));
                pivot = i;
            }
        }
        pivots[j] = pivot;
        if (at(pivot, j) != 0.0) {
            if (pivot != j) {
                for (int c = 0; c < n; ++c) {
                    const double swapped = at(j, c);
                    at(j, c) = at(pivot, c);
                    at(pivot, c) = swapped;
                }
            }
            if (std::fabs(at(j, j)) >= kSmallestNormal) {
                const double reciprocal = 1.0 / at(j, j);
                for (int i = j + 1; i < n; ++i) {
                    at(i, j) *= reciprocal;
                }
            } else {
                for (int i = j + 1; i < n; ++i) {
                    at(i, j) /= at(j, j);
                }
            }
        }
        // Rank-one update of the trailing block.
        for (int c = j + 1; c < n; ++c) {
            if (at(j, c) != 0.0) {
                const double factor = -at(j, c);
                for (int i = j + 1; i < n; ++i) {
                    at(i, c) += at(i, j) * factor;
                }
            }
        }
    }
    // Row exchanges, then the unit lower and the upper triangular solves.
    for (int j = 0; j < n; ++j) {
        if (pivots[j] != j) {
            const double swapped = b[j];
            b[j] = b[pivots[j]];
            b[pivots[j]] = swapped;
        }
    }
    for (int k = 0; k < n; ++k) {
        if (b[k] != 0.0) {
            for (int i = k + 1; i < n; ++i) {
                b[i] -= b[k] * at(i, k);
            }
        }
    }
    for (int k = n - 1; k >= 0; --k) {
        if (b[k] != 0.0) {
            b[k] /= at(k, k);
            for (int i = 0; i < k; ++i) {
                b[i] -= b[k] * at(i, k);
            }
        }
    }
}

namespace {

// c = a·b for 3 × 3 column-major matrices, each sum in ascending index order.
void multiply3x3(const double* a, const double* b, double* c) {
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            c[row + 3 * column] = (a[row] * b[3 * column] + a[row + 3] * b[1 + 3 * column]) +
                                  a[row + 6] * b[2 + 3 * column];
        }
    }
}

// c = a·bᵀ for 3 × 3 column-major matrices.
void multiplyTransposed3x3(const double* a, const double* b, double* c) {
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            c[row + 3 * column] = (a[row] * b[column] + a[row + 3] * b[column + 3]) +
                                  a[row + 6] * b[column + 6];
        }
    }
}

// r (column-major) = rotation by −angle about the unit axis u:
// cos·I + (1 − cos)·u·uᵀ − sin·[u]×.
void rotationAbout(const double* u, double angle, double* r) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double v = 1.0 - c;
    r[0] = safePower(u[0], 2.0) * v + c;
    r[3] = u[0] * u[1] * v + s * u[2];
    r[6] = u[0] * u[2] * v - s * u[1];
    r[1] = u[0] * u[1] * v - s * u[2];
    r[4] = safePower(u[1], 2.0) * v + c;
    r[7] = u[1] * u[2] * v + s * u[0];
    r[2] = u[0] * u[2] * v + s * u[1];
    r[5] = u[1] * u[2] * v - s * u[0];
    r[8] = safePower(u[2], 2.0) * v + c;
}

}  // namespace

int refineSoftIron2d(double* state, const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* gravityDirections, double referenceIntensity) {
    const std::int64_t readings = measurementCount(magneticMeasurements);
    // The limits of the 2N × 13 Jacobian this refinement once held: a set
    // too large for it (or records without the rows) is refused as before.
    if (2 * readings * kBulkStateSize > kMaxArrayElements ||
        !hasReadableRows(magneticMeasurements, readings) ||
        !hasReadableRows(gravityDirections, readings)) {
        return -1;
    }
    const double count = static_cast<double>(readings);
    const double referenceSquared = safePower(referenceIntensity, 2.0);
    const double* mag = magneticMeasurements->elements;
    const double* grav = gravityDirections->elements;
    const std::int64_t gravityStride = gravityDirections->extents[0];
    double increment[kStateSize] = {};
    double previousCost = kInitialCostPerReading * count;
    double decrease = 1.0;
    int updates = 0;
    while (previousCost > kCostThresholdPerReading * count && decrease > kDecreaseThreshold &&
           updates < kIterationLimit) {
        // Normal equations of the refined columns, A = JsᵀJs and b = Jsᵀr,
        // and the cost Σ r², each sum from 0 over the Jacobian rows in order
        // (reading i gives rows 2i and 2i + 1), without holding the rows.
        double normal[kRefinedCount2d * kRefinedCount2d] = {};
        double rightSide[kRefinedCount2d] = {};
        double cost = 0.0;
        for (std::int64_t i = 0; i < readings; ++i) {
            const double m[3] = {mag[i], mag[i + readings], mag[i + 2 * readings]};
            const double g[3] = {grav[i], grav[i + gravityStride], grav[i + 2 * gravityStride]};
            double residuals[2];
            double rows[2][kBulkStateSize];
            evaluateReading(state, m, g, referenceSquared, residuals, rows[0], rows[1]);
            for (int k = 0; k < 2; ++k) {
                double refined[kRefinedCount2d];
                for (int q = 0; q < kRefinedCount2d; ++q) refined[q] = rows[k][kRefinedIndices2d[q]];
                for (int q = 0; q < kRefinedCount2d; ++q) {
                    // The products commute, so entry (q, p) is the same sum.
                    for (int p = 0; p <= q; ++p) normal[p + kRefinedCount2d * q] += refined[p] * refined[q];
                    rightSide[q] += refined[q] * residuals[k];
                }
                cost += residuals[k] * residuals[k];
            }
        }
        for (int q = 0; q < kRefinedCount2d; ++q)
            for (int p = q + 1; p < kRefinedCount2d; ++p)
                normal[p + kRefinedCount2d * q] = normal[q + kRefinedCount2d * p];
        solveLinearSystem10(normal, rightSide);

        for (int k = 0; k < kRefinedCount2d; ++k) {
            increment[kRefinedIndices2d[k]] = rightSide[k];
        }
        for (int k = 0; k < kStateSize; ++k) {
            state[k] += increment[k];
        }

        // Cost of the residuals evaluated before this update; a rise is not
        // undone, it only ends the loop at the next test.
        decrease = previousCost - cost;
        previousCost = cost;
        ++updates;
    }
    return updates;
}

void removeRotationAboutAxis(const double* softIron, const double* axis, double* result) {
    double leftVectors[9];
    double singularValues[3];
    double rightVectors[9];
    computeSvd3x3(softIron, leftVectors, singularValues, rightVectors);
    // Orthogonal factor of the polar decomposition M = W·(V·diag(σ)·Vᵀ).
    double orthogonal[9];
    multiplyTransposed3x3(leftVectors, rightVectors, orthogonal);
    auto w = [&orthogonal](int row, int column) { return orthogonal[row + 3 * column]; };
    const double* u = axis;

    // θ makes the trace of R(θ)·W stationary, R(θ) the rotation by −θ about u.
    const double numerator = u[2] * (w(0, 1) - w(1, 0)) + u[1] * (w(2, 0) - w(0, 2)) +
                             u[0] * (w(1, 2) - w(2, 1));
    const double u0Squared = safePower(u[0], 2.0);
    const double u1Squared = safePower(u[1], 2.0);
    const double u2Squared = safePower(u[2], 2.0);
    const double denominator = (u1Squared + u2Squared) * w(0, 0) + (u0Squared + u2Squared) * w(1, 1) +
                               (u0Squared + u1Squared) * w(2, 2) - u[0] * u[1] * (w(0, 1) + w(1, 0)) -
                               u[0] * u[2] * (w(0, 2) + w(2, 0)) - u[1] * u[2] * (w(1, 2) + w(2, 1));
    double angle = std::atan(-numerator / denominator);
    double rotation[9];
    rotationAbout(u, angle, rotation);
    double derotated[9];
    multiply3x3(rotation, orthogonal, derotated);
    // The stationary point found can be the half-turn (trace −1) rather than
    // the nearest rotation (trace 3): move by π once.
    if (std::fabs(((derotated[0] + derotated[4]) + derotated[8]) + 1.0) < kHalfTurnTolerance) {
        angle = angle + kPi;
        rotationAbout(u, angle, rotation);
        multiply3x3(rotation, orthogonal, derotated);
    }

    // ((Q·V)·diag(σ))·Vᵀ, which equals R·M.
    double scaled[9];
    multiply3x3(derotated, rightVectors, scaled);
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            scaled[row + 3 * column] *= singularValues[column];
        }
    }
    multiplyTransposed3x3(scaled, rightVectors, result);
}

void bulkCalibrate2d(const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                     double* hsiMatrix, double* hsiVector) {
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(latitude, longitude, &horizontal, &vertical);
    bulkCalibrate2dWithField(magneticMeasurements, yprMeasurements, horizontal, vertical,
                             hsiMatrix, hsiVector);
}

void bulkCalibrate2dWithField(const emxArray_real_T* magneticMeasurements,
                              const emxArray_real_T* yprMeasurements, double horizontal,
                              double vertical, double* hsiMatrix, double* hsiVector) {
    const std::int64_t count = measurementCount(magneticMeasurements);
    // Every row read below must lie inside both records; an empty set has
    // nothing to fit.
    if (count == 0 || !hasReadableRows(magneticMeasurements, count) ||
        !hasReadableRows(yprMeasurements, count)) {
        writeFailure(hsiMatrix, hsiVector);
        return;
    }

    RealArrayOwner gravity(2);
    if (!gravity || !buildGravityDirections(yprMeasurements, count, gravity.get())) {
        writeFailure(hsiMatrix, hsiVector);
        return;
    }

    const double total = std::sqrt(safePower(horizontal, 2.0) + safePower(vertical, 2.0));

    double meanGravity[3];
    columnMean3(gravity.get(), meanGravity);
    double state[kStateSize];
    if (!estimateInitialState2d(magneticMeasurements, static_cast<double>(count), horizontal,
                                vertical, total, meanGravity, state)) {
        writeFailure(hsiMatrix, hsiVector);
        return;
    }
    const double hardIron[3] = {state[9], state[10], state[11]};

    if (refineSoftIron2d(state, magneticMeasurements, gravity.get(), total) < 0) {
        writeFailure(hsiMatrix, hsiVector);
        return;
    }

    columnMean3(gravity.get(), meanGravity);
    const double meanNorm = scaledNorm3(meanGravity);
    const double axis[3] = {meanGravity[0] / meanNorm, meanGravity[1] / meanNorm,
                            meanGravity[2] / meanNorm};
    const double softIron[9] = {state[0], state[5], state[7], state[3], state[1],
                                state[8], state[4], state[6], state[2]};
    double result[9];
    removeRotationAboutAxis(softIron, axis, result);

    for (int k = 0; k < 9; ++k) {
        hsiMatrix[k] = result[k];
    }
    for (int k = 0; k < 3; ++k) {
        hsiVector[k] = hardIron[k];
    }
}

}  // namespace thulcara
