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
// Readings per block: 2 × 96 rows of 13 entries, 19.5 KiB, stay in the
// first-level cache (48 KiB here) while every tile of sums passes over them,
// beside the next block's readings coming in. 96 rather than 128 (26 KiB):
// 2–5 % less time per reading in runs that alternate the two on a busy
// machine, where a smaller block loses less to whatever else the core's
// first-level cache holds; 64 and 192 were slower.
constexpr int kBlock = 96;

// One sum of the upper triangle: entries (i, j), i ≤ j.
struct Pair {
    int i;
    int j;
};

// A tile: the sums (i, j), j ≥ i, of rows I0 … I1 − 1 and columns J0 … J1 − 1,
// and of column X too where X ≥ 0; and the plain sums of entries C0 … C1 − 1
// that column 12 needs. A tile's sums and the entries it loads stay in
// registers while it passes over a block, so each product costs one fused
// multiply-add and the entries' loads are shared by its sums.
template <int I0, int I1, int J0, int J1, int X = -1, int C0 = 0, int C1 = 0>
struct Tile {
    static constexpr bool includes(int i, int j) {
        return j >= i && ((j >= J0 && j < J1) || j == X);
    }
    static constexpr int kSize = [] {
        int n = 0;
        for (int i = I0; i < I1; ++i)
            for (int j = 0; j < kEntries; ++j) n += includes(i, j) ? 1 : 0;
        return n;
    }();
    static constexpr auto kPairs = [] {
        struct {
            Pair pairs[kSize > 0 ? kSize : 1];
        } list{};
        int n = 0;
        for (int i = I0; i < I1; ++i)
            for (int j = 0; j < kEntries; ++j)
                if (includes(i, j)) list.pairs[n++] = Pair{i, j};
        return list;
    }();
    static constexpr int kFirstColumnEntry = C0;
    static constexpr int kColumnEntries = C1 - C0;
};

// Eight lanes: 32 registers hold a tile of up to 20 sums with the 9 entries
// it loads (and up to 5 column-12 sums in the tiles with fewer).
using Wide1 = Tile<0, 4, 0, 5, -1, 0, 5>;
using Wide2 = Tile<0, 4, 5, 10>;
using Wide3 = Tile<0, 4, 10, 13>;
using Wide4 = Tile<4, 8, 4, 9, -1, 5, 9>;
using Wide5 = Tile<4, 8, 9, 13>;
using Wide6 = Tile<8, 13, 8, 13, -1, 9, 13>;
// Four lanes (AVX2): 16 registers, so blocks of three entries: the 3 × 3
// rectangles (9 sums, 6 entries loaded) and the triangles with their
// residual column (9 sums, 4 entries, 3 column-12 sums); the last four
// entries' triangle (10 sums) leaves their column-12 sums to a pass of their
// own.
using Narrow1 = Tile<0, 3, 0, 3, kResidual, 0, 3>;
using Narrow2 = Tile<3, 6, 3, 6, kResidual, 3, 6>;
using Narrow3 = Tile<6, 9, 6, 9, kResidual, 6, 9>;
using Narrow4 = Tile<9, 13, 9, 13>;
using Narrow5 = Tile<0, 3, 3, 6>;
using Narrow6 = Tile<0, 3, 6, 9>;
using Narrow7 = Tile<0, 3, 9, 12>;
using Narrow8 = Tile<3, 6, 6, 9>;
using Narrow9 = Tile<3, 6, 9, 12>;
using Narrow10 = Tile<6, 9, 9, 12>;
using Narrow11 = Tile<9, 13, 0, 0, -1, 9, 13>;

// True when the tiles T hold every sum (i, j), i ≤ j, and every column-12
// sum exactly once.
template <class... T>
constexpr bool coversTheTriangle() {
    int sums[kEntries][kEntries] = {};
    int columnSums[kEntries] = {};
    (
        [&] {
            for (int n = 0; n < T::kSize; ++n) ++sums[T::kPairs.pairs[n].i][T::kPairs.pairs[n].j];
            for (int n = 0; n < T::kColumnEntries; ++n) ++columnSums[T::kFirstColumnEntry + n];
        }(),
        ...);
    for (int i = 0; i < kEntries; ++i) {
        if (columnSums[i] != 1) return false;
        for (int j = 0; j < kEntries; ++j)
            if (sums[i][j] != (j >= i ? 1 : 0)) return false;
    }
    return true;
}
static_assert(coversTheTriangle<Wide1, Wide2, Wide3, Wide4, Wide5, Wide6>());
static_assert(coversTheTriangle<Narrow1, Narrow2, Narrow3, Narrow4, Narrow5, Narrow6, Narrow7,
                                Narrow8, Narrow9, Narrow10, Narrow11>());

template <class V>
THULCARA_HSI_FMA_INLINE void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
THULCARA_HSI_FMA_INLINE void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// sum += a · b and sum += a for the W entries at a and b. Each entry is
// loaded where it is used; the loads of an entry that a tile uses more than
// once are merged.
template <class V>
THULCARA_HSI_FMA_INLINE void multiplyAdd(V& sum, const double* a, const double* b) {
    V x;
    V y;
    load(x, a);
    load(y, b);
    sum = x * y + sum;
}
template <class V>
THULCARA_HSI_FMA_INLINE void add(V& sum, const double* a) {
    V x;
    load(x, a);
    sum = sum + x;
}

// Working state of one accumulation: W-lane partial sums of the 91 products,
// the plain sums of each entry over the magnitude rows and over the vertical
// rows (column 12), and the block of rows.
template <class V, int W>
struct Accumulator {
    V sums[kEntries][kEntries];  // (i, j), i ≤ j
    V magnitudeSums[kEntries];
    V verticalSums[kEntries];
    // rows[e][k]: entry e of row k; rows 0 … kBlock − 1 are the magnitude
    // rows, kBlock … 2·kBlock − 1 the vertical rows of the same readings.
    alignas(64) double rows[kEntries][2 * kBlock];
};

// One pass of tile T over rowCount rows from row `first`: its sums s, and
// the plain sums of its column-12 entries in columnSums.
template <class V, int W, class T, int... C>
THULCARA_HSI_FMA_INLINE void sweepTile(const Accumulator<V, W>& acc, int first, int rowCount,
                                       V* s, V* columnSums,
                                       std::integer_sequence<int, C...>) {
    constexpr auto& pairs = T::kPairs.pairs;
    constexpr int kColumns = T::kColumnEntries;
    constexpr int kFirst = T::kFirstColumnEntry;
    V c[kColumns > 0 ? kColumns : 1];
    for (int n = 0; n < kColumns; ++n) c[n] = columnSums[kFirst + n];
    (void)s;  // a tile of column-12 sums alone has no products
    // Two steps a loop: the loop's own instructions are then a small part of
    // the stream of instructions, which a processor core shared by two
    // threads decodes at half its rate.
#pragma GCC unroll 2
    for (int k = first; k < first + rowCount; k += W) {
        (multiplyAdd(s[C], acc.rows[pairs[C].i] + k, acc.rows[pairs[C].j] + k), ...);
        for (int n = 0; n < kColumns; ++n) add(c[n], acc.rows[kFirst + n] + k);
    }
    for (int n = 0; n < kColumns; ++n) columnSums[kFirst + n] = c[n];
}

// Tile T over the rowCount magnitude rows, then the rowCount vertical rows,
// of a block.
template <class V, int W, class T, int... C>
THULCARA_HSI_FMA_INLINE void accumulateTile(Accumulator<V, W>& acc, int rowCount,
                                            std::integer_sequence<int, C...> sequence) {
    constexpr auto& pairs = T::kPairs.pairs;
    V s[sizeof...(C) > 0 ? sizeof...(C) : 1] = {acc.sums[pairs[C].i][pairs[C].j]...};
    sweepTile<V, W, T>(acc, 0, rowCount, s, acc.magnitudeSums, sequence);
    sweepTile<V, W, T>(acc, kBlock, rowCount, s, acc.verticalSums, sequence);
    ((acc.sums[pairs[C].i][pairs[C].j] = s[C]), ...);
}

template <class V, int W, class... T>
THULCARA_HSI_FMA_INLINE void accumulateTiles(Accumulator<V, W>& acc, int rowCount) {
    (accumulateTile<V, W, T>(acc, rowCount, std::make_integer_sequence<int, T::kSize>{}), ...);
}

template <class V, int W>
THULCARA_HSI_FMA_INLINE double laneSum(const V& v) {
    double sum = 0.0;
    for (int l = 0; l < W; ++l) sum += v[l];
    return sum;
}

// The rows of W readings: m and g hold x, y, z of each reading in the lanes,
// state the 13 state elements, each in every lane.
// 51 multiplies, each with one of the additions fused where there is one.
template <class V, int W>
THULCARA_HSI_FMA_INLINE void buildRows(const V* state, const V* m, const V* g,
                                       double referenceSquared, Accumulator<V, W>& acc, int k) {
    constexpr int kS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
    V d[3];
    for (int c = 0; c < 3; ++c) d[c] = m[c] - state[9 + c];
    V v[3];
    for (int j = 0; j < 3; ++j) {
        v[j] = state[kS[j][0]] * d[0] + state[kS[j][1]] * d[1] +
               state[kS[j][2]] * d[2];
    }
    const V magnitudeResidual = ((referenceSquared - v[0] * v[0]) - v[1] * v[1]) - v[2] * v[2];
    const V verticalResidual = ((state[12] - v[0] * g[0]) - v[1] * g[1]) - v[2] * g[2];
    double* magnitude = &acc.rows[0][0] + k;
    double* vertical = &acc.rows[0][0] + kBlock + k;
    constexpr int kStride = 2 * kBlock;
    V twiceV[3];
    for (int j = 0; j < 3; ++j) {
        twiceV[j] = v[j] + v[j];
        for (int c = 0; c < 3; ++c) {
            store(magnitude + kS[j][c] * kStride, twiceV[j] * d[c]);
            store(vertical + kS[j][c] * kStride, g[j] * d[c]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        const V magnitudeEntry = (-(state[kS[0][c]] * twiceV[0]) - state[kS[1][c]] * twiceV[1]) -
                                 state[kS[2][c]] * twiceV[2];
        const V verticalEntry = (-(state[kS[0][c]] * g[0]) - state[kS[1][c]] * g[1]) -
                                state[kS[2][c]] * g[2];
        store(magnitude + (9 + c) * kStride, magnitudeEntry);
        store(vertical + (9 + c) * kStride, verticalEntry);
    }
    store(magnitude + kResidual * kStride, magnitudeResidual);
    store(vertical + kResidual * kStride, verticalResidual);
}

template <class V, int W, class... Tiles>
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
    // The state in every lane: the rows' multiply-adds read it from memory
    // where registers run short (four lanes have 16).
    V stateLanes[kN];
    for (int k = 0; k < kN; ++k) stateLanes[k] = V{} + state[k];
    for (auto& row : acc.sums)
        for (V& s : row) s = V{};
    for (V& s : acc.magnitudeSums) s = V{};
    for (V& s : acc.verticalSums) s = V{};

    for (std::int64_t start = 0; start < count; start += kBlock) {
        const int block = static_cast<int>(count - start < kBlock ? count - start : kBlock);
        const int whole = block - block % W;
        for (int k = 0; k < whole; k += W) {
            const std::int64_t i = start + k;
            V m[3];
            V g[3];
            // Unrolled, so that m and g stay in registers (a loop here kept
            // them in memory, element by element, with four lanes).
#pragma GCC unroll 3
            for (int c = 0; c < 3; ++c) {
                load(m[c], mag + i + c * count);
                load(g[c], grav + i + c * gravityStride);
                // The next block's readings, a cache line per step: the
                // processor's own prefetch falls behind over six streams.
                __builtin_prefetch(mag + i + kBlock + c * count);
                __builtin_prefetch(grav + i + kBlock + c * gravityStride);
            }
            buildRows<V, W>(stateLanes, m, g, referenceSquared, acc, k);
        }
        int rowCount = whole;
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
            buildRows<V, W>(stateLanes, m, g, referenceSquared, acc, whole);
            for (int e = 0; e < kEntries; ++e) {
                for (int l = block - whole; l < W; ++l) {
                    acc.rows[e][whole + l] = 0.0;
                    acc.rows[e][kBlock + whole + l] = 0.0;
                }
            }
            rowCount = whole + W;
        }
        accumulateTiles<V, W, Tiles...>(acc, rowCount);
    }

    for (int i = 0; i < 12; ++i) {
        for (int j = i; j < 12; ++j) {
            const double sum = laneSum<V, W>(acc.sums[i][j]);
            normalMatrix[i + kN * j] = sum;
            normalMatrix[j + kN * i] = sum;
        }
        // Column 12: −1 in every vertical row, 0 in every magnitude row. The
        // magnitude rows' products 0·x add nothing but the NaNs and
        // infinities of their entries, as in the exact products; 0 times
        // their sum does the same.
        const double column = 0.0 * laneSum<V, W>(acc.magnitudeSums[i]) -
                              laneSum<V, W>(acc.verticalSums[i]);
        normalMatrix[i + kN * 12] = column;
        normalMatrix[12 + kN * i] = column;
        rightSide[i] = laneSum<V, W>(acc.sums[i][kResidual]);
    }
    normalMatrix[12 + kN * 12] = static_cast<double>(count);
    rightSide[12] = 0.0 * laneSum<V, W>(acc.magnitudeSums[kResidual]) -
                    laneSum<V, W>(acc.verticalSums[kResidual]);
    return laneSum<V, W>(acc.sums[kResidual][kResidual]);
}

typedef double Lanes8 __attribute__((vector_size(64)));
typedef double Lanes4 __attribute__((vector_size(32)));

__attribute__((target("avx512f,fma"))) double accumulateAvx512(
    const double* state, const emxArray_real_T* magneticMeasurements,
    const emxArray_real_T* gravityDirections, double referenceIntensity, double* normalMatrix,
    double* rightSide) {
    return accumulateLanes<Lanes8, 8, Wide1, Wide2, Wide3, Wide4, Wide5, Wide6>(
        state, magneticMeasurements, gravityDirections, referenceIntensity, normalMatrix,
        rightSide);
}

__attribute__((target("avx2,fma"))) double accumulateAvx2(
    const double* state, const emxArray_real_T* magneticMeasurements,
    const emxArray_real_T* gravityDirections, double referenceIntensity, double* normalMatrix,
    double* rightSide) {
    return accumulateLanes<Lanes4, 4, Narrow1, Narrow2, Narrow3, Narrow4, Narrow5, Narrow6,
                           Narrow7, Narrow8, Narrow9, Narrow10, Narrow11>(
        state, magneticMeasurements, gravityDirections, referenceIntensity, normalMatrix,
        rightSide);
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
