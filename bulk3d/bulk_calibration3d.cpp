#include "bulk3d/bulk_calibration3d.h"

#include <cmath>
#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bulk3d/measurement_set.h"
#include "bulk3d/normal_equations.h"
#include "bulk3d/normal_equations_fma.h"
#include "bulk3d/reading_model.h"
#include "bulk3d/residual_model.h"
#include "models/attitude.h"
#include "models/reference_field.h"
#include "runtime/dynamic_array.h"
#include "runtime/non_finite.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr int kN = kBulkStateSize;
constexpr double kMethodOneDivisor = 2.06;

// One Gauss–Newton iteration's normal equations at state, materialised.
// Returns false when the working arrays cannot be grown.
bool materialisedNormalEquations(const double* state, const emxArray_real_T* magnetic,
                                 const emxArray_real_T* gravity, double referenceIntensity,
                                 emxArray_real_T* residuals, emxArray_real_T* jacobian,
                                 double* normalMatrix, double* rightSide, double* cost) {
    if (!computeResidualsAndJacobian(residuals, jacobian, state, magnetic, gravity,
                                     referenceIntensity)) {
        return false;
    }
    *cost = formNormalEquations(jacobian, residuals, normalMatrix, rightSide);
    return true;
}

// The mid-range (max + min)·0.5 of column(0 … count−1) (count ≥ 1) as the
// scan that starts min and max at column(0) and replaces min by a smaller
// reading, otherwise max by a larger one: it ends on the least and greatest
// values, NaNs skipped, or on a NaN column(0). Eight independent scans over
// every eighth reading find the same values without a branch per reading.
// Equal values have equal bits except ±0, and a zero extreme cannot change
// the result's bits: with the other extreme nonzero it adds exactly nothing;
// with both zero every reading is zero or NaN, and neither scan ever
// replaces column(0). Eight scans rather than four keep each scan's chain of
// comparisons from bounding the pass. column(i) is reading i's component (an
// element of a column-major record, or of a row read in place and scaled).
template <class Column>
double midRange(const Column& column, std::int64_t count) {
    constexpr int kScans = 8;
    double low[kScans];
    double high[kScans];
    for (int j = 0; j < kScans; ++j) low[j] = high[j] = column(0);
    std::int64_t i = 1;
    for (; i + kScans <= count; i += kScans) {
        for (int j = 0; j < kScans; ++j) {
            const double t = column(i + j);
            low[j] = t < low[j] ? t : low[j];
            high[j] = t > high[j] ? t : high[j];
        }
    }
    for (; i < count; ++i) {
        const double t = column(i);
        low[0] = t < low[0] ? t : low[0];
        high[0] = t > high[0] ? t : high[0];
    }
    double least = low[0];
    double greatest = high[0];
    for (int j = 1; j < kScans; ++j) {
        least = low[j] < least ? low[j] : least;
        greatest = high[j] > greatest ? high[j] : greatest;
    }
    return (greatest + least) * 0.5;
}

// midRange of a contiguous column (count ≥ 1), the same value: on x86-64 the
// scans run in eight lanes of four SSE2 registers, where min(t, low) is
// exactly "t < low ? t : low" (the second operand where either is NaN) and
// max(t, high) "t > high ? t : high", so each lane is one of the scans
// above; elsewhere midRange itself.
double columnMidRange(const double* column, std::int64_t count) {
#if defined(__SSE2__)
    constexpr int kRegisters = 4;
    const __m128d first = _mm_set1_pd(column[0]);
    __m128d low[kRegisters];
    __m128d high[kRegisters];
    for (int j = 0; j < kRegisters; ++j) low[j] = high[j] = first;
    std::int64_t i = 1;
    for (; i + 2 * kRegisters <= count; i += 2 * kRegisters) {
        for (int j = 0; j < kRegisters; ++j) {
            const __m128d t = _mm_loadu_pd(column + i + 2 * j);
            low[j] = _mm_min_pd(t, low[j]);
            high[j] = _mm_max_pd(t, high[j]);
        }
    }
    double lanesLow[2 * kRegisters];
    double lanesHigh[2 * kRegisters];
    for (int j = 0; j < kRegisters; ++j) {
        _mm_storeu_pd(lanesLow + 2 * j, low[j]);
        _mm_storeu_pd(lanesHigh + 2 * j, high[j]);
    }
    double least = lanesLow[0];
    double greatest = lanesHigh[0];
    for (int j = 1; j < 2 * kRegisters; ++j) {
        least = lanesLow[j] < least ? lanesLow[j] : least;
        greatest = lanesHigh[j] > greatest ? lanesHigh[j] : greatest;
    }
    for (; i < count; ++i) {
        const double t = column[i];
        least = t < least ? t : least;
        greatest = t > greatest ? t : greatest;
    }
    return (greatest + least) * 0.5;
#else
    return midRange([column](std::int64_t i) { return column[i]; }, count);
#endif
}

// The Gauss–Newton loop from fit.state over count readings; accumulate(x,
// normalMatrix, rightSide, cost) forms one iteration's normal equations and
// returns false when it cannot. Returns false when an evaluation failed.
template <class Accumulate>
bool iterateGaussNewton(Bulk3dFit& fit, std::int64_t count, double horizontal, double vertical,
                        const Accumulate& accumulate) {
    const double threshold = kBulkCostThresholdPerMeasurement * static_cast<double>(count);
    // An unbounded first previous cost: the first iteration always counts as an
    // improvement, whatever the unit of the readings.
    double previous = kPositiveInfinity;
    double improvement = 1.0;
    const double referenceIntensity =
        std::sqrt(safePower(horizontal, 2.0) + safePower(vertical, 2.0));
    double* x = fit.state;
    if (count > 0) {
        for (;;) {
            if (!(improvement > kBulkImprovementThreshold) || fit.iterations >= kBulkIterationLimit) {
                break;
            }
            double normalMatrix[kN * kN];
            double step[kN];
            double cost = 0.0;
            if (!accumulate(x, referenceIntensity, normalMatrix, step, cost)) {
                return false;
            }
            solveNormalEquations(normalMatrix, step);
            for (int k = 0; k < kN; ++k) x[k] += step[k];
            improvement = previous - cost;
            ++fit.iterations;
            previous = cost;
            if (!(cost > threshold)) {
                break;
            }
        }
    }
    return true;
}

}  // namespace

Bulk3dFit fitBulk3d(const double* x0, const emxArray_real_T* magneticMeasurements,
                    const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                    NormalEquationsEvaluation evaluation, Bulk3dWorkspace* workspace) {
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(latitude, longitude, &horizontal, &vertical);
    return fitBulk3dWithField(x0, magneticMeasurements, yprMeasurements, horizontal, vertical,
                              evaluation, workspace);
}

Bulk3dFit fitBulk3dWithField(const double* x0, const emxArray_real_T* magneticMeasurements,
                             const emxArray_real_T* yprMeasurements, double horizontal,
                             double vertical, NormalEquationsEvaluation evaluation,
                             Bulk3dWorkspace* workspace) {
    Bulk3dFit fit{};
    for (int k = 0; k < kN; ++k) fit.state[k] = x0[k];
    fit.iterations = 0;
    fit.completed = false;

    const std::int64_t count = measurementCount(magneticMeasurements);
    if (!hasReadableRows(magneticMeasurements, count) || !hasReadableRows(yprMeasurements, count)) {
        return fit;
    }
    Bulk3dWorkspace local;
    Bulk3dWorkspace& work = workspace != nullptr ? *workspace : local;
    const emxArray_real_T* gravity = work.buildGravity(yprMeasurements, count);
    if (gravity == nullptr) {
        return fit;
    }
    return fitBulk3dFromGravity(x0, magneticMeasurements, gravity, horizontal, vertical,
                                evaluation);
}

const emxArray_real_T* Bulk3dWorkspace::buildGravity(const emxArray_real_T* yprMeasurements,
                                                     std::int64_t count) {
    const std::int64_t needed = 3 * count;
    if (count < 0 || needed > kMaxArrayElements) {
        return nullptr;
    }
    if (needed > capacity_) {
        // Exactly the readings' size and not zeroed: nothing is read before
        // it is written, and a repeated caller's heap hands back the same
        // pages rather than fresh ones to fault in.
        storage_.reset(new (std::nothrow) double[static_cast<std::size_t>(needed)]);
        capacity_ = storage_ ? needed : 0;
        if (!storage_) {
            return nullptr;
        }
    }
    extents_[0] = static_cast<std::int32_t>(count);
    extents_[1] = 3;
    record_.elements = storage_.get();
    record_.extents = extents_;
    record_.capacity = static_cast<std::int32_t>(capacity_);
    record_.dimensionCount = 2;
    record_.ownsElements = 0;
    if (count > 0) {
        const std::int64_t stride = yprMeasurements->extents[0];
        const double* angles = yprMeasurements->elements;
        const double* const columns[3] = {angles, angles + stride, angles + 2 * stride};
        double* up = storage_.get();
        double* const out[3] = {up, up + count, up + 2 * count};
        writeGravityDirections(columns, count, out);
    }
    return &record_;
}

Bulk3dFit fitBulk3dFromGravity(const double* x0, const emxArray_real_T* magneticMeasurements,
                               const emxArray_real_T* gravityDirections, double horizontal,
                               double vertical, NormalEquationsEvaluation evaluation) {
    Bulk3dFit fit{};
    for (int k = 0; k < kN; ++k) fit.state[k] = x0[k];
    fit.iterations = 0;
    fit.completed = false;
    const std::int64_t count = measurementCount(magneticMeasurements);
    if (!hasReadableRows(magneticMeasurements, count) ||
        !hasReadableRows(gravityDirections, count)) {
        return fit;
    }
    const emxArray_real_T* gravity = gravityDirections;
    RealArrayOwner residuals(1);
    RealArrayOwner jacobian(2);
    if (!residuals || !jacobian) {
        return fit;
    }

    const bool evaluated = iterateGaussNewton(
        fit, count, horizontal, vertical,
        [&](const double* x, double referenceIntensity, double* normalMatrix, double* step,
            double& cost) {
            if (evaluation == NormalEquationsEvaluation::kFused) {
                cost = accumulateNormalEquations(x, magneticMeasurements, gravity,
                                                 referenceIntensity, normalMatrix, step);
                return true;
            }
            if (evaluation == NormalEquationsEvaluation::kFusedMultiplyAdd) {
                cost = accumulateNormalEquationsFma(x, magneticMeasurements, gravity,
                                                    referenceIntensity, normalMatrix, step);
                return true;
            }
            return materialisedNormalEquations(x, magneticMeasurements, gravity,
                                               referenceIntensity, residuals.get(),
                                               jacobian.get(), normalMatrix, step, &cost);
        });
    if (!evaluated) {
        return fit;
    }
    fit.completed = true;
    return fit;
}

Bulk3dFit fitBulk3dFromRows(const double* x0, const MeasurementRows& rows, double horizontal,
                            double vertical) {
    Bulk3dFit fit{};
    for (int k = 0; k < kN; ++k) fit.state[k] = x0[k];
    fit.iterations = 0;
    fit.completed = false;
    if (rows.count > 0 && (rows.magnetic == nullptr || rows.gravity == nullptr)) {
        return fit;
    }
    iterateGaussNewton(fit, rows.count, horizontal, vertical,
                       [&](const double* x, double referenceIntensity, double* normalMatrix,
                           double* step, double& cost) {
                           cost = accumulateNormalEquationsOfRows(x, rows, referenceIntensity,
                                                                  normalMatrix, step);
                           return true;
                       });
    fit.completed = true;
    return fit;
}

void bulkCalibrate3dFromState(const double* x0, const emxArray_real_T* magneticMeasurements,
                              const emxArray_real_T* yprMeasurements, double latitude,
                              double longitude, double* hsiMatrix, double* hsiVector) {
    const Bulk3dFit fit = fitBulk3d(x0, magneticMeasurements, yprMeasurements, latitude, longitude,
                                    NormalEquationsEvaluation::kFused);
    if (!fit.completed) {
        for (int k = 0; k < 9; ++k) hsiMatrix[k] = kNotANumber;
        for (int k = 0; k < 3; ++k) hsiVector[k] = kNotANumber;
        return;
    }
    constexpr int kColumnMajorS[9] = {0, 5, 7, 3, 1, 8, 4, 6, 2};
    for (int k = 0; k < 9; ++k) hsiMatrix[k] = fit.state[kColumnMajorS[k]];
    for (int k = 0; k < 3; ++k) hsiVector[k] = fit.state[9 + k];
}

void buildInitialState3d(const emxArray_real_T* magneticMeasurements, double latitude,
                         double longitude, std::int32_t computeMethod, double* x0) {
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(latitude, longitude, &horizontal, &vertical);
    buildInitialState3dWithField(magneticMeasurements, horizontal, vertical, computeMethod, x0);
}

namespace {

// The start state of computeMethod (see buildInitialState3d) over count
// readings, midRangeOf(k) being the mid-range of component k (called only
// for count ≥ 1).
template <class MidRangeOf>
void buildInitialState(std::int64_t count, double horizontal, double vertical,
                       std::int32_t computeMethod, double* x0, const MidRangeOf& midRangeOf) {
    for (int k = 0; k < kN; ++k) x0[k] = 0.0;
    if (computeMethod == 1) {
        const double intensity = std::sqrt(safePower(vertical, 2.0) + safePower(horizontal, 2.0));
        const double field[2] = {horizontal, vertical};
        for (int k = 0; k < 3; ++k) x0[k] = intensity / kMethodOneDivisor;
        x0[12] = -(vertical / scaledNorm2(field));
    } else if (computeMethod == 2) {
        for (int k = 0; k < 3; ++k) x0[k] = 1.0;
        x0[12] = -vertical;
        if (count > 0) {
            for (int k = 0; k < 3; ++k) {
                x0[9 + k] = midRangeOf(k);
            }
        }
    }
}

}  // namespace

void buildInitialState3dWithField(const emxArray_real_T* magneticMeasurements, double horizontal,
                                  double vertical, std::int32_t computeMethod, double* x0) {
    std::int64_t count = measurementCount(magneticMeasurements);
    // An empty set has mid-range 0; so has one whose columns cannot be
    // read (the fit then reports NaN anyway).
    if (!hasReadableRows(magneticMeasurements, count)) count = 0;
    const double* elements = magneticMeasurements->elements;
    buildInitialState(count, horizontal, vertical, computeMethod, x0,
                      [&](int k) { return columnMidRange(elements + k * count, count); });
}

void buildInitialState3dFromRows(const MeasurementRows& rows, double horizontal, double vertical,
                                 std::int32_t computeMethod, double* x0) {
    const double* m = rows.magnetic;
    const double scale = rows.scale;
    buildInitialState(m == nullptr ? 0 : rows.count, horizontal, vertical, computeMethod, x0,
                      [&](int k) {
                          return midRange([&](std::int64_t i) { return m[3 * i + k] * scale; },
                                          rows.count);
                      });
}

void bulkCalibrate3d(const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                     std::int32_t computeMethod, double* hsiMatrix, double* hsiVector) {
    double x0[kN];
    buildInitialState3d(magneticMeasurements, latitude, longitude, computeMethod, x0);
    bulkCalibrate3dFromState(x0, magneticMeasurements, yprMeasurements, latitude, longitude,
                             hsiMatrix, hsiVector);
}

}  // namespace thulcara
