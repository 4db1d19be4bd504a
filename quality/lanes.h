// Eight readings at a time for the quality passes: the lane type of
// linalg/lanes.h and an arc cosine on it.
//
// Sums over readings keep reading i in lane i mod 8 and add the lanes in one
// fixed order at the end (laneSum), so they give the same bits on every
// build.
#pragma once

#include "linalg/lanes.h"

namespace thulcara::quality {

using lanes::absolute;
using lanes::deinterleave;
using lanes::kLanes;
using lanes::LaneMask;
using lanes::Lanes;
using lanes::laneSum;
using lanes::select;
using lanes::splat;
using lanes::squareRoot;

/// The arc cosine's constants (arcCosine; the AVX-512 sums pass takes the
/// same ones): π/2 and π as a sum of two doubles each, and the coefficients
/// of P(t), highest power first.
inline constexpr double kHalfPiHigh = 1.5707963267948966;
inline constexpr double kHalfPiLow = 6.123233995736766e-17;
inline constexpr double kPiHigh = 3.141592653589793;
inline constexpr double kPiLow = 1.2246467991473532e-16;
inline constexpr double kArcSineP[13] = {
    0.028757851367421566, -0.014851887071247204, 0.01740087944269402,
    0.005457506718640358, 0.01032281435018578,   0.011479177415184906,
    0.013971212973552933, 0.017352392720869973,  0.02237217294214989,
    0.030381944138531247, 0.04464285714635543,   0.07499999999998433,
    0.16666666666666669};

/// Arc cosine (radians, [0, π]) of x in [−1, 1]; NaN gives NaN. Within
/// 1e-15 rad and 2 units in the last place of std::acos over [−1, 1] (tested
/// over a dense table). With t ∈ [0, 1/4] and y = √t:
///   |x| ≤ 1/2: acos x = π/2 − asin x,        t = x²,
///   |x| > 1/2: acos |x| = 2·asin √((1 − |x|)/2), acos x = π − acos |x| for x < 0,
/// and asin y = y + y·t·P(t), P a polynomial of degree 12 within 2e-17 of
/// (asin √t − √t)/t^(3/2) on [0, 1/4] (a Chebyshev fit). One polynomial and
/// one square root serve both ranges, so the lanes need no branch.
THULCARA_HSI_LANES_INLINE Lanes arcCosine(Lanes x) {
    const Lanes ax = absolute(x);
    const LaneMask small = ax <= splat(0.5);
    const LaneMask negative = x < splat(0.0);
    const Lanes farT = (splat(1.0) - ax) * splat(0.5);
    const Lanes t = select(small, x * x, farT);
    const Lanes y = select(small, ax, squareRoot(farT));
    // P(t) by Estrin's scheme (pairs, then powers t², t⁴, t⁸): four steps
    // deep instead of Horner's twelve, so the lanes' other work overlaps it.
    // The coefficient of t^power as lanes: the lambda returns a double, since
    // a vector returned from a call the compiler does not inline (-O2 may
    // not) would depend on the instruction set.
    const auto a = [&](int power) { return kArcSineP[12 - power]; };
    const Lanes t2 = t * t;
    const Lanes t4 = t2 * t2;
    const Lanes t8 = t4 * t4;
    const Lanes b0 = splat(a(0)) + splat(a(1)) * t;
    const Lanes b1 = splat(a(2)) + splat(a(3)) * t;
    const Lanes b2 = splat(a(4)) + splat(a(5)) * t;
    const Lanes b3 = splat(a(6)) + splat(a(7)) * t;
    const Lanes b4 = splat(a(8)) + splat(a(9)) * t;
    const Lanes b5 = splat(a(10)) + splat(a(11)) * t;
    const Lanes c0 = b0 + b1 * t2;
    const Lanes c1 = b2 + b3 * t2;
    const Lanes c2 = b4 + b5 * t2;
    const Lanes p = (c0 + c1 * t4) + (c2 + splat(a(12)) * t4) * t8;
    const Lanes arcSine = y + y * (t * p);
    const Lanes nearResult =
        splat(kHalfPiHigh) - (select(negative, -arcSine, arcSine) - splat(kHalfPiLow));
    const Lanes twice = arcSine + arcSine;
    const Lanes farResult = select(negative, splat(kPiHigh) - (twice - splat(kPiLow)), twice);
    return select(small, nearResult, farResult);
}

/// arcCosine of one value (the same bits as a lane).
inline double arcCosine(double x) { return arcCosine(splat(x))[0]; }

}  // namespace thulcara::quality
