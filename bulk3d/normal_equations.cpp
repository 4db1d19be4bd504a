#include "bulk3d/normal_equations.h"

#include <cmath>
#include <cstdint>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "bulk3d/reading_model.h"
#include "linalg/lanes.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr int kN = kBulkStateSize;

inline double& at(double* a, int row, int col) { return a[row + kN * col]; }
inline double at(const double* a, int row, int col) { return a[row + kN * col]; }

// ---- fused accumulation -----------------------------------------------------
//
// A block row holds the 13 Jacobian entries of one residual followed by the
// residual itself, so that one symmetric product of the rows gives JᵀJ (first
// 13 columns), Jᵀr (column 13) and Σ r² (entry (13, 13)). The product is
// summed in pairs of columns; each lane is plain IEEE double arithmetic
// (multiply, then add, no contraction) and every entry's sum runs over the
// rows in order, so the result is the same bits as the column dot products of
// formNormalEquations.

#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
#define THULCARA_HSI_INLINE inline __attribute__((always_inline))
inline Pair splat(double value) { return Pair{value, value}; }
inline void multiplyAdd(Pair& sum, const Pair& a, const Pair& b) { sum += a * b; }
#else
#define THULCARA_HSI_INLINE inline
struct Pair {
    double lane[2];
    double& operator[](int k) { return lane[k]; }
    double operator[](int k) const { return lane[k]; }
};
inline Pair splat(double value) { return {{value, value}}; }
inline void multiplyAdd(Pair& sum, const Pair& a, const Pair& b) {
    sum.lane[0] += a.lane[0] * b.lane[0];
    sum.lane[1] += a.lane[1] * b.lane[1];
}
#endif

constexpr int kProductWidth = kN + 1;       // 13 state columns and the residual
constexpr int kPairs = kProductWidth / 2;   // 7
// Readings per block: 32 rows. Two blocks are kept (with two lanes 2 × 3.5 KiB
// of pairs and 2 × 7 KiB of broadcast copies; 2 × 4 KiB of rows with four or
// eight) and stay in the first-level cache.
constexpr int kBlockReadings = 16;
static_assert(kBlockReadings % 8 == 0, "the eight-lane path fills whole groups of eight readings");

using PairRow = Pair[kPairs];            // a row, two columns a pair
using BroadcastRow = Pair[kProductWidth];  // each entry of a row in both lanes

// One running sum: product row `row`, the columns of lane group `group` (a
// pair of columns with two lanes, four columns with four).
struct Cell {
    int row;
    int group;
};

// The cells of a tile of Rows product rows by Groups lane groups: a tile's
// sums stay in registers over a block, and the loads of its rows and groups
// are shared by its sums.
template <int FirstRow, int Rows, int FirstGroup, int Groups>
constexpr std::array<Cell, Rows * Groups> rectangle() {
    std::array<Cell, Rows * Groups> cells{};
    for (int r = 0; r < Rows; ++r)
        for (int g = 0; g < Groups; ++g) cells[r * Groups + g] = Cell{FirstRow + r, FirstGroup + g};
    return cells;
}

// The 56 sums of the upper triangle with two lanes (row i needs pairs i/2 … 6).
constexpr auto kTileA = rectangle<0, 4, 1, 2>();
constexpr auto kTileB = rectangle<0, 4, 3, 2>();
constexpr auto kTileC = rectangle<0, 4, 5, 2>();
constexpr auto kTileD = rectangle<4, 4, 3, 2>();
constexpr auto kTileE = rectangle<4, 4, 5, 2>();
constexpr auto kTileF = rectangle<8, 4, 5, 2>();
constexpr std::array<Cell, 8> kTileG = {
    {{0, 0}, {1, 0}, {4, 2}, {5, 2}, {8, 4}, {9, 4}, {12, 6}, {13, 6}}};

template <const auto& Cells, std::size_t... C>
THULCARA_HSI_INLINE void accumulateTile(const PairRow* rows, const BroadcastRow* broadcasts,
                                        int count, Pair (*product)[kPairs],
                                        std::index_sequence<C...>) {
    Pair sums[sizeof...(C)] = {product[Cells[C].row][Cells[C].group]...};
    for (int k = 0; k < count; ++k) {
        const PairRow& row = rows[k];
        const BroadcastRow& left = broadcasts[k];
        (multiplyAdd(sums[C], left[Cells[C].row], row[Cells[C].group]), ...);
    }
    ((product[Cells[C].row][Cells[C].group] = sums[C]), ...);
}

template <const auto& Cells>
THULCARA_HSI_INLINE void accumulateTile(const PairRow* rows, const BroadcastRow* broadcasts,
                                        int count, Pair (*product)[kPairs]) {
    accumulateTile<Cells>(rows, broadcasts, count, product,
                          std::make_index_sequence<Cells.size()>{});
}

THULCARA_HSI_INLINE void accumulateBlock(const PairRow* rows, const BroadcastRow* broadcasts,
                                         int count, Pair (*product)[kPairs]) {
    accumulateTile<kTileA>(rows, broadcasts, count, product);
    accumulateTile<kTileB>(rows, broadcasts, count, product);
    accumulateTile<kTileC>(rows, broadcasts, count, product);
    accumulateTile<kTileD>(rows, broadcasts, count, product);
    accumulateTile<kTileE>(rows, broadcasts, count, product);
    accumulateTile<kTileF>(rows, broadcasts, count, product);
    accumulateTile<kTileG>(rows, broadcasts, count, product);
}

THULCARA_HSI_INLINE void setEntry(PairRow& row, BroadcastRow& broadcast, int column,
                                  double value) {
    row[column / 2][column % 2] = value;
    broadcast[column] = splat(value);
}

// Rows 2b and 2b + 1 of the block for readings start + b, b < block, one
// reading at a time: the Jacobian rows, each followed by its residual.
template <class Layout, class Source>
THULCARA_HSI_INLINE void fillByReading(typename Layout::Buffers& buffers, const Source& source,
                                       std::int64_t start, int block, const double* state,
                                       double referenceSquared) {
    for (int b = 0; b < block; ++b) {
        double m[3];
        double g[3];
        source.load(start + b, m, g);
        double residuals[2];
        double magnitudeRow[kN];
        double verticalRow[kN];
        evaluateReading(state, m, g, referenceSquared, residuals, magnitudeRow, verticalRow);
        Layout::setRow(buffers, 2 * b, magnitudeRow, residuals[0]);
        Layout::setRow(buffers, 2 * b + 1, verticalRow, residuals[1]);
    }
}

// Two lanes: every x86-64 processor has them (and the portable fallback).
struct PairLayout {
    struct Buffers {
        PairRow rows[2 * kBlockReadings];
        BroadcastRow broadcasts[2 * kBlockReadings];
    };
    using Product = Pair[kProductWidth][kPairs];

    static THULCARA_HSI_INLINE void clear(Product& product, Buffers&) {
        for (auto& row : product)
            for (Pair& p : row) p = splat(0.0);
    }
    // Row k of the block: the Jacobian row, then the residual.
    static THULCARA_HSI_INLINE void setRow(Buffers& buffers, int k, const double* jacobianRow,
                                           double residual) {
        for (int c = 0; c < kN; ++c) setEntry(buffers.rows[k], buffers.broadcasts[k], c, jacobianRow[c]);
        setEntry(buffers.rows[k], buffers.broadcasts[k], kN, residual);
    }
    template <class Source>
    static THULCARA_HSI_INLINE void fill(Buffers& buffers, const Source& source, std::int64_t start,
                                         int block, const double* state, double referenceSquared) {
        fillByReading<PairLayout>(buffers, source, start, block, state, referenceSquared);
    }
    static THULCARA_HSI_INLINE void accumulate(const Buffers& buffers, int count, Product& product) {
        accumulateBlock(buffers.rows, buffers.broadcasts, count, product);
    }
    static THULCARA_HSI_INLINE double entry(const Product& product, int row, int column) {
        return product[row][column / 2][column % 2];
    }
};

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define THULCARA_HSI_NORMAL_EQUATIONS_AVX 1

// Four lanes (AVX, chosen at run time). A row is 16 doubles, the last two
// zero; a row's entry is broadcast straight from memory, so no broadcast
// copies are kept.
typedef double Quad __attribute__((vector_size(32)));
constexpr int kQuads = 4;
constexpr int kQuadRowWidth = 4 * kQuads;

// The 38 sums of the upper triangle (row i needs quads i/4 … 3), eight or
// fewer to a tile so that the sums and the loaded quads fit in registers.
constexpr auto kQuadTileA = rectangle<0, 4, 0, 2>();
constexpr auto kQuadTileB = rectangle<0, 4, 2, 2>();
constexpr auto kQuadTileC = rectangle<4, 4, 1, 2>();
constexpr auto kQuadTileD = rectangle<8, 4, 2, 2>();
constexpr std::array<Cell, 6> kQuadTileE = {{{4, 3}, {5, 3}, {6, 3}, {7, 3}, {12, 3}, {13, 3}}};

using QuadRow = double[kQuadRowWidth];

template <const auto& Cells, std::size_t... C>
THULCARA_HSI_INLINE void accumulateQuadTile(const QuadRow* rows, int count, Quad (*product)[kQuads],
                                            std::index_sequence<C...>) {
    Quad sums[sizeof...(C)] = {product[Cells[C].row][Cells[C].group]...};
    for (int k = 0; k < count; ++k) {
        const double* row = rows[k];
        const auto multiplyAddCell = [row](Quad& sum, int left, int quad) {
            const double entry = row[left];
            Quad right;
            std::memcpy(&right, row + 4 * quad, sizeof right);
            sum += Quad{entry, entry, entry, entry} * right;
        };
        (multiplyAddCell(sums[C], Cells[C].row, Cells[C].group), ...);
    }
    ((product[Cells[C].row][Cells[C].group] = sums[C]), ...);
}

template <const auto& Cells>
THULCARA_HSI_INLINE void accumulateQuadTile(const QuadRow* rows, int count, Quad (*product)[kQuads]) {
    accumulateQuadTile<Cells>(rows, count, product, std::make_index_sequence<Cells.size()>{});
}

struct QuadLayout {
    struct Buffers {
        alignas(32) QuadRow rows[2 * kBlockReadings];
    };
    using Product = Quad[kProductWidth][kQuads];

    static THULCARA_HSI_INLINE void clear(Product& product, Buffers& buffers) {
        for (auto& row : product)
            for (Quad& q : row) q = Quad{0.0, 0.0, 0.0, 0.0};
        for (QuadRow& row : buffers.rows)
            for (int c = kProductWidth; c < kQuadRowWidth; ++c) row[c] = 0.0;
    }
    static THULCARA_HSI_INLINE void setRow(Buffers& buffers, int k, const double* jacobianRow,
                                           double residual) {
        for (int c = 0; c < kN; ++c) buffers.rows[k][c] = jacobianRow[c];
        buffers.rows[k][kN] = residual;
    }
    template <class Source>
    static THULCARA_HSI_INLINE void fill(Buffers& buffers, const Source& source, std::int64_t start,
                                         int block, const double* state, double referenceSquared) {
        fillByReading<QuadLayout>(buffers, source, start, block, state, referenceSquared);
    }
    static THULCARA_HSI_INLINE void accumulate(const Buffers& buffers, int count, Product& product) {
        accumulateQuadTile<kQuadTileA>(buffers.rows, count, product);
        accumulateQuadTile<kQuadTileB>(buffers.rows, count, product);
        accumulateQuadTile<kQuadTileC>(buffers.rows, count, product);
        accumulateQuadTile<kQuadTileD>(buffers.rows, count, product);
        accumulateQuadTile<kQuadTileE>(buffers.rows, count, product);
    }
    static THULCARA_HSI_INLINE double entry(const Product& product, int row, int column) {
        return product[row][column / 4][column % 4];
    }
};

// Eight lanes (AVX-512, chosen at run time), laid out as the four: a row is
// 16 doubles, the last two zero, and its entries are broadcast from memory.
// The upper triangle takes 22 sums of eight lanes (row i needs groups
// i/8 … 1) where four lanes take 38.
typedef double Oct __attribute__((vector_size(64)));
constexpr int kOcts = 2;
constexpr int kOctRowWidth = 8 * kOcts;

constexpr auto kOctTileA = rectangle<0, 8, 0, 2>();
constexpr auto kOctTileB = rectangle<8, 6, 1, 1>();

using OctRow = double[kOctRowWidth];

template <const auto& Cells, std::size_t... C>
THULCARA_HSI_INLINE void accumulateOctTile(const OctRow* rows, int count, Oct (*product)[kOcts],
                                           std::index_sequence<C...>) {
    Oct sums[sizeof...(C)] = {product[Cells[C].row][Cells[C].group]...};
    for (int k = 0; k < count; ++k) {
        const double* row = rows[k];
        const auto multiplyAddCell = [row](Oct& sum, int left, int oct) {
            const double entry = row[left];
            Oct right;
            std::memcpy(&right, row + 8 * oct, sizeof right);
            sum += Oct{entry, entry, entry, entry, entry, entry, entry, entry} * right;
        };
        (multiplyAddCell(sums[C], Cells[C].row, Cells[C].group), ...);
    }
    ((product[Cells[C].row][Cells[C].group] = sums[C]), ...);
}

template <const auto& Cells>
THULCARA_HSI_INLINE void accumulateOctTile(const OctRow* rows, int count, Oct (*product)[kOcts]) {
    accumulateOctTile<Cells>(rows, count, product, std::make_index_sequence<Cells.size()>{});
}

struct OctLayout {
    struct Buffers {
        alignas(64) OctRow rows[2 * kBlockReadings];
    };
    using Product = Oct[kProductWidth][kOcts];

    static THULCARA_HSI_INLINE void clear(Product& product, Buffers& buffers) {
        for (auto& row : product)
            for (Oct& o : row) o = Oct{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (OctRow& row : buffers.rows)
            for (int c = kProductWidth; c < kOctRowWidth; ++c) row[c] = 0.0;
    }
    // Eight readings at a time, one per lane: the vector evaluateReading, then
    // each kind of row (magnitude, vertical) turned from columns into rows by
    // two 8 × 8 transposes, so that a row goes to the buffer as two whole
    // stores rather than 14 single ones. A last group of fewer than eight
    // readings takes zeros in the spare lanes; their rows lie past the
    // block's count and are never accumulated.
    template <class Source>
    static THULCARA_HSI_INLINE void fill(Buffers& buffers, const Source& source, std::int64_t start,
                                         int block, const double* state, double referenceSquared) {
        for (int b = 0; b < block; b += 8) {
            Oct m[3];
            Oct g[3];
            if (block - b >= 8) {
                source.loadEight(start + b, m, g);
            } else {
                for (int c = 0; c < 3; ++c) m[c] = g[c] = Oct{};
                for (int l = 0; l < block - b; ++l) {
                    double ml[3];
                    double gl[3];
                    source.load(start + b + l, ml, gl);
                    for (int c = 0; c < 3; ++c) {
                        m[c][l] = ml[c];
                        g[c][l] = gl[c];
                    }
                }
            }
            Oct residuals[2];
            Oct magnitudeRows[kN];
            Oct verticalRows[kN];
            evaluateReading(state, m, g, referenceSquared, residuals, magnitudeRows, verticalRows);
            storeRows(buffers.rows + 2 * b, magnitudeRows, residuals[0]);
            storeRows(buffers.rows + 2 * b + 1, verticalRows, residuals[1]);
        }
    }
    // rows[2k] (k = 0 … 7) from the columns of eight rows: entry c of row k is
    // lane k of columns[c], entry 13 lane k of residual.
    static THULCARA_HSI_INLINE void storeRows(OctRow* rows, const Oct* columns, const Oct& residual) {
        Oct low[8];
        Oct high[8];
        transpose(columns, low);
        const Oct rest[8] = {columns[8], columns[9], columns[10], columns[11],
                             columns[12], residual,  Oct{},      Oct{}};
        transpose(rest, high);
        for (int k = 0; k < 8; ++k) {
            std::memcpy(rows[2 * k], &low[k], sizeof(Oct));
            std::memcpy(rows[2 * k] + 8, &high[k], sizeof(Oct));
        }
    }
    // out[k] = (in[0][k], in[1][k], … in[7][k]): pairs, then pairs of pairs,
    // then halves.
    static THULCARA_HSI_INLINE void transpose(const Oct* in, Oct* out) {
        Oct pairs[8];
        for (int p = 0; p < 4; ++p) {
            pairs[2 * p] = __builtin_shufflevector(in[2 * p], in[2 * p + 1], 0, 8, 2, 10, 4, 12, 6, 14);
            pairs[2 * p + 1] =
                __builtin_shufflevector(in[2 * p], in[2 * p + 1], 1, 9, 3, 11, 5, 13, 7, 15);
        }
        // quads[q]: rows q and q + 4 of columns 0–3 (q < 4) or 4–7 (q ≥ 4).
        Oct quads[8];
        for (int h = 0; h < 2; ++h) {
            const Oct* p = pairs + 4 * h;
            quads[4 * h + 0] = __builtin_shufflevector(p[0], p[2], 0, 1, 8, 9, 4, 5, 12, 13);
            quads[4 * h + 1] = __builtin_shufflevector(p[1], p[3], 0, 1, 8, 9, 4, 5, 12, 13);
            quads[4 * h + 2] = __builtin_shufflevector(p[0], p[2], 2, 3, 10, 11, 6, 7, 14, 15);
            quads[4 * h + 3] = __builtin_shufflevector(p[1], p[3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (int q = 0; q < 4; ++q) {
            out[q] = __builtin_shufflevector(quads[q], quads[q + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            out[q + 4] = __builtin_shufflevector(quads[q], quads[q + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }
    static THULCARA_HSI_INLINE void accumulate(const Buffers& buffers, int count, Product& product) {
        accumulateOctTile<kOctTileA>(buffers.rows, count, product);
        accumulateOctTile<kOctTileB>(buffers.rows, count, product);
    }
    static THULCARA_HSI_INLINE double entry(const Product& product, int row, int column) {
        return product[row][column / 8][column % 8];
    }
};
#endif

// Where the accumulation reads reading i: the column-major records of the
// entry points, or rows of three doubles in place (MeasurementRows).
struct ColumnMajorSource {
    const double* mag;
    std::int64_t count;
    const double* grav;
    std::int64_t gravityStride;

    THULCARA_HSI_INLINE void load(std::int64_t i, double* m, double* g) const {
        m[0] = mag[i];
        m[1] = mag[i + count];
        m[2] = mag[i + 2 * count];
        g[0] = grav[i];
        g[1] = grav[i + gravityStride];
        g[2] = grav[i + 2 * gravityStride];
    }
    // Readings i … i + 7, lane l reading i + l.
    template <class Vector>
    THULCARA_HSI_INLINE void loadEight(std::int64_t i, Vector* m, Vector* g) const {
        for (int c = 0; c < 3; ++c) {
            std::memcpy(&m[c], mag + i + c * count, sizeof(Vector));
            std::memcpy(&g[c], grav + i + c * gravityStride, sizeof(Vector));
        }
    }
};

struct RowSource {
    const double* mag;
    double scale;
    const double* grav;

    // scale·m: the product a scaled column-major copy would hold.
    THULCARA_HSI_INLINE void load(std::int64_t i, double* m, double* g) const {
        m[0] = mag[3 * i] * scale;
        m[1] = mag[3 * i + 1] * scale;
        m[2] = mag[3 * i + 2] * scale;
        g[0] = grav[3 * i];
        g[1] = grav[3 * i + 1];
        g[2] = grav[3 * i + 2];
    }
    template <class Vector>
    THULCARA_HSI_INLINE void loadEight(std::int64_t i, Vector* m, Vector* g) const {
        lanes::deinterleave(mag + 3 * i, m);
        for (int c = 0; c < 3; ++c) m[c] *= scale;
        lanes::deinterleave(grav + 3 * i, g);
    }
};

ColumnMajorSource columnMajor(const emxArray_real_T* magneticMeasurements,
                              const emxArray_real_T* gravityDirections) {
    return {magneticMeasurements->elements, magneticMeasurements->extents[0],
            gravityDirections->elements, gravityDirections->extents[0]};
}

// The fused accumulation with the given lanes; the same bits with any.
template <class Layout, class Source>
THULCARA_HSI_INLINE double accumulateWith(const double* state, const Source& source,
                                          std::int64_t count, double referenceIntensity,
                                          double* normalMatrix, double* rightSide) {
    const double referenceSquared = safePower(referenceIntensity, 2.0);

    typename Layout::Product product;
    typename Layout::Buffers buffers[2];
    Layout::clear(product, buffers[0]);
    Layout::clear(product, buffers[1]);

    // Two buffers: block j + 1 is filled before block j is accumulated, so the
    // processor overlaps the filling (shuffles and stores) with the previous
    // block's multiplies and adds, and no row is read back while its stores
    // may still be waiting to reach the cache. The sums run over the blocks in
    // order as before.
    const auto blockAt = [count](std::int64_t start) {
        return static_cast<int>(count - start < kBlockReadings ? count - start : kBlockReadings);
    };
    if (count > 0) Layout::fill(buffers[0], source, 0, blockAt(0), state, referenceSquared);
    int current = 0;
    for (std::int64_t start = 0; start < count; start += kBlockReadings) {
        const std::int64_t next = start + kBlockReadings;
        if (next < count)
            Layout::fill(buffers[1 - current], source, next, blockAt(next), state, referenceSquared);
        Layout::accumulate(buffers[current], 2 * blockAt(start), product);
        current = 1 - current;
    }

    for (int i = 0; i < kN; ++i) {
        for (int j = i; j < kN; ++j) {
            const double sum = Layout::entry(product, i, j);
            at(normalMatrix, i, j) = sum;
            at(normalMatrix, j, i) = sum;
        }
        rightSide[i] = Layout::entry(product, i, kN);
    }
    return Layout::entry(product, kN, kN);
}

#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
__attribute__((target("avx512f"))) double accumulateWithAvx512(
    const double* state, const emxArray_real_T* magneticMeasurements,
    const emxArray_real_T* gravityDirections, double referenceIntensity, double* normalMatrix,
    double* rightSide) {
    return accumulateWith<OctLayout>(state, columnMajor(magneticMeasurements, gravityDirections),
                                     magneticMeasurements->extents[0], referenceIntensity,
                                     normalMatrix, rightSide);
}

__attribute__((target("avx"))) double accumulateWithAvx(
    const double* state, const emxArray_real_T* magneticMeasurements,
    const emxArray_real_T* gravityDirections, double referenceIntensity, double* normalMatrix,
    double* rightSide) {
    return accumulateWith<QuadLayout>(state, columnMajor(magneticMeasurements, gravityDirections),
                                      magneticMeasurements->extents[0], referenceIntensity,
                                      normalMatrix, rightSide);
}

__attribute__((target("avx512f"))) double accumulateRowsWithAvx512(
    const double* state, const RowSource& source, std::int64_t count, double referenceIntensity,
    double* normalMatrix, double* rightSide) {
    return accumulateWith<OctLayout>(state, source, count, referenceIntensity, normalMatrix,
                                     rightSide);
}

__attribute__((target("avx"))) double accumulateRowsWithAvx(
    const double* state, const RowSource& source, std::int64_t count, double referenceIntensity,
    double* normalMatrix, double* rightSide) {
    return accumulateWith<QuadLayout>(state, source, count, referenceIntensity, normalMatrix,
                                      rightSide);
}
#endif

#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
// ---- 13 × 13 solve, four lanes ----------------------------------------------
//
// The elimination runs on a local copy with the right side as a fourteenth
// column and every column padded to 16 rows: each column is four aligned
// vectors, always loaded and stored whole, so no load ever needs parts of
// several earlier stores (a store-forwarding stall). Row interchanges and the
// "skip a zero multiplier" rule are lane selections, so every element goes
// through exactly the operations of the element-by-element elimination, in
// the same order: a(i, j) − l(i, k)·u(k, j) over k ascending, with
// l(i, k) = a(i, k) / u(k, k). Carrying the right side along gives the
// forward substitution's operations too: the interchanges move it with the
// rows, and each step updates it by y(i) − y(k)·l(i, k) unless y(k) is zero.

typedef double SolveLanes __attribute__((vector_size(32)));
typedef long long SolveMask __attribute__((vector_size(32)));

constexpr int kSolveStride = 16;       // rows per padded column
constexpr int kSolveColumns = kN + 1;  // 13 matrix columns, the right side
constexpr int kSolveChunks = kSolveStride / 4;
constexpr int kSolveSteps = kN - 1;

// Helpers take vectors by reference: a 32-byte vector passed by value would
// have a different calling convention on the baseline and the AVX path.
THULCARA_HSI_INLINE void loadLanes(SolveLanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
THULCARA_HSI_INLINE void storeLanes(double* p, const SolveLanes& v) { std::memcpy(p, &v, sizeof v); }
THULCARA_HSI_INLINE void splat(SolveLanes& v, double x) { v = SolveLanes{x, x, x, x}; }

// Lanes of chunk C (rows 4C … 4C + 3) in row R, below R and above R.
constexpr long long inRow(bool in) { return in ? -1 : 0; }
template <int C, int R>
constexpr SolveMask kAtRow = {inRow(4 * C == R), inRow(4 * C + 1 == R), inRow(4 * C + 2 == R),
                              inRow(4 * C + 3 == R)};
template <int C, int R>
constexpr SolveMask kBelowRow = {inRow(4 * C > R), inRow(4 * C + 1 > R), inRow(4 * C + 2 > R),
                                 inRow(4 * C + 3 > R)};
template <int C, int R>
constexpr SolveMask kAboveRow = {inRow(4 * C < R), inRow(4 * C + 1 < R), inRow(4 * C + 2 < R),
                                 inRow(4 * C + 3 < R)};
template <int C>
constexpr SolveLanes kRowNumbers = {4.0 * C, 4.0 * C + 1.0, 4.0 * C + 2.0, 4.0 * C + 3.0};

// What step K hands to the updates of the columns right of K.
struct SolveStep {
    int pivot;
    SolveMask atPivot[kSolveChunks];       // the pivot row's lane
    SolveLanes multipliers[kSolveChunks];  // column K of L in the row order of step K
};

// Chunks K/4 … 3 hold rows K … 12.
template <int First, int... C>
constexpr auto chunksFrom(std::integer_sequence<int, C...>) {
    return std::integer_sequence<int, (First + C)...>{};
}
template <int K>
using StepChunks = decltype(chunksFrom<K / 4>(std::make_integer_sequence<int, kSolveChunks - K / 4>{}));

// Chunk C of column K: the interchange, then the scaling unless the pivot is
// zero. The padding rows take part; nothing reads them.
template <int K, bool Swap, int C>
THULCARA_HSI_INLINE void scaleChunk(double* column, SolveStep& step, const SolveLanes& old,
                                    const SolveLanes& divisor, const SolveMask& scale) {
    SolveLanes v;
    loadLanes(v, column + 4 * C);
    if constexpr (Swap) {
        v = step.atPivot[C] ? old : v;
        if constexpr (K / 4 == C) v = kAtRow<C, K> ? divisor : v;
    }
    const SolveLanes scaled = v / divisor;
    v = (kBelowRow<C, K> & scale) ? scaled : v;
    step.multipliers[C] = v;
    storeLanes(column + 4 * C, v);
}

// Step K's pivot search, interchange and scaling of column K. Its other
// columns of L are left in their earlier row order: the copy out moves
// their entries (see solveWithLanes).
template <int K, int... C>
THULCARA_HSI_INLINE void pivotAndScale(double* m, SolveStep& step, int* pivots,
                                       std::integer_sequence<int, C...>) {
    double* column = m + K * kSolveStride;
    int pivot = K;
    double largest = std::fabs(column[K]);
    for (int i = K + 1; i < kN; ++i) {
        const double magnitude = std::fabs(column[i]);
        if (magnitude > largest) {
            largest = magnitude;
            pivot = i;
        }
    }
    // A zero pivot is the largest magnitude only when every candidate is zero
    // (or NaN, which never wins), so its row is K: it swaps nothing.
    step.pivot = pivot;
    pivots[K] = pivot;
    SolveLanes old, divisor;
    splat(old, column[K]);
    splat(divisor, column[pivot]);
    const SolveMask scale = divisor != SolveLanes{0.0, 0.0, 0.0, 0.0};
    if (pivot == K) {
        (scaleChunk<K, false, C>(column, step, old, divisor, scale), ...);
    } else {
        SolveLanes pivotRow;
        splat(pivotRow, static_cast<double>(pivot));
        ((step.atPivot[C] = kRowNumbers<C> == pivotRow), ...);
        (scaleChunk<K, true, C>(column, step, old, divisor, scale), ...);
    }
}

// Chunk C of a column right of K: the interchange (Swap: the pivot row is
// not K), then the update unless the multiplier u(K, j) is zero.
template <int K, bool RightSide, bool Swap, int C>
THULCARA_HSI_INLINE void updateChunk(double* target, const SolveStep& step, const SolveLanes& old,
                                     const SolveLanes& u, const SolveMask& apply) {
    SolveLanes v;
    loadLanes(v, target + 4 * C);
    if constexpr (Swap) {
        v = step.atPivot[C] ? old : v;
        if constexpr (K / 4 == C) v = kAtRow<C, K> ? u : v;
    }
    // y(i) − y(K)·l(i, K) for the right side, a(i, j) − l(i, K)·u(K, j) in A.
    const SolveLanes product = RightSide ? u * step.multipliers[C] : step.multipliers[C] * u;
    const SolveLanes updated = v - product;
    v = (kBelowRow<C, K> & apply) ? updated : v;
    storeLanes(target + 4 * C, v);
}

template <int K, bool RightSide, bool Swap, int... C>
THULCARA_HSI_INLINE void updateColumn(double* target, const SolveStep& step,
                                      std::integer_sequence<int, C...>) {
    SolveLanes old, u;
    splat(old, target[K]);
    splat(u, target[Swap ? step.pivot : K]);
    const SolveMask apply = u != SolveLanes{0.0, 0.0, 0.0, 0.0};
    (updateChunk<K, RightSide, Swap, C>(target, step, old, u, apply), ...);
}

// The updates of step K, with step K + 1's pivot search and scaling as soon
// as its column is ready: the division chain from pivot to pivot is the
// critical path, and the remaining columns overlap with it. The columns are
// a loop (not unrolled) to keep the code small enough for the processor's
// instruction caches.
template <int K, bool Swap>
THULCARA_HSI_INLINE void laneEliminationStep(double* m, SolveStep* steps, int* pivots) {
    const SolveStep& current = steps[K % 2];
    updateColumn<K, false, Swap>(m + (K + 1) * kSolveStride, current, StepChunks<K>{});
    if constexpr (K + 1 < kSolveSteps)
        pivotAndScale<K + 1>(m, steps[(K + 1) % 2], pivots, StepChunks<K + 1>{});
    for (int j = K + 2; j < kN; ++j) {
        __asm__("" : "+r"(j));  // keeps the loop rolled
        updateColumn<K, false, Swap>(m + j * kSolveStride, current, StepChunks<K>{});
    }
    updateColumn<K, true, Swap>(m + kN * kSolveStride, current, StepChunks<K>{});
}

// Without an interchange (the usual case for normal matrices) the updates
// need neither the pivot row's lane nor its entries.
template <int K>
THULCARA_HSI_INLINE void laneEliminationStep(double* m, SolveStep* steps, int* pivots) {
    if (steps[K % 2].pivot == K) {
        laneEliminationStep<K, false>(m, steps, pivots);
    } else {
        laneEliminationStep<K, true>(m, steps, pivots);
    }
}

// Back substitution step K on x held in four vectors: x(K) = x(K) / u(K, K),
// then x(i) − x(K)·u(i, K) for i < K, unless x(K) is zero. `current` carries
// x(K) in and x(K − 1) out as a scalar: the division chain does not wait for
// vector lanes.
template <int K, int C>
THULCARA_HSI_INLINE void laneBackwardChunk(const double* column, SolveLanes& x, const SolveLanes& xk) {
    SolveLanes u;
    loadLanes(u, column + 4 * C);
    const SolveLanes updated = x - xk * u;
    x = kAboveRow<C, K> ? updated : x;
}

template <int K, int... C>
THULCARA_HSI_INLINE void laneBackwardStep(const double* m, SolveLanes* x, double& current, double* y,
                                      std::integer_sequence<int, C...>) {
    const double* column = m + K * kSolveStride;
    double xk = current;
    if (xk != 0.0) {
        xk /= column[K];
        if constexpr (K > 0) current = x[(K - 1) / 4][(K - 1) % 4] - xk * column[K - 1];
        SolveLanes b;
        splat(b, xk);
        (laneBackwardChunk<K, C>(column, x[C], b), ...);
    } else if constexpr (K > 0) {
        current = x[(K - 1) / 4][(K - 1) % 4];
    }
    y[K] = xk;
}

template <int K>
THULCARA_HSI_INLINE void laneBackwardStep(const double* m, SolveLanes* x, double& current, double* y) {
    laneBackwardStep<K>(m, x, current, y,
                    std::make_integer_sequence<int, K == 0 ? 0 : (K - 1) / 4 + 1>{});
}

template <std::size_t... K>
THULCARA_HSI_INLINE void solveWithLanes(double* a, double* y, std::index_sequence<K...>) {
    alignas(32) double m[kSolveColumns * kSolveStride];
    // Whole vectors in, the last row with zero padding.
    const auto copyIn = [&m](const double* from, int column) {
        double* to = m + column * kSolveStride;
        SolveLanes v;
        for (int c = 0; c < 3; ++c) {
            loadLanes(v, from + 4 * c);
            storeLanes(to + 4 * c, v);
        }
        loadLanes(v, from + 9);
        v = __builtin_shufflevector(v, SolveLanes{0.0, 0.0, 0.0, 0.0}, 3, 4, 4, 4);
        storeLanes(to + 12, v);
    };
    for (int j = 0; j < kN; ++j) copyIn(a + kN * j, j);
    copyIn(y, kN);

    SolveStep steps[2]{};  // atPivot is set only for steps that interchange
    int pivots[kSolveSteps];
    pivotAndScale<0>(m, steps[0], pivots, StepChunks<0>{});
    (laneEliminationStep<static_cast<int>(K)>(m, steps, pivots), ...);

    SolveLanes x[kSolveChunks];
    for (int c = 0; c < kSolveChunks; ++c) loadLanes(x[c], m + kN * kSolveStride + 4 * c);
    double current = m[kN * kSolveStride + kN - 1];
    laneBackwardStep<kN - 1>(m, x, current, y);
    (laneBackwardStep<kN - 2 - static_cast<int>(K)>(m, x, current, y), ...);

    for (int j = 0; j < kN; ++j) {
        SolveLanes v;
        for (int c = 0; c < 3; ++c) {
            loadLanes(v, m + j * kSolveStride + 4 * c);
            storeLanes(a + kN * j + 4 * c, v);
        }
        a[kN * j + 12] = m[j * kSolveStride + 12];
    }
    // Column k of L was stored in the row order of step k; the interchanges
    // of steps k + 1 … 11 move its entries. from[i]: where the entry of final
    // row i sits in that order.
    int moved = 0;
    for (int k = 0; k < kSolveSteps; ++k) moved |= pivots[k] ^ k;
    if (moved != 0) {
        int from[kN];
        for (int i = 0; i < kN; ++i) from[i] = i;
        for (int k = kSolveSteps - 1; k >= 0; --k) {
            for (int i = k + 1; i < kN; ++i) a[i + kN * k] = m[k * kSolveStride + from[i]];
            const int p = pivots[k];
            for (int i = 0; i < kN; ++i) from[i] = from[i] == k ? p : (from[i] == p ? k : from[i]);
        }
    }
}
#endif

// ---- 13 × 13 solve, element by element --------------------------------------
//
// Elimination step K: pivot search, interchange, scaling of column K and the
// update of the columns right of it. K is a constant, so that every loop has
// a fixed length.
template <int K>
THULCARA_HSI_INLINE void eliminationStep(double* a, int* interchange) {
    int pivot = K;
    double largest = std::fabs(at(a, K, K));
    for (int i = K + 1; i < kN; ++i) {
        const double magnitude = std::fabs(at(a, i, K));
        if (magnitude > largest) {
            largest = magnitude;
            pivot = i;
        }
    }
    interchange[K] = K;
    if (at(a, pivot, K) != 0.0) {
        if (pivot != K) {
            interchange[K] = pivot;
            for (int j = 0; j < kN; ++j) {
                const double t = at(a, K, j);
                at(a, K, j) = at(a, pivot, j);
                at(a, pivot, j) = t;
            }
        }
        for (int i = K + 1; i < kN; ++i) at(a, i, K) /= at(a, K, K);
    }
    // Also with a zero pivot, then with the unscaled column.
    for (int j = K + 1; j < kN; ++j) {
        const double ukj = at(a, K, j);
        if (ukj != 0.0) {
            for (int i = K + 1; i < kN; ++i) at(a, i, j) -= at(a, i, K) * ukj;
        }
    }
}

template <int K>
THULCARA_HSI_INLINE void forwardStep(const double* a, double* y) {
    if (y[K] != 0.0) {
        for (int i = K + 1; i < kN; ++i) y[i] -= y[K] * at(a, i, K);
    }
}

template <int K>
THULCARA_HSI_INLINE void backwardStep(const double* a, double* y) {
    if (y[K] != 0.0) {
        y[K] /= at(a, K, K);
        for (int i = 0; i < K; ++i) y[i] -= y[K] * at(a, i, K);
    }
}

template <std::size_t... K>
THULCARA_HSI_INLINE void solveWith(double* a, double* y, std::index_sequence<K...>) {
    int interchange[kN - 1];
    (eliminationStep<static_cast<int>(K)>(a, interchange), ...);
    for (int k = 0; k < kN - 1; ++k) {
        const int p = interchange[k];
        if (p != k) {
            const double t = y[k];
            y[k] = y[p];
            y[p] = t;
        }
    }
    (forwardStep<static_cast<int>(K)>(a, y), ...);
    forwardStep<kN - 1>(a, y);
    backwardStep<kN - 1>(a, y);
    (backwardStep<kN - 2 - static_cast<int>(K)>(a, y), ...);
}

THULCARA_HSI_INLINE void solveWith(double* a, double* y) {
    solveWith(a, y, std::make_index_sequence<kN - 1>{});
}

#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
// The same operations on every element as solveWith, four lanes at a time.
__attribute__((target("avx"))) void solveWithAvx(double* a, double* y) {
    solveWithLanes(a, y, std::make_index_sequence<kSolveSteps>{});
}
#endif

}  // namespace

void solveNormalEquations(double* a, double* y) {
#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
    if (__builtin_cpu_supports("avx")) {
        solveWithAvx(a, y);
        return;
    }
#endif
    solveNormalEquationsBaseline(a, y);
}

void solveNormalEquationsBaseline(double* a, double* y) { solveWith(a, y); }

double formNormalEquations(const emxArray_real_T* jacobian, const emxArray_real_T* residuals,
                           double* normalMatrix, double* rightSide) {
    const std::int64_t rows = jacobian->extents[0];
    const double* jac = jacobian->elements;
    const double* res = residuals->elements;
    for (int i = 0; i < kN; ++i) {
        const double* ci = jac + i * rows;
        for (int j = i; j < kN; ++j) {
            const double* cj = jac + j * rows;
            double sum = 0.0;
            for (std::int64_t k = 0; k < rows; ++k) sum += ci[k] * cj[k];
            at(normalMatrix, i, j) = sum;
            at(normalMatrix, j, i) = sum;  // the products commute, so this is the same sum
        }
        double sum = 0.0;
        for (std::int64_t k = 0; k < rows; ++k) sum += ci[k] * res[k];
        rightSide[i] = sum;
    }
    double cost = 0.0;
    for (std::int64_t k = 0; k < rows; ++k) cost += res[k] * res[k];
    return cost;
}

int normalEquationLanes() {
#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx")) return 4;
#endif
    return 2;
}

double accumulateNormalEquationsWith(int lanes, const double* state,
                                     const emxArray_real_T* magneticMeasurements,
                                     const emxArray_real_T* gravityDirections,
                                     double referenceIntensity, double* normalMatrix,
                                     double* rightSide) {
#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
    if (lanes == 8) {
        return accumulateWithAvx512(state, magneticMeasurements, gravityDirections,
                                    referenceIntensity, normalMatrix, rightSide);
    }
    if (lanes == 4) {
        return accumulateWithAvx(state, magneticMeasurements, gravityDirections,
                                 referenceIntensity, normalMatrix, rightSide);
    }
#else
    (void)lanes;
#endif
    return accumulateNormalEquationsBaseline(state, magneticMeasurements, gravityDirections,
                                             referenceIntensity, normalMatrix, rightSide);
}

double accumulateNormalEquations(const double* state, const emxArray_real_T* magneticMeasurements,
                                 const emxArray_real_T* gravityDirections,
                                 double referenceIntensity, double* normalMatrix,
                                 double* rightSide) {
    return accumulateNormalEquationsWith(normalEquationLanes(), state, magneticMeasurements,
                                         gravityDirections, referenceIntensity, normalMatrix,
                                         rightSide);
}

double accumulateNormalEquationsBaseline(const double* state,
                                         const emxArray_real_T* magneticMeasurements,
                                         const emxArray_real_T* gravityDirections,
                                         double referenceIntensity, double* normalMatrix,
                                         double* rightSide) {
    return accumulateWith<PairLayout>(state, columnMajor(magneticMeasurements, gravityDirections),
                                      magneticMeasurements->extents[0], referenceIntensity,
                                      normalMatrix, rightSide);
}

double accumulateNormalEquationsOfRows(const double* state, const MeasurementRows& rows,
                                       double referenceIntensity, double* normalMatrix,
                                       double* rightSide) {
    const RowSource source{rows.magnetic, rows.scale, rows.gravity};
#if defined(THULCARA_HSI_NORMAL_EQUATIONS_AVX)
    const int lanes = normalEquationLanes();
    if (lanes == 8) {
        return accumulateRowsWithAvx512(state, source, rows.count, referenceIntensity, normalMatrix,
                                        rightSide);
    }
    if (lanes == 4) {
        return accumulateRowsWithAvx(state, source, rows.count, referenceIntensity, normalMatrix,
                                     rightSide);
    }
#endif
    return accumulateWith<PairLayout>(state, source, rows.count, referenceIntensity, normalMatrix,
                                      rightSide);
}

}  // namespace thulcara
