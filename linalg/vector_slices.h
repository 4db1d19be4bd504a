// Level-1 vector operations on contiguous runs of a column-major array, and
// the real Givens rotation, as used by the 3×3 singular value decomposition.
// A run is n elements starting at the 0-based offset of the array.
#pragma once

#include <cmath>

#include "runtime/scalar_math.h"

namespace thulcara {

// Inline: the 3×3 decomposition calls these in its inner loops.

/// Euclidean norm of x[i0 .. i0+n−1] (in). 0 when n < 1, |x[i0]| when
/// n = 1; otherwise a running scale starting at the smallest normal double
/// keeps the squares in range. A NaN element gives NaN.
inline double sliceNorm(int n, const double* x, int i0) {
    if (n < 1) {
        return 0.0;
    }
    if (n == 1) {
        return std::fabs(x[i0]);
    }
    ScaledSquareSum sum;
    for (int k = 0; k < n; ++k) sum.add(x[i0 + k]);
    return sum.length();
}

/// x[i0 .. i0+n−1] *= a (in/out). Nothing when n < 1.
inline void sliceScale(int n, double a, double* x, int i0) {
    for (int k = 0; k < n; ++k) {
        x[i0 + k] *= a;
    }
}

/// y[iy+k] += a·x[ix+k] for k = 0 .. n−1, in ascending k. Does nothing when
/// n < 1 or a = 0. x and y may be the same array (runs may overlap only as
/// that ascending order allows).
inline void sliceAxpy(int n, double a, const double* x, int ix, double* y, int iy) {
    if (n < 1 || a == 0.0) {
        return;
    }
    for (int k = 0; k < n; ++k) {
        y[iy + k] += a * x[ix + k];
    }
}

/// Σ x[ix+k]·y[iy+k], k = 0 .. n−1, summed from 0 in ascending k; 0 when n < 1.
inline double sliceDot(int n, const double* x, int ix, const double* y, int iy) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        sum += x[ix + k] * y[iy + k];
    }
    return sum;
}

/// Givens rotation that maps (a, b) to (r, 0): cs·a + sn·b = r,
/// −sn·a + cs·b = 0. Returns cs and sn (out); overwrites *a with r (its
/// sign that of the larger of a, b in magnitude, b on a tie) and *b with the
/// reconstruction value z. a = b = 0 gives cs = 1, sn = 0, r = z = 0.
inline void makeRotation(double* a, double* b, double* cs, double* sn) {
    const double absA = std::fabs(*a);
    const double absB = std::fabs(*b);
    const double roe = absA > absB ? *a : *b;
    const double scale = absA + absB;
    if (scale == 0.0) {
        *cs = 1.0;
        *sn = 0.0;
        *a = 0.0;
        *b = 0.0;
        return;
    }
    const double ratioA = *a / scale;
    const double ratioB = *b / scale;
    double r = scale * std::sqrt(ratioA * ratioA + ratioB * ratioB);
    if (roe < 0.0) {
        r = -r;
    }
    *cs = *a / r;
    *sn = *b / r;
    double z;
    if (absA > absB) {
        z = *sn;
    } else if (*cs != 0.0) {
        z = 1.0 / *cs;
    } else {
        z = 1.0;
    }
    *a = r;
    *b = z;
}

}  // namespace thulcara
