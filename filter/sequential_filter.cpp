#include "filter/sequential_filter.h"

#include <cmath>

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
    const double* x = state;
    // The gravity measurement is used as given: it is not normalised.
    double predicted[2];
    double h[2][kStateSize];
    computePseudoMeasurements(magnetic, gravity, state, predicted, &h[0][0]);
    const double innovation[2] = {1.0 - predicted[0], 0.0 - predicted[1]};

    const double* p = covariance;
    // B = P·Hᵀ (13 × 2), full products.
    double b[kStateSize][2];
    for (int i = 0; i < kStateSize; ++i) {
        for (int r = 0; r < 2; ++r) {
            double sum = 0.0;
            for (int k = 0; k < kStateSize; ++k) {
                sum += p[i + kStateSize * k] * h[r][k];
            }
            b[i][r] = sum;
        }
    }
    // Sy = H·P·Hᵀ + R (2 × 2).
    double sy[2][2];
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            double sum = 0.0;
            for (int k = 0; k < kStateSize; ++k) {
                sum += h[r][k] * b[k][c];
            }
            sy[r][c] = sum;
        }
    }
    sy[0][0] += kUnitLengthNoise;
    sy[1][1] += kDotProductNoise;

    // K = B·Sy⁻¹ without forming the inverse: solve T·k_i = b_i with T = Syᵀ
    // by elimination with partial pivoting (a tie keeps row 0).
    const double t[2][2] = {{sy[0][0], sy[1][0]}, {sy[0][1], sy[1][1]}};
    const int pivot = std::fabs(t[1][0]) > std::fabs(t[0][0]) ? 1 : 0;
    const int other = 1 - pivot;
    const double multiplier = t[other][0] / t[pivot][0];
    const double reduced = t[other][1] - multiplier * t[pivot][1];
    double gain[kStateSize][2];
    for (int i = 0; i < kStateSize; ++i) {
        gain[i][1] = (b[i][other] - multiplier * b[i][pivot]) / reduced;
        gain[i][0] = (b[i][pivot] - gain[i][1] * t[pivot][1]) / t[pivot][0];
    }

    // P⁺ = (I − K·H)·P + Q, all computed before the caller's covariance changes.
    double imkh[kStateSize][kStateSize];
    for (int r = 0; r < kStateSize; ++r) {
        for (int c = 0; c < kStateSize; ++c) {
            imkh[r][c] = (r == c ? 1.0 : 0.0) - (gain[r][0] * h[0][c] + gain[r][1] * h[1][c]);
        }
    }
    double updatedCovariance[kCovarianceSize];
    for (int c = 0; c < kStateSize; ++c) {
        for (int r = 0; r < kStateSize; ++r) {
            double sum = 0.0;
            for (int k = 0; k < kStateSize; ++k) {
                sum += imkh[r][k] * p[k + kStateSize * c];
            }
            updatedCovariance[r + kStateSize * c] = sum + (r == c ? kProcessNoise : 0.0);
        }
    }

    double newState[kStateSize];
    for (int i = 0; i < kStateSize; ++i) {
        newState[i] = x[i] + (gain[i][0] * innovation[0] + gain[i][1] * innovation[1]);
    }
    for (int i = 0; i < kStateSize; ++i) {
        updatedState[i] = newState[i];
    }
    for (int i = 0; i < kCovarianceSize; ++i) {
        covariance[i] = updatedCovariance[i];
    }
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
