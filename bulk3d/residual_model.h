// The calibration measurement model shared by the 3D and 2D bulk fits.
//
// For every measurement i, with d = m_i − h and v = S·d:
//   residuals[2i]   = b² − |v|²            (squared length of the reference field)
//   residuals[2i+1] = x12 − v·g_i          (component along gravity)
// and the two Jacobian rows are the derivatives of the model (|v|², v·g_i − x12)
// with respect to the 13-element state, so that a Gauss–Newton step adds
// (JᵀJ)⁻¹·Jᵀ·r to the state.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// Fills residuals (out, caller-owned one-dimensional record, first extent set
/// to 2N) and jacobian (out, caller-owned two-dimensional record, set to
/// 2N × 13, column-major: element (row, column) at row + column·2N) for
/// state (13 doubles in, layout of the sequential filter), magneticMeasurements
/// (N × 3 column-major, N its row count, raw units) and gravityDirections (at
/// least N rows × 3, read at i + k·R with R its own row count; unit vectors
/// pointing up, sensor axes), referenceIntensity b (gauss). Rows 2i and 2i+1
/// belong to measurement i. Storage is grown by the dynamic-array protocol and
/// reused between calls; all 28N elements are rewritten. NaN and infinities
/// propagate. N = 0 gives a residual vector of length 0 and a 0 × 13 Jacobian.
/// Returns false, with both outputs describing zero elements, when the outputs
/// cannot be grown (allocation failure, more than 2^30 elements) or when the
/// inputs do not hold the rows and columns to read (gravityDirections with
/// fewer than N rows, a record with fewer than 3 columns, a jacobian record
/// with fewer than two dimensions); nothing is then read out of bounds.
[[nodiscard]] bool computeResidualsAndJacobian(emxArray_real_T* residuals, emxArray_real_T* jacobian,
                                               const double* state,
                                               const emxArray_real_T* magneticMeasurements,
                                               const emxArray_real_T* gravityDirections,
                                               double referenceIntensity);

}  // namespace thulcara
