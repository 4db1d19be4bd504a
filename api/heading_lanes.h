// Sine, cosine and arc tangent of eight values at a time, for the heading
// residuals of the soft-iron model choice (api/calibration.cpp), whose two
// arc tangents and one sine and cosine a reading were most of its time as
// C library calls.
//
// The polynomials and reductions are those of the freely distributed fdlibm
// (Sun Microsystems, 1993): __kernel_sin, __kernel_cos (|r| ≤ π/4, z = r²)
// after a reduction by π/2 in two parts, and atan's four intervals with its
// hi/lo table. Every operation is element by element IEEE arithmetic (no
// contraction: the library builds with -ffp-contract=off), so a lane gives
// the same bits however the compiler maps the vector type. Within a few
// units in the last place of std::sin, std::cos and std::atan2 (tested);
// the caller sends lanes outside the fast range (non-finite values, |angle|
// above kLaneAngleLimit, a zero arc-tangent argument pair) to the C library.
//
// The notice of the fdlibm sources these polynomials come from:
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunSoft, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this
//   software is freely granted, provided that this notice
//   is preserved.
#pragma once

#include "linalg/lanes.h"

namespace thulcara::heading {

using lanes::absolute;
using lanes::deinterleave;
using lanes::kLanes;
using lanes::LaneMask;
using lanes::Lanes;
using lanes::select;
using lanes::splat;
using lanes::squareRoot;

/// |x| up to which sineCosine's two-part reduction by π/2 stays accurate.
inline constexpr double kLaneAngleLimit = 1.0e4;

/// sin x and cos x (radians) for |x| ≤ kLaneAngleLimit.
THULCARA_HSI_LANES_INLINE void sineCosine(Lanes x, Lanes& sine, Lanes& cosine) {
    // n = nearest integer to x·2/π (exact below 2^52 by the 1.5·2^52 shift);
    // r = x − n·π/2 with π/2 in two parts, the first of 33 bits so that
    // n·part1 is exact for |n| < 2^20.
    constexpr double kTwoOverPi = 6.36619772367581382433e-01;
    constexpr double kPiOverTwo1 = 1.57079632673412561417e+00;
    constexpr double kPiOverTwo1Tail = 6.07710050650619224932e-11;
    constexpr double kShift = 6755399441055744.0;  // 1.5·2^52
    const Lanes shifted = x * splat(kTwoOverPi) + splat(kShift);
    const Lanes n = shifted - splat(kShift);
    const Lanes r = (x - n * splat(kPiOverTwo1)) - n * splat(kPiOverTwo1Tail);
    const LaneMask quadrant = (LaneMask)shifted & LaneMask{3, 3, 3, 3, 3, 3, 3, 3};
    const Lanes z = r * r;
    const Lanes sinR =
        r + (r * z) * (splat(-1.66666666666666324348e-01) +
                       z * (splat(8.33333333332248946124e-03) +
                            z * (splat(-1.98412698298579493134e-04) +
                                 z * (splat(2.75573137070700676789e-06) +
                                      z * (splat(-2.50507602534068634195e-08) +
                                           z * splat(1.58969099521155010221e-10))))));
    const Lanes cosR =
        (splat(1.0) - splat(0.5) * z) +
        (z * z) * (splat(4.16666666666666019037e-02) +
                   z * (splat(-1.38888888888741095749e-03) +
                        z * (splat(2.48015872894767294178e-05) +
                             z * (splat(-2.75573143513906633035e-07) +
                                  z * (splat(2.08757232129817482790e-09) +
                                       z * splat(-1.13596475577881948265e-11))))));
    // Quadrant q of x: sin x = (sin r, cos r, −sin r, −cos r)[q], cos x the
    // next one.
    const LaneMask odd = (LaneMask)((quadrant & LaneMask{1, 1, 1, 1, 1, 1, 1, 1}) != 0);
    const LaneMask sineNegative = (LaneMask)((quadrant & LaneMask{2, 2, 2, 2, 2, 2, 2, 2}) != 0);
    const LaneMask cosineNegative = (LaneMask)(((quadrant + LaneMask{1, 1, 1, 1, 1, 1, 1, 1}) &
                                                LaneMask{2, 2, 2, 2, 2, 2, 2, 2}) != 0);
    const Lanes s = select(odd, cosR, sinR);
    const Lanes c = select(odd, sinR, cosR);
    sine = select(sineNegative, -s, s);
    cosine = select(cosineNegative, -c, c);
}

/// atan2(y, x) (radians, (−π, π]) for finite y, x, not both zero.
THULCARA_HSI_LANES_INLINE Lanes arcTangent2(Lanes y, Lanes x) {
    constexpr double kAtanHalfHi = 4.63647609000806093515e-01;
    constexpr double kAtanHalfLo = 2.26987774529616870924e-17;
    constexpr double kAtanOneHi = 7.85398163397448278999e-01;
    constexpr double kAtanOneLo = 3.06161699786838301793e-17;
    constexpr double kPiOverTwoHi = 1.57079632679489655800e+00;
    constexpr double kPiOverTwoLo = 6.12323399573676603587e-17;
    constexpr double kPiHi = 3.14159265358979311600e+00;
    constexpr double kPiLo = 1.22464679914735317720e-16;
    const Lanes a = absolute(y);
    const Lanes b = absolute(x);
    const LaneMask steep = (LaneMask)(a > b);
    // t = min/max in [0, 1]; the angle of the steep ones is π/2 − atan t.
    const Lanes t = select(steep, b, a) / select(steep, a, b);
    // fdlibm's intervals: [0, 7/16) direct, [7/16, 11/16) about 1/2,
    // [11/16, 1] about 1.
    const LaneMask aboutHalf = (LaneMask)(t >= splat(0.4375)) & (LaneMask)(t < splat(0.6875));
    const LaneMask aboutOne = (LaneMask)(t >= splat(0.6875));
    // One division: t itself is t / 1.
    const Lanes numerator =
        select(aboutOne, t - splat(1.0), select(aboutHalf, splat(2.0) * t - splat(1.0), t));
    const Lanes denominator =
        select(aboutOne, t + splat(1.0), select(aboutHalf, splat(2.0) + t, splat(1.0)));
    const Lanes u = numerator / denominator;
    const Lanes z = u * u;
    const Lanes w = z * z;
    const Lanes s1 =
        z * (splat(3.33333333333329318027e-01) +
             w * (splat(1.42857142725034663711e-01) +
                  w * (splat(9.09088713343650656196e-02) +
                       w * (splat(6.66107313738753120669e-02) +
                            w * (splat(4.97687799461593236017e-02) +
                                 w * splat(1.62858201153657823623e-02))))));
    const Lanes s2 = w * (splat(-1.99999999998764832476e-01) +
                          w * (splat(-1.11111104054623557880e-01) +
                               w * (splat(-7.69187620504482999495e-02) +
                                    w * (splat(-5.83357013379057348645e-02) +
                                         w * splat(-3.65315727442169155270e-02)))));
    const Lanes hi = select(aboutOne, splat(kAtanOneHi), splat(kAtanHalfHi));
    const Lanes lo = select(aboutOne, splat(kAtanOneLo), splat(kAtanHalfLo));
    const Lanes reduced = hi - ((u * (s1 + s2) - lo) - u);
    const Lanes direct = u - u * (s1 + s2);
    const Lanes angle = select(aboutHalf | aboutOne, reduced, direct);
    const Lanes turned = select(steep, splat(kPiOverTwoHi) - (angle - splat(kPiOverTwoLo)), angle);
    // x < 0: the left half plane; y's sign last (atan2(±0, x) keeps it).
    const LaneMask left = (LaneMask)(x < splat(0.0));
    const Lanes full = select(left, splat(kPiHi) - (turned - splat(kPiLo)), turned);
    const LaneMask below = (LaneMask)((LaneMask)y < LaneMask{0, 0, 0, 0, 0, 0, 0, 0});  // y's sign bit
    return select(below, -full, full);
}

}  // namespace thulcara::heading
