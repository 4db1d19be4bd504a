// Eight readings at a time: a vector of eight doubles and the few
// operations the quality passes need on it, among them an arc cosine.
//
// Every operation is element by element (IEEE add, subtract, multiply,
// divide and square root, each correctly rounded, never fused), so a lane
// gives the same bits whether the compiler maps the type to one AVX-512
// register, two AVX ones, four SSE2 ones or plain scalars (WebAssembly). Sums
// over readings keep reading i in lane i mod 8 and add the lanes in one fixed
// order at the end, so they too give the same bits on every build.
#pragma once

#include <cstdint>

// Every function here is inlined, so no vector crosses a call: the compilers'
// note that passing one would depend on the instruction set does not apply.
// It stays off for the file that includes this (its own lane code is inlined
// the same way).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace thulcara::quality {

inline constexpr int kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef std::int64_t LaneMask __attribute__((vector_size(kLanes * sizeof(std::int64_t))));

#define THULCARA_HSI_LANES_INLINE inline __attribute__((always_inline))

THULCARA_HSI_LANES_INLINE Lanes splat(double x) { return Lanes{x, x, x, x, x, x, x, x}; }

/// a where mask is set, else b.
THULCARA_HSI_LANES_INLINE Lanes select(LaneMask mask, Lanes a, Lanes b) {
    return (Lanes)(((LaneMask)a & mask) | ((LaneMask)b & ~mask));
}

THULCARA_HSI_LANES_INLINE Lanes absolute(Lanes x) {
    constexpr std::int64_t k = INT64_MAX;
    const LaneMask magnitude = {k, k, k, k, k, k, k, k};
    return (Lanes)((LaneMask)x & magnitude);
}

/// Square roots lane by lane (correctly rounded; the quality sources are
/// built without errno for math functions, so this is one vector instruction
/// where the processor has one).
THULCARA_HSI_LANES_INLINE Lanes squareRoot(Lanes x) {
    Lanes r;
    for (int l = 0; l < kLanes; ++l) r[l] = __builtin_sqrt(x[l]);
    return r;
}

/// The lanes in order l = 0 … 7, added pairwise in one fixed tree.
THULCARA_HSI_LANES_INLINE double laneSum(Lanes x) {
    return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

/// Arc cosine (radians, [0, π]) of x in [−1, 1]; NaN gives NaN. Within
/// 1e-15 rad and 2 units in the last place of std::acos over [−1, 1] (tested
/// over a dense table). With t ∈ [0, 1/4] and y = √t:
///   |x| ≤ 1/2: acos x = π/2 − asin x,        t = x²,
///   |x| > 1/2: acos |x| = 2·asin √((1 − |x|)/2), acos x = π − acos |x| for x < 0,
/// and asin y = y + y·t·P(t), P a polynomial of degree 12 within 2e-17 of
/// (asin √t − √t)/t^(3/2) on [0, 1/4] (a Chebyshev fit). One polynomial and
/// one square root serve both ranges, so the lanes need no branch.
THULCARA_HSI_LANES_INLINE Lanes arcCosine(Lanes x) {
    constexpr double kHalfPiHigh = 1.5707963267948966;
    constexpr double kHalfPiLow = 6.123233995736766e-17;
    constexpr double kPiHigh = 3.141592653589793;
    constexpr double kPiLow = 1.2246467991473532e-16;
    constexpr double kP[13] = {
        0.028757851367421566, -0.014851887071247204, 0.01740087944269402,
        0.005457506718640358, 0.01032281435018578,   0.011479177415184906,
        0.013971212973552933, 0.017352392720869973,  0.02237217294214989,
        0.030381944138531247, 0.04464285714635543,   0.07499999999998433,
        0.16666666666666669};
    const Lanes a = absolute(x);
    const LaneMask small = a <= splat(0.5);
    const LaneMask negative = x < splat(0.0);
    const Lanes farT = (splat(1.0) - a) * splat(0.5);
    const Lanes t = select(small, x * x, farT);
    const Lanes y = select(small, a, squareRoot(farT));
    Lanes p = splat(kP[0]);
    for (int k = 1; k < 13; ++k) p = p * t + splat(kP[k]);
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
