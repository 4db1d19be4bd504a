// Normal equations of the bulk Gauss–Newton fit and their 13 × 13 solve.
#pragma once

#include <cstdint>

#include "thulcara/hsi.h"

namespace thulcara {

/// Solves A·Δ = y in place by Gaussian elimination with partial pivoting and
/// two triangular solves. normalMatrix (169 doubles in/out, 13 × 13
/// column-major) is overwritten by its LU factors; rightSide (13 doubles
/// in/out) by Δ. Pivot: the largest |A(i, k)| of rows k … 12, the first such
/// row on ties; a zero pivot column swaps nothing and skips the scaling. The
/// substitutions skip zero entries, so a zero right side gives a zero (possibly
/// negatively signed) solution even for a singular matrix; otherwise a zero
/// pivot gives an IEEE division (infinity or NaN). No singularity test.
void solveNormalEquations(double* normalMatrix, double* rightSide);

/// solveNormalEquations on the baseline instruction set, whatever the
/// processor offers: the same bits, which solveNormalEquations gets with wider
/// vectors where the processor has them.
void solveNormalEquationsBaseline(double* normalMatrix, double* rightSide);

/// The straightforward evaluation: normalMatrix (169 out, column-major) =
/// JᵀJ and rightSide (13 out) = Jᵀr as plain dot products over the 2N rows in
/// order, from jacobian (2N × 13 column-major, in) and residuals (2N, in).
/// Returns Σ r_k², summed in row order.
double formNormalEquations(const emxArray_real_T* jacobian, const emxArray_real_T* residuals,
                           double* normalMatrix, double* rightSide);

/// The fused evaluation: the same normal matrix, right side and cost as
/// computeResidualsAndJacobian followed by formNormalEquations, bit for bit,
/// without the 2N × 13 Jacobian. Readings are evaluated a block at a time into
/// a small fixed buffer (one block stays in the first-level cache) and every
/// sum still runs over the rows in order. state (13 in); magneticMeasurements
/// (N × 3, N its row count) and gravityDirections (at least N rows × 3, read
/// with its own row count as stride) must hold those rows (the caller checks);
/// referenceIntensity b (gauss); normalMatrix (169 out, column-major),
/// rightSide (13 out). Returns Σ r_k². No allocation.
double accumulateNormalEquations(const double* state, const emxArray_real_T* magneticMeasurements,
                                 const emxArray_real_T* gravityDirections,
                                 double referenceIntensity, double* normalMatrix,
                                 double* rightSide);

/// N readings and their gravity directions read in place, as rows of three
/// doubles (x, y, z of reading i at magnetic[3i], magnetic[3i + 1],
/// magnetic[3i + 2]; the same for gravity), the readings multiplied by scale
/// as they are read. A caller that holds its sets that way (the high-level
/// calibrate()) needs no column-major copies of them.
struct MeasurementRows {
    const double* magnetic = nullptr;  ///< N rows of 3 (any unit)
    const double* gravity = nullptr;   ///< N rows of 3 (unit, up)
    std::int64_t count = 0;            ///< N
    double scale = 1.0;                ///< the fit sees scale·m
};

/// accumulateNormalEquations of rows (in): the same normal matrix, right
/// side and cost, bit for bit, as of column-major records holding scale·m
/// and the gravity directions. No allocation.
double accumulateNormalEquationsOfRows(const double* state, const MeasurementRows& rows,
                                       double referenceIntensity, double* normalMatrix,
                                       double* rightSide);

/// The lanes accumulateNormalEquations takes on this processor: 8 (AVX-512),
/// 4 (AVX) or 2 (the baseline, every x86-64 and the portable fallback).
int normalEquationLanes();

/// accumulateNormalEquations on a chosen lane count (8, 4 or 2; the caller
/// makes sure the processor has them): the same bits with every one.
double accumulateNormalEquationsWith(int lanes, const double* state,
                                     const emxArray_real_T* magneticMeasurements,
                                     const emxArray_real_T* gravityDirections,
                                     double referenceIntensity, double* normalMatrix,
                                     double* rightSide);

/// accumulateNormalEquations on the baseline instruction set, whatever the
/// processor offers: the same bits, which accumulateNormalEquations gets with
/// wider vectors where the processor has them.
double accumulateNormalEquationsBaseline(const double* state,
                                         const emxArray_real_T* magneticMeasurements,
                                         const emxArray_real_T* gravityDirections,
                                         double referenceIntensity, double* normalMatrix,
                                         double* rightSide);

}  // namespace thulcara
