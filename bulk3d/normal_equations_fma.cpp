#include "bulk3d/normal_equations_fma.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "bulk3d/normal_equations.h"
#include "bulk3d/reading_model.h"

// Every a·b + c below (after the headers, so no inline function of theirs is
// touched) becomes one fused multiply-add in the functions compiled for
// processors that have it, whatever the build's flags: this file's kernels
// alone contract. The rest of the library keeps -ffp-contract=off.
#if defined(__clang__)
#pragma clang fp contract(fast)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=fast")
#endif

namespace thulcara {

namespace {

constexpr int kN = kBulkStateSize;

#if defined(__GNUC__) && defined(__x86_64__)
#define THULCARA_HSI_FMA_KERNELS 1
#define THULCARA_HSI_FMA_INLINE inline __attribute__((always_inline))

// Entries of a row as the kernels hold them: the 12 Jacobian entries of
// S and h, then the residual. Column 12 (constant) is not stored.
constexpr int kEntries = 13;
constexpr int kResidual = 12;
// Readings per block: 2 × 128 rows of 13 entries, 26 KiB, stay in the
// first-level cache while every tile of sums passes over them.
constexpr int kBlock = 128;

// One sum of the upper triangle: entries (i, j), i ≤ j.
struct Pair {
    int i;
    int j;
};

// The 91 sums in six tiles of at most 20, so that a tile's sums and the rows
// it loads stay in registers for a whole block.
template <int I0, int I1, int J0, int J1>
constexpr int tileSize() {
    int n = 0;
    for (int i = I0; i < I1; ++i)
        for (int j = J0; j < J1; ++j) n += j >= i ? 1 : 0;
    return n;
}
template <int I0, int I1, int J0, int J1>
struct Tile {
    static constexpr int kSize = tileSize<I0, I1, J0, J1>();
    static constexpr auto kPairs = [] {
        struct {
            Pair pairs[kSize];
        } list{};
        int n = 0;
        for (int i = I0; i < I1; ++i)
            for (int j = J0; j < J1; ++j)
                if (j >= i) list.pairs[n++] = Pair{i, j};
        return list;
    }();
};
using Tile1 = Tile<0, 4, 0, 5>;
using Tile2 = Tile<0, 4, 5, 10>;
using Tile3 = Tile<0, 4, 10, 13>;
using Tile4 = Tile<4, 8, 4, 9>;
using Tile5 = Tile<4, 8, 9, 13>;
using Tile6 = Tile<8, 13, 8, 13>;
static_assert(Tile1::kSize + Tile2::kSize + Tile3::kSize + Tile4::kSize + Tile5::kSize +
                  Tile6::kSize ==
              kEntries * (kEntries + 1) / 2);

template <class V>
THULCARA_HSI_FMA_INLINE void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
THULCARA_HSI_FMA_INLINE void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Working state of one accumulation: W-lane partial sums of the 91 products
// and of the vertical rows' entries (column 12), and the block of rows.
template <class V, int W>
struct Accumulator {
    V sums[kEntries][kEntries];  // (i, j), i ≤ j
    V verticalSums[kEntries];
    // rows[e][k]: entry e of row k; rows 0 … kBlock − 1 are the magnitude
    // rows, kBlock … 2·kBlock − 1 the vertical rows of the same readings.
    alignas(64) double rows[kEntries][2 * kBlock];
};

template <class V, int W, class T, int... C>
THULCARA_HSI_FMA_INLINE void accumulateTile(Accumulator<V, W>& acc, int rowCount,
                                            std::integer_sequence<int, C...>) {
    constexpr auto& pairs = T::kPairs.pairs;
    V s[sizeof...(C)] = {acc.sums[pairs[C].i][pairs[C].j]...};
    for (int k = 0; k < rowCount; k += W) {
        V e[kEntries];
        for (int n = 0; n < kEntries; ++n) load(e[n], acc.rows[n] + k);
        ((s[C] = e[pairs[C].i] * e[pairs[C].j] + s[C]), ...);
    }
    ((acc.sums[pairs[C].i][pairs[C].j] = s[C]), ...);
}

template <class V, int W, class T>
THULCARA_HSI_FMA_INLINE void accumulateTile(Accumulator<V, W>& acc, int rowCount) {
    accumulateTile<V, W, T>(acc, rowCount, std::make_integer_sequence<int, T::kSize>{});
}

template <class V, int W>
THULCARA_HSI_FMA_INLINE double laneSum(const V& v) {
    double sum = 0.0;
    for (int l = 0; l < W; ++l) sum += v[l];
    return sum;
}

// The rows of W readings: m and g hold x, y, z of each reading in the lanes.
template <class V, int W>
THULCARA_HSI_FMA_INLINE void buildRows(const double* state, const V* m, const V* g,
                                       double referenceSquared, Accumulator<V, W>& acc, int k) {
    constexpr int kS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
    V d[3];
    for (int c = 0; c < 3; ++c) d[c] = m[c] - state[9 + c];
    V v[3];
    for (int j = 0; j < 3; ++j) {
        v[j] = state[kS[j][0]] * d[0] + state[kS[j][1]] * d[1] +
               state[kS[j][2]] * d[2];
    }
    const V magnitudeResidual = referenceSquared - (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const V verticalResidual = state[12] - (v[0] * g[0] + v[1] * g[1] + g[2] * v[2]);
    double* magnitude = &acc.rows[0][0] + k;
    double* vertical = &acc.rows[0][0] + kBlock + k;
    constexpr int kStride = 2 * kBlock;
    for (int j = 0; j < 3; ++j) {
        const V twiceV = v[j] + v[j];
        for (int c = 0; c < 3; ++c) {
            store(magnitude + kS[j][c] * kStride, twiceV * d[c]);
            store(vertical + kS[j][c] * kStride, g[j] * d[c]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        const V sv = state[kS[0][c]] * v[0] + state[kS[1][c]] * v[1] +
                     state[kS[2][c]] * v[2];
        const V sg = state[kS[0][c]] * g[0] + state[kS[1][c]] * g[1] +
                     state[kS[2][c]] * g[2];
        store(magnitude + (9 + c) * kStride, -2.0 * sv);
        store(vertical + (9 + c) * kStride, -sg);
    }
    store(magnitude + kResidual * kStride, magnitudeResidual);
    store(vertical + kResidual * kStride, verticalResidual);
}

template <class V, int W>
THULCARA_HSI_FMA_INLINE double accumulateLanes(const double* state,
                                               const emxArray_real_T* magneticMeasurements,
                                               const emxArray_real_T* gravityDirections,
                                               double referenceIntensity, double* normalMatrix,
                                               double* rightSide) {
    static_assert(kBlock % W == 0);
    const std::int64_t count = magneticMeasurements->extents[0];
    const double* mag = magneticMeasurements->elements;
    const double* grav = gravityDirections->elements;
    const std::int64_t gravityStride = gravityDirections->extents[0];
    const double referenceSquared = referenceIntensity * referenceIntensity;

    Accumulator<V, W> acc;
    for (auto& row : acc.sums)
        for (V& s : row) s = V{};
    for (V& s : acc.verticalSums) s = V{};

    for (std::int64_t start = 0; start < count; start += kBlock) {
        const int block = static_cast<int>(count - start < kBlock ? count - start : kBlock);
        const int whole = block - block % W;
        for (int k = 0; k < whole; k += W) {
            const std::int64_t i = start + k;
            V m[3];
            V g[3];
            for (int c = 0; c < 3; ++c) {
                load(m[c], mag + i + c * count);
                load(g[c], grav + i + c * gravityStride);
                // The next block's readings, a cache line per step: the
                // processor's own prefetch falls behind over six streams.
                __builtin_prefetch(mag + i + kBlock + c * count);
                __builtin_prefetch(grav + i + kBlock + c * gravityStride);
            }
            buildRows<V, W>(state, m, g, referenceSquared, acc, k);
        }
        int rowGroups = whole;
        if (whole < block) {
            // The last readings, padded with zero rows, which add nothing.
            V m[3];
            V g[3];
            for (int c = 0; c < 3; ++c) {
                m[c] = V{};
                g[c] = V{};
                for (int l = 0; l < block - whole; ++l) {
                    m[c][l] = mag[start + whole + l + c * count];
                    g[c][l] = grav[start + whole + l + c * gravityStride];
                }
            }
            buildRows<V, W>(state, m, g, referenceSquared, acc, whole);
            for (int e = 0; e < kEntries; ++e) {
                for (int l = block - whole; l < W; ++l) {
                    acc.rows[e][whole + l] = 0.0;
                    acc.rows[e][kBlock + whole + l] = 0.0;
                }
            }
            rowGroups = whole + W;
        }
        // Column 12: the vertical rows' entries, and the magnitude rows'
        // entries times 0, which adds nothing but their NaNs and infinities,
        // as in the exact products.
        for (int e = 0; e < kEntries; ++e) {
            for (int k = 0; k < rowGroups; k += W) {
                V magnitude;
                V vertical;
                load(magnitude, acc.rows[e] + k);
                load(vertical, acc.rows[e] + kBlock + k);
                acc.verticalSums[e] = 0.0 * magnitude + (vertical + acc.verticalSums[e]);
            }
        }
        if (rowGroups < kBlock) {
            // A short block: move the vertical rows next to the magnitude rows.
            for (int e = 0; e < kEntries; ++e)
                std::memmove(acc.rows[e] + rowGroups, acc.rows[e] + kBlock,
                             sizeof(double) * static_cast<std::size_t>(rowGroups));
        }
        const int rows = 2 * rowGroups;
        accumulateTile<V, W, Tile1>(acc, rows);
        accumulateTile<V, W, Tile2>(acc, rows);
        accumulateTile<V, W, Tile3>(acc, rows);
        accumulateTile<V, W, Tile4>(acc, rows);
        accumulateTile<V, W, Tile5>(acc, rows);
        accumulateTile<V, W, Tile6>(acc, rows);
    }

    for (int i = 0; i < 12; ++i) {
        for (int j = i; j < 12; ++j) {
            const double sum = laneSum<V, W>(acc.sums[i][j]);
            normalMatrix[i + kN * j] = sum;
            normalMatrix[j + kN * i] = sum;
        }
        // Column 12: −1 in every vertical row, 0 in every magnitude row.
        const double column = -laneSum<V, W>(acc.verticalSums[i]);
        normalMatrix[i + kN * 12] = column;
        normalMatrix[12 + kN * i] = column;
        rightSide[i] = laneSum<V, W>(acc.sums[i][kResidual]);
    }
    normalMatrix[12 + kN * 12] = static_cast<double>(count);
    rightSide[12] = -laneSum<V, W>(acc.verticalSums[kResidual]);
    return laneSum<V, W>(acc.sums[kResidual][kResidual]);
}

typedef double Lanes8 __attribute__((vector_size(64)));
typedef double Lanes4 __attribute__((vector_size(32)));

__attribute__((target("avx512f,fma"))) double accumulateAvx512(
    const double* state, const emxArray_real_T* magneticMeasurements,
    const emxArray_real_T* gravityDirections, double referenceIntensity, double* normalMatrix,
    double* rightSide) {
    return accumulateLanes<Lanes8, 8>(state, magneticMeasurements, gravityDirections,
                                      referenceIntensity, normalMatrix, rightSide);
}

__attribute__((target("avx2,fma"))) double accumulateAvx2(
    const double* state, const emxArray_real_T* magneticMeasurements,
    const emxArray_real_T* gravityDirections, double referenceIntensity, double* normalMatrix,
    double* rightSide) {
    return accumulateLanes<Lanes4, 4>(state, magneticMeasurements, gravityDirections,
                                      referenceIntensity, normalMatrix, rightSide);
}
#endif

}  // namespace

int fusedMultiplyAddLanes() {
#if defined(THULCARA_HSI_FMA_KERNELS)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) return 8;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 4;
#endif
    return 0;
}

double accumulateNormalEquationsFmaWith(int lanes, const double* state,
                                        const emxArray_real_T* magneticMeasurements,
                                        const emxArray_real_T* gravityDirections,
                                        double referenceIntensity, double* normalMatrix,
                                        double* rightSide) {
#if defined(THULCARA_HSI_FMA_KERNELS)
    if (lanes == 8) {
        return accumulateAvx512(state, magneticMeasurements, gravityDirections, referenceIntensity,
                                normalMatrix, rightSide);
    }
    if (lanes == 4) {
        return accumulateAvx2(state, magneticMeasurements, gravityDirections, referenceIntensity,
                              normalMatrix, rightSide);
    }
#else
    (void)lanes;
#endif
    return accumulateNormalEquations(state, magneticMeasurements, gravityDirections,
                                     referenceIntensity, normalMatrix, rightSide);
}

double accumulateNormalEquationsFma(const double* state, const emxArray_real_T* magneticMeasurements,
                                    const emxArray_real_T* gravityDirections,
                                    double referenceIntensity, double* normalMatrix,
                                    double* rightSide) {
    return accumulateNormalEquationsFmaWith(fusedMultiplyAddLanes(), state, magneticMeasurements,
                                            gravityDirections, referenceIntensity, normalMatrix,
                                            rightSide);
}

}  // namespace thulcara
