/*
 * Fills arrays with the sines and cosines of many angles, using vector instructions where the
 * processor has them and the C library elsewhere. One kernel source is included twice, in
 * namespaces that supply the same set of primitives for four and for eight lanes, so a primitive
 * changed in one must keep its meaning in the other. The public functions choose a kernel at run
 * time from sineCosineLanes. The kernels depend on rounding to nearest, which sineAndCosineOnLanes
 * tests and sineAndCosineToNearest leaves to its caller.
 */
#include "models/sine_cosine.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
// The kernels use GNU target attributes and x86 intrinsics; without this macro only the library
// loop is compiled.
#define THULCARA_HSI_SINE_COSINE_KERNEL 1
#include <immintrin.h>
#endif

namespace thulcara {

namespace {

// Returns the number of library calls made, two per angle. Each cosine reads its angle after the
// sine is stored, so sines must not overlap angles.
std::int64_t sineCosineFromLibrary(const double* angles, std::int64_t count, double* sines,
                                   double* cosines) {
    for (std::int64_t i = 0; i < count; ++i) {
        sines[i] = std::sin(angles[i]);
        cosines[i] = std::cos(angles[i]);
    }
    return 2 * count;
}

#if defined(THULCARA_HSI_SINE_COSINE_KERNEL)

constexpr long long kExponentBits = 0x7ff0000000000000LL;
constexpr long long kSignificandBits = 0x000fffffffffffffLL;
// ulp(D) = 2^e·2^-52 for a normal D in [2^e, 2^(e+1)).
constexpr double kUlpOfOne = 0x1p-52;

// Four AVX2 lanes with FMA.
namespace four {

// The target attribute enables these instructions for the marked functions alone, so the rest of
// the file still runs on processors without them. Both macros are undefined after the include so
// that the next namespace can define its own.
#define THULCARA_HSI_LANES_FN static inline __attribute__((always_inline, target("avx2,fma,popcnt")))
// Entry points stay out of line, which keeps the wide instructions out of callers built for the
// baseline processor.
#define THULCARA_HSI_LANES_ENTRY static __attribute__((noinline, target("avx2,fma,popcnt")))

using V = __m256d;
using M = __m256d;  // all ones or all zeros per lane (the sign bit is what counts)
constexpr int kLanes = 4;

// Unaligned loads and stores let callers pass any double array, including one offset to the start
// of a chunk.
THULCARA_HSI_LANES_FN V load(const double* p) { return _mm256_loadu_pd(p); }
THULCARA_HSI_LANES_FN void store(double* p, V a) { _mm256_storeu_pd(p, a); }
THULCARA_HSI_LANES_FN V splat(double a) { return _mm256_set1_pd(a); }
THULCARA_HSI_LANES_FN V add(V a, V b) { return _mm256_add_pd(a, b); }
THULCARA_HSI_LANES_FN V sub(V a, V b) { return _mm256_sub_pd(a, b); }
THULCARA_HSI_LANES_FN V mul(V a, V b) { return _mm256_mul_pd(a, b); }
// a·b + c, a·b − c and c − a·b, each rounded once.
THULCARA_HSI_LANES_FN V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
THULCARA_HSI_LANES_FN V fms(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
THULCARA_HSI_LANES_FN V fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
// -0.0 has only the sign bit set, so and-not clears the sign and keeps every other bit.
THULCARA_HSI_LANES_FN V absolute(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
// Comparisons are false where either side is NaN.
THULCARA_HSI_LANES_FN M less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
THULCARA_HSI_LANES_FN M atLeast(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
THULCARA_HSI_LANES_FN M atMost(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
THULCARA_HSI_LANES_FN M equal(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
THULCARA_HSI_LANES_FN M both(M a, M b) { return _mm256_and_pd(a, b); }
// Gives a where m is set and b elsewhere; the intrinsic takes them in the opposite order. It looks
// only at each lane's sign bit, so a mask such as oddQuadrant's, with the other bits zero, works
// too.
THULCARA_HSI_LANES_FN V select(M m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
// Packs the lanes' sign bits into an integer, lane 0 in bit 0.
THULCARA_HSI_LANES_FN unsigned bitsOf(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
THULCARA_HSI_LANES_FN __m256i bitsOfLanes(V a) { return _mm256_castpd_si256(a); }
THULCARA_HSI_LANES_FN M notPowerOfTwo(V a) {
    const __m256i significand =
        _mm256_and_si256(bitsOfLanes(a), _mm256_set1_epi64x(kSignificandBits));
    // The comparison marks lanes whose significand is zero, and the exclusive-or inverts it: 4.0
    // gives false, 3.0 gives true. Zero and infinity also give false.
    const __m256i zero = _mm256_cmpeq_epi64(significand, _mm256_setzero_si256());
    return _mm256_castsi256_pd(_mm256_xor_si256(zero, _mm256_set1_epi64x(-1)));
}
// 2^e for a normal a in ±[2^e, 2^(e+1)): ulp(a) = 2^e·kUlpOfOne.
THULCARA_HSI_LANES_FN V binadeOf(V a) {
    // The mask drops the sign along with the significand, so -6.0 gives 4.0.
    return _mm256_and_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(kExponentBits)));
}
// The quadrant k mod 4 from the low bits of x·(2/π) + 1.5·2^52.
THULCARA_HSI_LANES_FN M oddQuadrant(V shifted) {
    // Adding 1.5·2^52 leaves a spacing of 1 between doubles, so the rounded k sits in the low
    // bits, in two's complement for negative k: -1 ends in binary 11, quadrant 3. Bit 0 moves to
    // the sign position.
    return _mm256_castsi256_pd(_mm256_slli_epi64(bitsOfLanes(shifted), 63));
}
// Bit 1 of k becomes the sign, negating the sine in quadrants 2 and 3. Masking first keeps bit 0
// from landing in bit 62.
THULCARA_HSI_LANES_FN V sineSignOfQuadrant(V shifted) {
    const __m256i n = bitsOfLanes(shifted);
    return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(2)), 62));
}
// The exclusive-or of bits 0 and 1 becomes the sign, negating the cosine in quadrants 1 and 2. The
// shift by 63 discards all other bits, so no mask is needed.
THULCARA_HSI_LANES_FN V cosineSignOfQuadrant(V shifted) {
    const __m256i n = bitsOfLanes(shifted);
    return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_xor_si256(n, _mm256_srli_epi64(n, 1)), 63));
}
THULCARA_HSI_LANES_FN V flipSign(V a, V sign) { return _mm256_xor_pd(a, sign); }

#include "models/sine_cosine_lanes.inc"

#undef THULCARA_HSI_LANES_FN
#undef THULCARA_HSI_LANES_ENTRY

}  // namespace four

// Eight AVX-512F lanes (its fused multiply-adds included).
namespace eight {

// Only the AVX-512 foundation set is enabled, so bitwise work on doubles below goes through
// integer intrinsics; the floating-point forms need a further extension.
#define THULCARA_HSI_LANES_FN static inline __attribute__((always_inline, target("avx512f,popcnt")))
#define THULCARA_HSI_LANES_ENTRY static __attribute__((noinline, target("avx512f,popcnt")))

using V = __m512d;
using M = __mmask8;
constexpr int kLanes = 8;

THULCARA_HSI_LANES_FN V load(const double* p) { return _mm512_loadu_pd(p); }
THULCARA_HSI_LANES_FN void store(double* p, V a) { _mm512_storeu_pd(p, a); }
THULCARA_HSI_LANES_FN V splat(double a) { return _mm512_set1_pd(a); }
THULCARA_HSI_LANES_FN V add(V a, V b) { return _mm512_add_pd(a, b); }
THULCARA_HSI_LANES_FN V sub(V a, V b) { return _mm512_sub_pd(a, b); }
THULCARA_HSI_LANES_FN V mul(V a, V b) { return _mm512_mul_pd(a, b); }
THULCARA_HSI_LANES_FN V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
THULCARA_HSI_LANES_FN V fms(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
THULCARA_HSI_LANES_FN V fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
THULCARA_HSI_LANES_FN V absolute(V a) { return _mm512_abs_pd(a); }
THULCARA_HSI_LANES_FN M less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
THULCARA_HSI_LANES_FN M atLeast(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
THULCARA_HSI_LANES_FN M atMost(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
THULCARA_HSI_LANES_FN M equal(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
THULCARA_HSI_LANES_FN M both(M a, M b) { return static_cast<M>(a & b); }
// The blend takes its last operand where the mask bit is set, hence b before a.
THULCARA_HSI_LANES_FN V select(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
THULCARA_HSI_LANES_FN unsigned bitsOf(M m) { return m; }
THULCARA_HSI_LANES_FN __m512i bitsOfLanes(V a) { return _mm512_castpd_si512(a); }
THULCARA_HSI_LANES_FN M notPowerOfTwo(V a) {
    // The test sets a mask bit where the masked significand is nonzero, so no inversion is needed
    // here.
    return _mm512_test_epi64_mask(bitsOfLanes(a), _mm512_set1_epi64(kSignificandBits));
}
THULCARA_HSI_LANES_FN V binadeOf(V a) {
    return _mm512_castsi512_pd(_mm512_and_epi64(bitsOfLanes(a), _mm512_set1_epi64(kExponentBits)));
}
THULCARA_HSI_LANES_FN M oddQuadrant(V shifted) {
    return _mm512_test_epi64_mask(bitsOfLanes(shifted), _mm512_set1_epi64(1));
}
THULCARA_HSI_LANES_FN V sineSignOfQuadrant(V shifted) {
    const __m512i n = bitsOfLanes(shifted);
    // The mask 0xff selects all eight lanes, so this equals a plain shift.
    return _mm512_castsi512_pd(_mm512_maskz_slli_epi64(0xff, _mm512_and_epi64(n, _mm512_set1_epi64(2)), 62));
}
THULCARA_HSI_LANES_FN V cosineSignOfQuadrant(V shifted) {
    const __m512i n = bitsOfLanes(shifted);
    return _mm512_castsi512_pd(_mm512_maskz_slli_epi64(0xff, _mm512_xor_epi64(n, _mm512_maskz_srli_epi64(0xff, n, 1)), 63));
}
THULCARA_HSI_LANES_FN V flipSign(V a, V sign) {
    return _mm512_castsi512_pd(_mm512_xor_epi64(bitsOfLanes(a), bitsOfLanes(sign)));
}

#include "models/sine_cosine_lanes.inc"

#undef THULCARA_HSI_LANES_FN
#undef THULCARA_HSI_LANES_ENTRY

}  // namespace eight

#endif  // THULCARA_HSI_SINE_COSINE_KERNEL

}  // namespace

int sineCosineLanes() {
#if defined(THULCARA_HSI_SINE_COSINE_KERNEL)
    // Both entry targets include popcnt, so without it neither kernel may run.
    if (!__builtin_cpu_supports("popcnt")) return 0;
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 4;
#endif
    return 0;
}

// A request of 8 or more gets eight lanes if the processor has them; any other positive request,
// or a processor limited to four, gets the four-lane kernel. Zero or less forces the library.
std::int64_t sineAndCosineOnLanes(int lanes, const double* angles, std::int64_t count,
                                  double* sines, double* cosines) {
    if (count <= 0) return 0;
    // The kernel's decision holds in rounding to nearest only.
    if (lanes > 0 && std::fegetround() == FE_TONEAREST) {
#if defined(THULCARA_HSI_SINE_COSINE_KERNEL)
        const int available = sineCosineLanes();
        if (lanes >= 8 && available >= 8) {
            return eight::sineCosineOfAngles(angles, count, sines, cosines);
        }
        if (available >= 4) {
            return four::sineCosineOfAngles(angles, count, sines, cosines);
        }
#endif
    }
    return sineCosineFromLibrary(angles, count, sines, cosines);
}

std::int64_t sineAndCosine(const double* angles, std::int64_t count, double* sines,
                           double* cosines) {
    // Asking for 8 means the widest kernel available.
    return sineAndCosineOnLanes(8, angles, count, sines, cosines);
}

// Skips the rounding query, so the caller must already have established rounding to nearest;
// writeGravityDirections checks once, then calls this twice per chunk.
std::int64_t sineAndCosineToNearest(const double* angles, std::int64_t count, double* sines,
                                    double* cosines) {
    if (count <= 0) return 0;
#if defined(THULCARA_HSI_SINE_COSINE_KERNEL)
    const int available = sineCosineLanes();
    if (available >= 8) return eight::sineCosineOfAngles(angles, count, sines, cosines);
    if (available >= 4) return four::sineCosineOfAngles(angles, count, sines, cosines);
#endif
    return sineCosineFromLibrary(angles, count, sines, cosines);
}

}  // namespace thulcara
