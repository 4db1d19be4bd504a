#include "bulk3d/normal_equations.h"

#include <cmath>
#include <cstdint>
#include <tuple>

#include "bulk3d/reading_model.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr int kN = kBulkStateSize;

inline double& at(double* a, int row, int col) { return a[row + kN * col]; }

// Two doubles processed together. Each lane is plain IEEE double arithmetic
// (no contraction), so the pairs give exactly the sums of scalar code.
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
inline Pair splat(double value) { return Pair{value, value}; }
#else
struct Pair {
    double lane[2];
    double& operator[](int k) { return lane[k]; }
    double operator[](int k) const { return lane[k]; }
};
inline Pair operator*(Pair a, Pair b) { return {a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}; }
inline Pair& operator+=(Pair& a, Pair b) {
    a.lane[0] += b.lane[0];
    a.lane[1] += b.lane[1];
    return a;
}
inline Pair splat(double value) { return {value, value}; }
#endif

// A block row is the 13 Jacobian entries of one residual followed by the
// residual itself, so that one symmetric product of the rows gives JᵀJ (first
// 13 columns), Jᵀr (column 13) and Σ r² (entry (13, 13)).
constexpr int kWidth = kN + 1;
constexpr int kPairs = kWidth / 2;
// Readings per block: 2 × 64 rows of 112 bytes, 14 KiB.
constexpr int kBlockReadings = 64;

using BlockRow = Pair[kPairs];

inline void setEntry(BlockRow& row, int column, double value) { row[column / 2][column % 2] = value; }

// Running sums of product row I over the columns from the pair holding column
// I onwards (the column left of I in that pair is summed and never read).
template <int I>
struct ProductRowSums {
    static constexpr int kFirst = I / 2;
    Pair sums[kPairs - kFirst];

    void load(const Pair (*product)[kPairs]) {
        for (int p = kFirst; p < kPairs; ++p) sums[p - kFirst] = product[I][p];
    }
    void store(Pair (*product)[kPairs]) const {
        for (int p = kFirst; p < kPairs; ++p) product[I][p] = sums[p - kFirst];
    }
    // Adds row[I] · row[j] for every summed column j.
    void add(const BlockRow& row) {
        const Pair left = splat(row[I / 2][I % 2]);
        for (int p = kFirst; p < kPairs; ++p) sums[p - kFirst] += left * row[p];
    }
};

// Product rows I... over the rows of a block, k in order. A group keeps enough
// independent sums in flight to hide the latency of the additions, and few
// enough to stay in registers.
template <int... I>
inline void accumulateGroup(const BlockRow* rows, int count, Pair (*product)[kPairs]) {
    std::tuple<ProductRowSums<I>...> group;
    std::apply([&](auto&... sums) { (sums.load(product), ...); }, group);
    for (int k = 0; k < count; ++k) {
        std::apply([&](auto&... sums) { (sums.add(rows[k]), ...); }, group);
    }
    std::apply([&](auto&... sums) { (sums.store(product), ...); }, group);
}

inline void accumulateBlock(const BlockRow* rows, int count, Pair (*product)[kPairs]) {
    accumulateGroup<0>(rows, count, product);
    accumulateGroup<1>(rows, count, product);
    accumulateGroup<2, 3>(rows, count, product);
    accumulateGroup<4, 5>(rows, count, product);
    accumulateGroup<6, 7>(rows, count, product);
    accumulateGroup<8, 9, 10, 11>(rows, count, product);
    accumulateGroup<12, 13>(rows, count, product);
}

}  // namespace

void solveNormalEquations(double* a, double* y) {
    int interchange[kN - 1];
    for (int k = 0; k < kN - 1; ++k) {
        int pivot = k;
        double largest = std::fabs(at(a, k, k));
        for (int i = k + 1; i < kN; ++i) {
            const double magnitude = std::fabs(at(a, i, k));
            if (magnitude > largest) {
                largest = magnitude;
                pivot = i;
            }
        }
        interchange[k] = k;
        if (at(a, pivot, k) != 0.0) {
            if (pivot != k) {
                interchange[k] = pivot;
                for (int j = 0; j < kN; ++j) {
                    const double t = at(a, k, j);
                    at(a, k, j) = at(a, pivot, j);
                    at(a, pivot, j) = t;
                }
            }
            for (int i = k + 1; i < kN; ++i) at(a, i, k) /= at(a, k, k);
        }
        // Also with a zero pivot, then with the unscaled column.
        for (int j = k + 1; j < kN; ++j) {
            const double ukj = at(a, k, j);
            if (ukj != 0.0) {
                for (int i = k + 1; i < kN; ++i) at(a, i, j) -= at(a, i, k) * ukj;
            }
        }
    }
    for (int k = 0; k < kN - 1; ++k) {
        const int p = interchange[k];
        if (p != k) {
            const double t = y[k];
            y[k] = y[p];
            y[p] = t;
        }
    }
    for (int k = 0; k < kN; ++k) {
        if (y[k] != 0.0) {
            for (int i = k + 1; i < kN; ++i) y[i] -= y[k] * at(a, i, k);
        }
    }
    for (int k = kN - 1; k >= 0; --k) {
        if (y[k] != 0.0) {
            y[k] /= at(a, k, k);
            for (int i = 0; i < k; ++i) y[i] -= y[k] * at(a, i, k);
        }
    }
}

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

double accumulateNormalEquations(const double* state, const emxArray_real_T* magneticMeasurements,
                                 const emxArray_real_T* gravityDirections,
                                 double referenceIntensity, double* normalMatrix,
                                 double* rightSide) {
    const std::int64_t count = magneticMeasurements->extents[0];
    const double* mag = magneticMeasurements->elements;
    const double* grav = gravityDirections->elements;
    const std::int64_t gravityStride = gravityDirections->extents[0];
    const double referenceSquared = safePower(referenceIntensity, 2.0);

    Pair product[kWidth][kPairs];
    for (auto& row : product)
        for (Pair& p : row) p = splat(0.0);
    BlockRow rows[2 * kBlockReadings];

    for (std::int64_t start = 0; start < count; start += kBlockReadings) {
        const int block =
            static_cast<int>(count - start < kBlockReadings ? count - start : kBlockReadings);
        for (int b = 0; b < block; ++b) {
            const std::int64_t i = start + b;
            const double m[3] = {mag[i], mag[i + count], mag[i + 2 * count]};
            const double g[3] = {grav[i], grav[i + gravityStride], grav[i + 2 * gravityStride]};
            double residuals[2];
            double magnitudeRow[kN];
            double verticalRow[kN];
            evaluateReading(state, m, g, referenceSquared, residuals, magnitudeRow, verticalRow);
            BlockRow& even = rows[2 * b];
            BlockRow& odd = rows[2 * b + 1];
            for (int c = 0; c < kN; ++c) {
                setEntry(even, c, magnitudeRow[c]);
                setEntry(odd, c, verticalRow[c]);
            }
            setEntry(even, kN, residuals[0]);
            setEntry(odd, kN, residuals[1]);
        }
        accumulateBlock(rows, 2 * block, product);
    }

    for (int i = 0; i < kN; ++i) {
        for (int j = i; j < kN; ++j) {
            const double sum = product[i][j / 2][j % 2];
            at(normalMatrix, i, j) = sum;
            at(normalMatrix, j, i) = sum;
        }
        rightSide[i] = product[i][kN / 2][kN % 2];
    }
    return product[kN][kN / 2][kN % 2];
}

}  // namespace thulcara
