// Scalar helpers with fixed behaviour at NaN, infinities, signed zeros and
// exact integers, so that results do not depend on the platform's
// mathematics library at those points. All are pure functions.
#pragma once

#include <cmath>

#include "runtime/non_finite.h"

namespace thulcara {

/// Running-scale sum of squares: after add() of x1 … xn, scale·sqrt(ssq) is
/// their Euclidean length with no overflow or underflow in the squares. The
/// scale starts at the smallest normal double. Shared by every norm of the
/// library so that they round alike.
struct ScaledSquareSum {
    double scale = 2.2250738585072014e-308;
    double ssq = 0.0;

    void add(double x) {
        const double a = std::fabs(x);
        if (a > scale) {
            const double t = scale / a;
            ssq = 1.0 + ssq * t * t;
            scale = a;
        } else {
            const double t = a / scale;
            ssq += t * t;
        }
    }
    double length() const { return scale * std::sqrt(ssq); }
};

// Inline: the fixed-size kernels test these in their inner loops.

/// True when x is +infinity or -infinity.
inline bool isInfinite(double x) { return x == kPositiveInfinity || x == kNegativeInfinity; }

/// True when x is NaN (compares unequal to itself).
inline bool isNotANumber(double x) { return x != x; }

/// base raised to exponent. NaN operands give NaN; an infinite exponent gives
/// NaN for |base| = 1 (not 1); exponents 0, +-1, 2 and 0.5 are exact special
/// cases (0.5 of a non-negative base is sqrt, so -0.0 stays -0.0); a negative
/// base with a non-integral exponent gives NaN; otherwise std::pow.
double safePower(double base, double exponent);

/// x rounded to an integer value, halves away from zero. Every x in the open
/// interval (-0.5, 0.5), +0.0 included, gives -0.0; |x| >= 2^52, infinities
/// and NaN are returned unchanged.
double roundHalfAway(double x);

/// Remainder of a / b with the sign of a. For a non-integral finite divisor a
/// quotient within one epsilon of an integer gives +0.0 (so 0.3 rem 0.1 is 0);
/// otherwise std::fmod, whose results at b = 0 and infinite a are NaN.
double safeRemainder(double a, double b);

/// sqrt(a^2 + b^2) without overflow; NaN when either is NaN.
double safeHypot(double a, double b);

/// Euclidean length of 3 doubles with a running scale (no overflow or
/// underflow in the squares). A NaN element gives NaN; zeros give 0.
double scaledNorm3(const double* v);

/// Euclidean length of 2 doubles, as scaledNorm3.
double scaledNorm2(const double* v);

}  // namespace thulcara
