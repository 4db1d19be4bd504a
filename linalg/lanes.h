// Eight doubles at a time: the vector type and the element-wise operations
// that the quality passes (quality/lanes.h) and the heading residuals of the
// soft-iron model choice (api/heading_lanes.h) and the cost checks
// (refinement/bulk_refinement.cpp) build their lane code on.
//
// Every operation is element by element (IEEE add, subtract, multiply,
// divide and square root, each correctly rounded, never fused: the library
// builds with -ffp-contract=off), so a lane gives the same bits whether the
// compiler maps the type to one AVX-512 register, two AVX ones, four SSE2
// ones or plain scalars (WebAssembly).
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

#define THULCARA_HSI_LANES_INLINE inline __attribute__((always_inline))

namespace thulcara::lanes {

inline constexpr int kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef std::int64_t LaneMask __attribute__((vector_size(kLanes * sizeof(std::int64_t))));

THULCARA_HSI_LANES_INLINE Lanes splat(double x) { return Lanes{x, x, x, x, x, x, x, x}; }

/// a where mask is set, else b (a comparison's mask: every bit of a lane set
/// or none).
THULCARA_HSI_LANES_INLINE Lanes select(LaneMask mask, Lanes a, Lanes b) { return mask ? a : b; }

THULCARA_HSI_LANES_INLINE Lanes absolute(Lanes x) {
    constexpr std::int64_t k = INT64_MAX;
    const LaneMask magnitude = {k, k, k, k, k, k, k, k};
    return (Lanes)((LaneMask)x & magnitude);
}

/// Square roots lane by lane (correctly rounded; a source built without
/// errno for math functions gets one vector instruction where the processor
/// has one).
THULCARA_HSI_LANES_INLINE Lanes squareRoot(Lanes x) {
    Lanes r;
    for (int l = 0; l < kLanes; ++l) r[l] = __builtin_sqrt(x[l]);
    return r;
}

/// Eight packed triples (24 doubles from source, each triple's x, y, z in
/// turn) by axis into out[0..2]: three whole loads and two two-source
/// shuffles per axis instead of 24 loads into lanes.
THULCARA_HSI_LANES_INLINE void deinterleave(const double* source, Lanes* out) {
    Lanes a;
    Lanes b;
    Lanes c;
    __builtin_memcpy(&a, source, sizeof a);
    __builtin_memcpy(&b, source + kLanes, sizeof b);
    __builtin_memcpy(&c, source + 2 * kLanes, sizeof c);
    // Axis k of triple t is element 3t + k of the 24: a holds 0–7, b 8–15
    // and c 16–23 (index 8 + j of a two-source shuffle is element j of the
    // second vector).
    const Lanes x = __builtin_shufflevector(a, b, 0, 3, 6, 9, 12, 15, 0, 0);
    const Lanes y = __builtin_shufflevector(a, b, 1, 4, 7, 10, 13, 0, 0, 0);
    const Lanes z = __builtin_shufflevector(a, b, 2, 5, 8, 11, 14, 0, 0, 0);
    out[0] = __builtin_shufflevector(x, c, 0, 1, 2, 3, 4, 5, 10, 13);
    out[1] = __builtin_shufflevector(y, c, 0, 1, 2, 3, 4, 8, 11, 14);
    out[2] = __builtin_shufflevector(z, c, 0, 1, 2, 3, 4, 9, 12, 15);
}

/// The lanes in order l = 0 … 7, added pairwise in one fixed tree.
THULCARA_HSI_LANES_INLINE double laneSum(Lanes x) {
    return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

}  // namespace thulcara::lanes
