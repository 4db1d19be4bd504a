// 3D bulk calibration: Gauss–Newton fit of the 13-element calibration state to
// a whole measurement set, from a given start state or one built by a method.
//
// The fit stops when the sum of squared residuals (gauss², at the state before
// the iteration's step) is at most 0.0001·N, when it improved by 0.0001 or
// less, or after 100 iterations; the last step is always kept. The first
// iteration is measured against an unbounded previous cost, so a start far
// from the answer in cost terms (readings in µT, mG or raw counts) is iterated
// rather than stopped after one step. N = 0 runs no iteration.
#pragma once

#include <cstdint>
#include <memory>

#include "bulk3d/normal_equations.h"
#include "runtime/dynamic_array.h"
#include "thulcara/hsi.h"

namespace thulcara {

inline constexpr std::int32_t kBulkIterationLimit = 100;
inline constexpr double kBulkCostThresholdPerMeasurement = 0.0001;
inline constexpr double kBulkImprovementThreshold = 0.0001;

/// Fits from x0 (13 doubles in, state layout of the sequential filter).
/// magneticMeasurements: N × 3 column-major, N its row count, any consistent
/// unit. yprMeasurements: at least N rows × 3 column-major (yaw, pitch, roll in
/// radians), read at i + k·R with R its own row count. latitude, longitude in
/// degrees. Writes hsiMatrix (9 out, S column-major: x0, x5, x7, x3, x1, x8,
/// x4, x6, x2 of the final state) and hsiVector (3 out, x9 … x11). N = 0 maps
/// x0. NaN in all 12 outputs when a working array cannot be allocated or the
/// records do not hold the rows and columns to read (yprMeasurements with
/// fewer than N rows, fewer than 3 columns). Outputs may not overlap inputs.
void bulkCalibrate3dFromState(const double* x0, const emxArray_real_T* magneticMeasurements,
                              const emxArray_real_T* yprMeasurements, double latitude,
                              double longitude, double* hsiMatrix, double* hsiVector);

/// Builds the start state by computeMethod (see buildInitialState3d), then
/// fits with bulkCalibrate3dFromState; arguments and outputs as there.
void bulkCalibrate3d(const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                     std::int32_t computeMethod, double* hsiMatrix, double* hsiVector);

/// Start state x0 (13 doubles out) for computeMethod, with (H, V) the
/// reference field (gauss) at latitude, longitude (degrees):
///   1: diagonal of S = √(V² + H²) / 2.06, rest 0, x12 = −V / |(H, V)|;
///   2: S = identity, h = per-axis mid-range (max + min)·0.5 of the readings,
///      x12 = −V; min and max start at the first reading, a later reading
///      replaces min if smaller, otherwise max if larger (so a NaN first
///      reading gives a NaN mid-range and later NaNs are skipped). With no
///      readings (N = 0), or a record without 3 readable columns, the
///      mid-range is 0;
///   any other value: all zeros.
void buildInitialState3d(const emxArray_real_T* magneticMeasurements, double latitude,
                         double longitude, std::int32_t computeMethod, double* x0);

/// How the fit forms JᵀJ and Jᵀr each iteration.
enum class NormalEquationsEvaluation {
    kFused,         // accumulated reading by reading, no 2N × 13 Jacobian
    kMaterialised,  // full Jacobian from computeResidualsAndJacobian, then dot products
    // Fused multiply-adds, readings in the vector lanes (see
    // normal_equations_fma.h): not the bits of the other two, within rounding
    // of them. Where the processor has no fused multiply-add, kFused.
    kFusedMultiplyAdd,
};

/// Working storage of fitBulk3d: the gravity directions of the attitudes,
/// count × 3 column-major. The storage is sized to the readings (never
/// rounded up, never zeroed: every element is written before it is read) and
/// kept between calls, so a caller that fits repeatedly with no more readings
/// than before allocates nothing and touches no fresh pages; a fit without a
/// workspace uses one of its own.
class Bulk3dWorkspace {
public:
    Bulk3dWorkspace() = default;
    Bulk3dWorkspace(const Bulk3dWorkspace&) = delete;
    Bulk3dWorkspace& operator=(const Bulk3dWorkspace&) = delete;

    /// The gravity directions of the first count attitudes of yprMeasurements
    /// (as buildGravityDirections: the same bits; the caller checks that count
    /// rows can be read) as a count × 3 record over the workspace's storage,
    /// valid until the next call. Null when the storage cannot be allocated
    /// or 3·count exceeds kMaxArrayElements.
    const emxArray_real_T* buildGravity(const emxArray_real_T* yprMeasurements,
                                        std::int64_t count);

private:
    std::unique_ptr<double[]> storage_;
    std::int64_t capacity_ = 0;
    std::int32_t extents_[2] = {0, 3};
    emxArray_real_T record_{};
};

/// Outcome of a fit: the final state, the number of iterations run, and
/// whether it ran at all (false: allocation failure or unreadable records).
struct Bulk3dFit {
    double state[13];
    std::int32_t iterations;
    bool completed;
};

/// The fit behind bulkCalibrate3dFromState (same arguments), returning the
/// final state and iteration count. kFused and kMaterialised give the same
/// bits. workspace (optional, in/out) lends its storage to the fit.
Bulk3dFit fitBulk3d(const double* x0, const emxArray_real_T* magneticMeasurements,
                    const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                    NormalEquationsEvaluation evaluation, Bulk3dWorkspace* workspace = nullptr);

/// fitBulk3d with the reference field given as its horizontal and vertical
/// intensity (gauss, vertical positive down) instead of a location; fitBulk3d
/// is this with the dipole model's field at latitude, longitude.
Bulk3dFit fitBulk3dWithField(const double* x0, const emxArray_real_T* magneticMeasurements,
                             const emxArray_real_T* yprMeasurements, double horizontal,
                             double vertical, NormalEquationsEvaluation evaluation,
                             Bulk3dWorkspace* workspace = nullptr);

/// fitBulk3dWithField with the gravity directions already built
/// (buildGravityDirections of the attitudes: at least N rows × 3,
/// column-major, read with its own row count as stride), for a caller that
/// needs them too and so builds them once.
Bulk3dFit fitBulk3dFromGravity(const double* x0, const emxArray_real_T* magneticMeasurements,
                               const emxArray_real_T* gravityDirections, double horizontal,
                               double vertical, NormalEquationsEvaluation evaluation);

/// The start state of computeMethod (as buildInitialState3d) for a reference
/// field given as horizontal and vertical intensity (gauss).
void buildInitialState3dWithField(const emxArray_real_T* magneticMeasurements, double horizontal,
                                  double vertical, std::int32_t computeMethod, double* x0);

/// fitBulk3dFromGravity (kFused) of rows read in place (see MeasurementRows in
/// bulk3d/normal_equations.h): the same state and iterations, bit for bit, as
/// of column-major records holding rows.scale·m and the gravity directions,
/// without them. completed is false only for a null pointer with N > 0.
Bulk3dFit fitBulk3dFromRows(const double* x0, const MeasurementRows& rows, double horizontal,
                            double vertical);

/// buildInitialState3dWithField of rows.scale·m read in place: the same x0.
void buildInitialState3dFromRows(const MeasurementRows& rows, double horizontal, double vertical,
                                 std::int32_t computeMethod, double* x0);

}  // namespace thulcara
