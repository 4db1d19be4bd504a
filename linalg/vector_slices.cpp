/*
 * Scales, adds, multiplies and measures runs of a flat array and builds plane rotations, working
 * directly in the caller's memory with no shared state and no bounds checks on the offsets.
 */
#include "linalg/vector_slices.h"

#include <cmath>

namespace thulcara {

namespace {

// Starting value of the running scale of the norm, so that a zero run never
// divides by zero.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

}  // namespace

double sliceNorm(int n, const double* x, int i0) {
    if (n < 1) {
        return 0.0;
    }
    if (n == 1) {
        return std::fabs(x[i0]);
    }
    double scale = kSmallestNormal;
    double ssq = 0.0;
    for (int k = 0; k < n; ++k) {
        const double a = std::fabs(x[i0 + k]);
        // Keeps scale² · ssq equal to the sum of squares so far: 3 then 4 gives ssq = 1 + 0.75² =
        // 1.5625 at scale 4, hence 4 · 1.25 = 5. NaN fails this test and reaches ssq through the
        // else branch.
        if (a > scale) {
            const double t = scale / a;
            ssq = 1.0 + ssq * t * t;
            scale = a;
        } else {
            const double t = a / scale;
            ssq += t * t;
        }
    }
    return scale * std::sqrt(ssq);
}

void sliceScale(int n, double a, double* x, int i0) {
    for (int k = 0; k < n; ++k) {
        x[i0 + k] *= a;
    }
}

void sliceAxpy(int n, double a, const double* x, int ix, double* y, int iy) {
    // With a = 0, y stays untouched even where x holds NaN or infinity.
    if (n < 1 || a == 0.0) {
        return;
    }
    for (int k = 0; k < n; ++k) {
        y[iy + k] += a * x[ix + k];
    }
}

double sliceDot(int n, const double* x, int ix, const double* y, int iy) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        sum += x[ix + k] * y[iy + k];
    }
    return sum;
}

void makeRotation(double* a, double* b, double* cs, double* sn) {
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
    // z packs the rotation into one number: |z| < 1 is sn, |z| > 1 is 1/cs, and 1 means cs = 0, sn
    // = 1. For (3, 4), r = 5, cs = 0.6 and z ≈ 1.667.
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
