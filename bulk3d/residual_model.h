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

/// residuals (out, one-dimensional, resized to 2N) and jacobian (out, resized
/// to 2N × 13, column-major) for state (13 doubles in), magneticMeasurements
/// (N × 3, N its row count), gravityDirections (at least N rows × 3, read with
/// its own row count as stride; unit vectors pointing up) and
/// referenceIntensity b (gauss). Returns false, with both outputs describing
/// zero elements, when the outputs cannot be grown.
[[nodiscard]] bool computeResidualsAndJacobian(emxArray_real_T* residuals, emxArray_real_T* jacobian,
                                               const double* state,
                                               const emxArray_real_T* magneticMeasurements,
                                               const emxArray_real_T* gravityDirections,
                                               double referenceIntensity);

}  // namespace thulcara
