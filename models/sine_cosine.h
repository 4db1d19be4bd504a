// Sine and cosine of many angles, each with the C library's bits.
//
// The gravity directions' bits are those of the C library's std::sin and
// std::cos, so every entry point's results depend on them. Calling the C
// library for each of the four values a reading needs costs more than a fit
// iteration; this evaluates them several lanes at a time and still returns
// exactly the C library's values, without calling it for most of them.
//
// How a value is decided. Each angle x (2^-26 ≤ |x| ≤ 2^20) is reduced to
// r = x − k·π/2 in double-double (Cody–Waite with fused multiply-adds: three
// parts of π/2, the first product exact), and sin r and cos r are evaluated
// with their leading terms (r − r³/6 and 1 − r²/2 + r⁴/24) carried in
// double-double and the rest of their Taylor series in double. The value
// y = hi + lo so obtained lies within eps = 2^-62·|y| + |k|·2^-150 of the
// true sine or cosine v; 2^-62 relative is at most 0.002 units in the last
// place (ulp) of the double result. Let D = fl(hi + lo) and u = ulp(D).
// When D is not a power of two and |y − D| + eps < 0.4·u, v lies within
// 0.4·u of D, inside D's binade, and every other double lies at least 0.6·u
// from v. A sine or cosine whose error stays below 0.6 ulp must then return
// D. glibc's, since its 2.28 rewrite, are stated to stay within about
// 0.55 ulp in rounding to nearest (the earlier ones were correctly rounded),
// so the threshold 0.4 keeps a margin of 0.05 ulp. D is returned.
//
// Otherwise the value is the C library's own call: where the test fails
// (about a fifth of uniform angles' values, those within 0.1 ulp of a
// midpoint between two doubles); where D is a power of two (the spacing
// above D is twice that below, so for v just above D a result within the
// bound could be the double below D); for other angles than those above
// and ±0 (infinities and NaNs included); and in every rounding direction
// other than to nearest. Of ±0 the sine is that zero and the cosine 1, as
// the C standard's Annex F requires of the C library.
//
// The kernel needs exact fused multiply-adds: it runs on eight AVX-512F lanes
// or four AVX2 lanes with FMA, chosen at run time, and processors without
// them (and every other architecture) call the C library for every value.
// The fused multiply-adds stay inside the kernel: only values decided to be
// the C library's leave it, so the rest of the library keeps its unfused
// arithmetic.
#pragma once

#include <cstdint>

namespace thulcara {

/// Lanes the sine–cosine kernel runs on here: 8 (AVX-512F), 4 (AVX2 and
/// FMA) or 0 (every value from the C library).
int sineCosineLanes();

/// sines[i] = std::sin(angles[i]) and cosines[i] = std::cos(angles[i]), bit
/// for bit, for i < count (angles in radians; any value, non-finite ones
/// included). The three arrays must not overlap. Returns how many of the
/// 2·count values were the C library's own calls (every one of them in a
/// rounding direction other than to nearest or without the kernel's lanes).
std::int64_t sineAndCosine(const double* angles, std::int64_t count, double* sines,
                           double* cosines);

/// sineAndCosine for a caller that has checked that the rounding direction
/// is to nearest (which the kernel's decision needs), without testing it
/// again for each call.
std::int64_t sineAndCosineToNearest(const double* angles, std::int64_t count, double* sines,
                                    double* cosines);

/// sineAndCosine on the given lanes: 8 or 4 where sineCosineLanes() is at
/// least that (otherwise the widest available), 0 for the C library alone.
/// For tests and benchmarks of each path.
std::int64_t sineAndCosineOnLanes(int lanes, const double* angles, std::int64_t count,
                                  double* sines, double* cosines);

}  // namespace thulcara
