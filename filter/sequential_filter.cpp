#include "filter/sequential_filter.h"

#include <cmath>
#include <cstring>

namespace thulcara {

namespace {

constexpr double kInitialState[kStateSize] = {0.4, 0.4, 0.4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr double kSoftIronDiagonalVariance = 0.00023;
constexpr double kSoftIronOffDiagonalVariance = 0.01;
constexpr double kHardIronVariance = 0.0008;
constexpr double kDotProductVariance = 1.0;
constexpr double kUnitLengthNoise = 0.0001;   // R(0,0)
constexpr double kDotProductNoise = 2.5e-05;  // R(1,1)
constexpr double kProcessNoise = 1e-09;       // Q diagonal

// ---- the step's kernel ------------------------------------------------------
//
// Every 13-vector of the step is a column of lanes, one lane per row, padded
// with zero rows to whole vectors of W lanes. Each lane runs the same sequence
// of IEEE operations as a plain loop over rows would (multiply, then add, no
// contraction, sums over k in order from 0), so every width gives the same
// bits; a wider vector only does more rows at once. W = 1 is the plain loop.

#if defined(__GNUC__)
#define THULCARA_HSI_KERNEL inline __attribute__((always_inline))
#else
#define THULCARA_HSI_KERNEL inline
#endif

template <int W>
struct Lanes;
template <>
struct Lanes<1> {
    using Type = double;
};
#if defined(__GNUC__)
template <>
struct Lanes<2> {
    typedef double Type __attribute__((vector_size(16)));
};
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define THULCARA_HSI_FILTER_AVX 1
template <>
struct Lanes<4> {
    typedef double Type __attribute__((vector_size(32)));
};
#endif

// Columns of the 13 × 13 identity, each padded with zero rows to Rows.
template <int Rows>
struct IdentityColumns {
    double rows[kStateSize][Rows];
};
template <int Rows>
constexpr IdentityColumns<Rows> identityColumns() {
    IdentityColumns<Rows> identity{};
    for (int c = 0; c < kStateSize; ++c) identity.rows[c][c] = 1.0;
    return identity;
}
template <int Rows>
inline constexpr IdentityColumns<Rows> kIdentityColumns = identityColumns<Rows>();

template <int W>
struct Kernel {
    using Vec = typename Lanes<W>::Type;
    static constexpr int kVectors = (kStateSize + W - 1) / W;
    static constexpr int kRows = kVectors * W;  // with the padding
    using Column = Vec[kVectors];
    // Columns of P⁺ summed at once: their sums and a few loads fit the
    // sixteen vector registers.
    static constexpr int kColumnBlock = kVectors <= 4 ? 2 : 1;

    static THULCARA_HSI_KERNEL void splat(double value, Vec& v) {
        double lanes[W];
        for (double& l : lanes) l = value;
        std::memcpy(&v, lanes, sizeof(Vec));
    }
    static THULCARA_HSI_KERNEL double lane(const Column& column, int row) {
        if constexpr (W == 1) {
            return column[row];
        } else {
            return column[row / W][row % W];
        }
    }
    static constexpr int kFullVectors = kStateSize / W;
    // Rows 0…12 from values, the padding zero.
    static THULCARA_HSI_KERNEL void load(const double* values, Column& column) {
        for (int j = 0; j < kFullVectors; ++j) std::memcpy(&column[j], values + W * j, sizeof(Vec));
        if constexpr (kFullVectors < kVectors) {
            Vec last{};
            for (int i = 0; W * kFullVectors + i < kStateSize; ++i)
                last[i] = values[W * kFullVectors + i];
            column[kFullVectors] = last;
        }
    }
    static THULCARA_HSI_KERNEL void store(const Column& column, double* values) {
        for (int j = 0; j < kFullVectors; ++j) std::memcpy(values + W * j, &column[j], sizeof(Vec));
        if constexpr (kFullVectors < kVectors) {
            for (int i = 0; W * kFullVectors + i < kStateSize; ++i)
                values[W * kFullVectors + i] = column[kFullVectors][i];
        }
    }
    // Vector j of column c of the identity.
    static THULCARA_HSI_KERNEL void loadIdentity(int c, int j, Vec& v) {
        std::memcpy(&v, &kIdentityColumns<kRows>.rows[c][W * j], sizeof(Vec));
    }

    // out[c] = Σ_k a[k]·coefficient(k, c) for columns first … first + Count − 1,
    // coefficient(k, c) = coefficients[k + stride·c], summed over k in order.
    template <int Count>
    static THULCARA_HSI_KERNEL void product(const Column* a, const double* coefficients, int stride,
                                            int first, Column* out) {
        Vec sum[Count][kVectors];
        for (int c = 0; c < Count; ++c)
            for (int j = 0; j < kVectors; ++j) splat(0.0, sum[c][j]);
        for (int k = 0; k < kStateSize; ++k) {
            for (int c = 0; c < Count; ++c) {
                Vec s;
                splat(coefficients[k + stride * (first + c)], s);
                for (int j = 0; j < kVectors; ++j) sum[c][j] += a[k][j] * s;
            }
        }
        for (int c = 0; c < Count; ++c)
            for (int j = 0; j < kVectors; ++j) out[first + c][j] = sum[c][j];
    }

    static THULCARA_HSI_KERNEL void step(const double* magnetic, const double* gravity,
                                         const double* state, double* covariance,
                                         double* updatedState) {
        // The gravity measurement is used as given: it is not normalised.
        double predicted[2];
        double h[2][kStateSize];
        computePseudoMeasurements(magnetic, gravity, state, predicted, &h[0][0]);
        const double innovation[2] = {1.0 - predicted[0], 0.0 - predicted[1]};

        Column p[kStateSize];
        for (int c = 0; c < kStateSize; ++c) load(covariance + kStateSize * c, p[c]);

        // B = P·Hᵀ (13 × 2), full products, as two columns.
        Column b[2];
        for (int first = 0; first < 2; first += kColumnBlock)
            product<kColumnBlock>(p, &h[0][0], kStateSize, first, b);

        // Sy = H·P·Hᵀ + R (2 × 2).
        double sy[2][2];
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                double sum = 0.0;
                for (int k = 0; k < kStateSize; ++k) {
                    sum += h[r][k] * lane(b[c], k);
                }
                sy[r][c] = sum;
            }
        }
        sy[0][0] += kUnitLengthNoise;
        sy[1][1] += kDotProductNoise;

        // K = B·Sy⁻¹ without forming the inverse: solve T·k_i = b_i with
        // T = Syᵀ by elimination with partial pivoting (a tie keeps row 0).
        const double t[2][2] = {{sy[0][0], sy[1][0]}, {sy[0][1], sy[1][1]}};
        const int pivot = std::fabs(t[1][0]) > std::fabs(t[0][0]) ? 1 : 0;
        const int other = 1 - pivot;
        const double multiplier = t[other][0] / t[pivot][0];
        const double reduced = t[other][1] - multiplier * t[pivot][1];
        Vec multiplierV, reducedV, offDiagonalV, diagonalV;
        splat(multiplier, multiplierV);
        splat(reduced, reducedV);
        splat(t[pivot][1], offDiagonalV);
        splat(t[pivot][0], diagonalV);
        Column gain[2];
        for (int j = 0; j < kVectors; ++j) {
            gain[1][j] = (b[other][j] - multiplierV * b[pivot][j]) / reducedV;
            gain[0][j] = (b[pivot][j] - gain[1][j] * offDiagonalV) / diagonalV;
        }

        // I − K·H, column by column.
        Column imkh[kStateSize];
        for (int k = 0; k < kStateSize; ++k) {
            Vec h0, h1;
            splat(h[0][k], h0);
            splat(h[1][k], h1);
            for (int j = 0; j < kVectors; ++j) {
                Vec identity;
                loadIdentity(k, j, identity);
                imkh[k][j] = identity - (gain[0][j] * h0 + gain[1][j] * h1);
            }
        }

        // P⁺ = (I − K·H)·P + Q, all computed before the caller's covariance
        // changes; the columns of a block share the loads of I − K·H.
        Column updated[kStateSize];
        int first = 0;
        for (; first + kColumnBlock <= kStateSize; first += kColumnBlock)
            product<kColumnBlock>(imkh, covariance, kStateSize, first, updated);
        for (; first < kStateSize; ++first) product<1>(imkh, covariance, kStateSize, first, updated);
        Vec noise;
        splat(kProcessNoise, noise);
        for (int c = 0; c < kStateSize; ++c) {
            for (int j = 0; j < kVectors; ++j) {
                Vec identity;
                loadIdentity(c, j, identity);
                updated[c][j] += identity * noise;
            }
        }

        Column x;
        load(state, x);
        Vec innovation0, innovation1;
        splat(innovation[0], innovation0);
        splat(innovation[1], innovation1);
        for (int j = 0; j < kVectors; ++j) {
            x[j] += gain[0][j] * innovation0 + gain[1][j] * innovation1;
        }
        store(x, updatedState);
        for (int c = 0; c < kStateSize; ++c) store(updated[c], covariance + kStateSize * c);
    }
};

#if defined(__GNUC__)
constexpr int kBaselineWidth = 2;
#else
constexpr int kBaselineWidth = 1;
#endif

#if defined(THULCARA_HSI_FILTER_AVX)
__attribute__((target("avx"))) void runFilterStepAvx(const double* magnetic,
                                                     const double* gravity, const double* state,
                                                     double* covariance, double* updatedState) {
    Kernel<4>::step(magnetic, gravity, state, covariance, updatedState);
}
#endif

}  // namespace

void initializeFilter(double* state, double* covariance) {
    for (int i = 0; i < kStateSize; ++i) {
        state[i] = kInitialState[i];
    }
    for (int i = 0; i < kCovarianceSize; ++i) {
        covariance[i] = 0.0;
    }
    for (int i = 0; i < kStateSize; ++i) {
        double variance = kDotProductVariance;
        if (i < 3) {
            variance = kSoftIronDiagonalVariance;
        } else if (i < 9) {
            variance = kSoftIronOffDiagonalVariance;
        } else if (i < 12) {
            variance = kHardIronVariance;
        }
        covariance[i + kStateSize * i] = variance;
    }
}

void computePseudoMeasurements(const double* magnetic, const double* gravity, const double* state,
                               double* predicted, double* jacobian) {
    const double* x = state;
    const double* a = gravity;
    double e[3];
    for (int j = 0; j < 3; ++j) {
        e[j] = magnetic[j] - x[9 + j];
    }
    const double v[3] = {x[0] * e[0] + x[3] * e[1] + x[4] * e[2],
                         x[5] * e[0] + x[1] * e[1] + x[6] * e[2],
                         x[7] * e[0] + x[8] * e[1] + x[2] * e[2]};
    predicted[0] = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    predicted[1] = a[0] * v[0] + a[1] * v[1] + a[2] * v[2] - x[12];

    double* h0 = jacobian;
    double* h1 = jacobian + kStateSize;
    h0[0] = 2.0 * v[0] * e[0];
    h0[1] = 2.0 * v[1] * e[1];
    h0[2] = 2.0 * v[2] * e[2];
    h0[3] = 2.0 * v[0] * e[1];
    h0[4] = 2.0 * v[0] * e[2];
    h0[5] = 2.0 * v[1] * e[0];
    h0[6] = 2.0 * v[1] * e[2];
    h0[7] = 2.0 * v[2] * e[0];
    h0[8] = 2.0 * v[2] * e[1];
    h0[9] = -2.0 * (x[0] * v[0] + x[5] * v[1] + x[7] * v[2]);
    h0[10] = -2.0 * (x[3] * v[0] + x[1] * v[1] + x[8] * v[2]);
    h0[11] = -2.0 * (x[4] * v[0] + x[6] * v[1] + x[2] * v[2]);
    h0[12] = 0.0;
    h1[0] = a[0] * e[0];
    h1[1] = a[1] * e[1];
    h1[2] = a[2] * e[2];
    h1[3] = a[0] * e[1];
    h1[4] = a[0] * e[2];
    h1[5] = a[1] * e[0];
    h1[6] = a[1] * e[2];
    h1[7] = a[2] * e[0];
    h1[8] = a[2] * e[1];
    h1[9] = -(x[0] * a[0] + x[5] * a[1] + x[7] * a[2]);
    h1[10] = -(x[3] * a[0] + x[1] * a[1] + x[8] * a[2]);
    h1[11] = -(x[4] * a[0] + x[6] * a[1] + x[2] * a[2]);
    h1[12] = -1.0;
}

void runFilterStep(const double* magnetic, const double* gravity, const double* state,
                   double* covariance, double* updatedState) {
#if defined(THULCARA_HSI_FILTER_AVX)
    // Four rows at a time where the processor has AVX (no fused multiply-add:
    // the same bits as the baseline).
    if (__builtin_cpu_supports("avx")) {
        runFilterStepAvx(magnetic, gravity, state, covariance, updatedState);
        return;
    }
#endif
    runFilterStepBaseline(magnetic, gravity, state, covariance, updatedState);
}

void runFilterStepBaseline(const double* magnetic, const double* gravity, const double* state,
                           double* covariance, double* updatedState) {
    Kernel<kBaselineWidth>::step(magnetic, gravity, state, covariance, updatedState);
}

void extractHsi(const double* state, double* hsiMatrix, double* hsiVector) {
    hsiMatrix[0] = state[0];
    hsiMatrix[1] = state[3];
    hsiMatrix[2] = state[4];
    hsiMatrix[3] = state[5];
    hsiMatrix[4] = state[1];
    hsiMatrix[5] = state[6];
    hsiMatrix[6] = state[7];
    hsiMatrix[7] = state[8];
    hsiMatrix[8] = state[2];
    hsiVector[0] = state[9];
    hsiVector[1] = state[10];
    hsiVector[2] = state[11];
}

}  // namespace thulcara
