// Eigenvalues and right eigenvectors of a general 3×3 matrix by complex QZ
// on the pair (A, I): permutation balancing, one Hessenberg rotation,
// single-shift QZ sweeps to Schur form, back-substitution for the
// eigenvectors of the triangular factor. Everything is complex, so the
// eigenvectors carry whatever unit phase factors the sweeps leave on them.
#pragma once

#include "runtime/complex_number.h"

namespace thulcara {

/// Eigen-decomposition of A.
/// A (in): 9 complex entries, column-major; read only.
/// info (out): 0 on success; otherwise the 1-based index of the eigenvalue at
///   which the iteration gave up (after 30 passes per row of the active
///   block), and then alpha(1..info), beta(1..info) and all of V are NaN + i·0.
/// alpha (out): 3 eigenvalues in the order of the final Schur diagonal.
/// beta (out): 3 values, all 1 on success.
/// V (out): 9 complex, column-major; column j is a right eigenvector for
///   alpha(j), scaled so its largest |re| + |im| is 1.
/// A with an infinite or NaN entry gives NaN + i·0 in every output entry and
/// info = 0. Outputs must not alias A or each other.
void computeEigen3x3(const Complex* A, double* info, Complex* alpha, Complex* beta, Complex* V);

/// Largest modulus (by safeHypot) over the nine entries of A (column-major);
/// NaN as soon as one modulus is NaN.
double maxModulus(const Complex* A);

/// Frobenius norm of the upper Hessenberg part of rows and columns ilo..ihi
/// (1-based, inclusive) of A (column-major), over the real and imaginary
/// parts with a running scale. 0 when the block holds only zeros.
double hessenbergNorm(const Complex* A, int ilo, int ihi);

/// Right eigenvectors of the upper triangular S (column-major, 9 complex, in;
/// entries below the diagonal are ignored), back-transformed by the unitary V
/// (in/out, column-major): on return column j of V is V·x_j for the
/// eigenvector x_j of S belonging to S(j,j), divided by its largest
/// |re| + |im|; a column whose largest value is at most the smallest normal
/// double becomes zero. S and V must not alias.
void triangularEigenvectors(const Complex* S, Complex* V);

}  // namespace thulcara
