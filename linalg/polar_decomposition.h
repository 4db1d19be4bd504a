// Polar decomposition of a real 3×3 matrix, A = Q·P, Q a rotation and P
// symmetric, from the singular value decomposition A = U·Σ·Vᵀ:
//
//     Q = U·Vᵀ,   P = V·Σ·Vᵀ.
//
// P is the symmetric "stretch" of A and Q the rotation A applies after it.
// For det A < 0 the orthogonal factor U·Vᵀ is a reflection; the sign of the
// smallest singular value is then moved into P (Σ → diag(σ1, σ2, −σ3), U's
// last column negated), so that Q stays a proper rotation and P symmetric
// with one negative eigenvalue. A singular A (σ3 = 0) has a Q that is not
// unique; the SVD's choice is returned.
#pragma once

namespace thulcara {

/// A (9 doubles in, column-major); Q, P (9 doubles out, column-major).
/// Returns true when det A < 0 (the improper case above). Non-finite A gives
/// NaN in every element of Q and P (and false). Outputs must not alias A.
bool polarDecomposition3x3(const double* A, double* Q, double* P);

/// Rotation angle (radians, in [0, π]) and unit axis (3 doubles out) of the
/// rotation matrix Q (9 doubles in, column-major, orthogonal with det +1):
/// angle = atan2(|w|, (tr Q − 1)/2) with w the axial vector of Q − Qᵀ. At
/// angle 0 the axis is (0, 0, 0); near π, where w vanishes, the axis comes
/// from the largest column of Q + I. NaN input gives NaN angle and axis.
double rotationAngleAxis(const double* Q, double* axis);

}  // namespace thulcara
