// The stages of the 2D bulk calibration, separated so that each can be
// checked on its own.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// Number of state elements the 2D refinement changes.
inline constexpr int kRefinedCount2d = 10;

/// State indices refined by the 2D fit, in order: the nine soft-iron entries
/// and element 12. The hard iron (9, 10, 11) is never changed.
inline constexpr int kRefinedIndices2d[kRefinedCount2d] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12};

/// Solves a·x = b in place. a (100 doubles in/out, 10 × 10 column-major) is
/// overwritten by its LU factors, b (10 doubles in/out) by x. LU with partial
/// pivoting as the unblocked reference factorisation does it: in each column
/// the pivot is the first entry of largest magnitude on or below the
/// diagonal, rows are swapped whole, a zero pivot swaps and scales nothing;
/// the substitutions skip zero entries. No singularity test: a zero pivot
/// gives infinities or NaN (or a zero solution for a zero right side).
void solveLinearSystem10(double* a, double* b);

/// Gauss–Newton refinement of the soft-iron entries and element 12 of state
/// (13 doubles in/out, calibration-state layout) against the residual model.
/// magneticMeasurements: N × 3 readings (in); gravityDirections: at least
/// N × 3 unit up directions (in); referenceIntensity: total field (gauss).
/// Stops when the cost Σr² at the state before an update is at most 1e-4·N,
/// when it fell by 1e-4 or less from the previous one (the first from
/// 100·N), or after 100 updates; the state after the last update is kept.
/// Each update's normal equations are summed reading by reading (no Jacobian
/// is held). Returns the number of updates made, or -1 when the records do
/// not hold N readable rows or 2N × 13 exceeds the array limit (the state is
/// then left as it was).
int refineSoftIron2d(double* state, const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* gravityDirections, double referenceIntensity);

/// result (9 doubles out, column-major) = R·M, with M = softIron (9 doubles
/// in, column-major) and R the rotation about the unit axis (3 doubles in)
/// that makes the trace of R·W stationary, W = U·Vᵀ the orthogonal polar
/// factor of M (through the 3 × 3 SVD); when R·W comes out as a half-turn
/// (trace within 1e-6 of −1), R is turned by π once more. For M = λ·(a
/// rotation about axis by |α| < π) with λ > 0 the result is λ·I up to
/// rounding. result may not alias softIron or axis.
void removeRotationAboutAxis(const double* softIron, const double* axis, double* result);

}  // namespace thulcara
