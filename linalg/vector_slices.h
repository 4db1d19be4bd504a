// Level-1 vector operations on contiguous runs of a column-major array, and
// the real Givens rotation, as used by the 3×3 singular value decomposition.
// A run is n elements starting at the 0-based offset of the array.
#pragma once

namespace thulcara {

/// Euclidean norm of x[i0 .. i0+n−1] (in). 0 when n < 1, |x[i0]| when
/// n = 1; otherwise a running scale starting at the smallest normal double
/// keeps the squares in range. A NaN element gives NaN.
double sliceNorm(int n, const double* x, int i0);

/// x[i0 .. i0+n−1] *= a (in/out). Nothing when n < 1.
void sliceScale(int n, double a, double* x, int i0);

/// y[iy+k] += a·x[ix+k] for k = 0 .. n−1, in ascending k. Does nothing when
/// n < 1 or a = 0. x and y may be the same array (runs may overlap only as
/// that ascending order allows).
void sliceAxpy(int n, double a, const double* x, int ix, double* y, int iy);

/// Σ x[ix+k]·y[iy+k], k = 0 .. n−1, summed from 0 in ascending k; 0 when n < 1.
double sliceDot(int n, const double* x, int ix, const double* y, int iy);

/// Givens rotation that maps (a, b) to (r, 0): cs·a + sn·b = r,
/// −sn·a + cs·b = 0. Returns cs and sn (out); overwrites *a with r (its
/// sign that of the larger of a, b in magnitude, b on a tie) and *b with the
/// reconstruction value z. a = b = 0 gives cs = 1, sn = 0, r = z = 0.
void makeRotation(double* a, double* b, double* cs, double* sn);

}  // namespace thulcara
