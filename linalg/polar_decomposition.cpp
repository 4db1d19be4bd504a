#include "linalg/polar_decomposition.h"

#include <cmath>
#include <limits>

#include "linalg/svd3x3.h"

namespace thulcara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double determinant3x3(const double* a) {
    // Column-major: a[r + 3c].
    return a[0] * (a[4] * a[8] - a[7] * a[5]) - a[3] * (a[1] * a[8] - a[7] * a[2]) +
           a[6] * (a[1] * a[5] - a[4] * a[2]);
}

}  // namespace

bool polarDecomposition3x3(const double* A, double* Q, double* P) {
    for (int k = 0; k < 9; ++k) {
        if (!std::isfinite(A[k])) {
            for (int j = 0; j < 9; ++j) {
                Q[j] = kNaN;
                P[j] = kNaN;
            }
            return false;
        }
    }
    double U[9];
    double s[3];
    double V[9];
    computeSvd3x3(A, U, s, V);
    // det(U·Vᵀ) = det U · det V = ±1; a negative sign makes U·Vᵀ a reflection.
    const bool improper = determinant3x3(U) * determinant3x3(V) < 0.0;
    if (improper) {
        for (int r = 0; r < 3; ++r) U[r + 6] = -U[r + 6];
        s[2] = -s[2];
    }
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            double q = 0.0;
            double p = 0.0;
            for (int k = 0; k < 3; ++k) {
                q += U[r + 3 * k] * V[c + 3 * k];
                p += V[r + 3 * k] * s[k] * V[c + 3 * k];
            }
            Q[r + 3 * c] = q;
            P[r + 3 * c] = p;
        }
    }
    // P is symmetric by construction up to rounding; make it exactly so.
    for (int c = 0; c < 3; ++c) {
        for (int r = c + 1; r < 3; ++r) {
            const double mean = 0.5 * (P[r + 3 * c] + P[c + 3 * r]);
            P[r + 3 * c] = mean;
            P[c + 3 * r] = mean;
        }
    }
    return improper;
}

double rotationAngleAxis(const double* Q, double* axis) {
    // Axial vector of Q − Qᵀ: 2·sin(θ)·n.
    const double w[3] = {Q[5] - Q[7], Q[6] - Q[2], Q[1] - Q[3]};
    const double twiceSine = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double cosine = 0.5 * (Q[0] + Q[4] + Q[8] - 1.0);
    const double angle = std::atan2(0.5 * twiceSine, cosine);
    if (std::isnan(angle)) {
        axis[0] = axis[1] = axis[2] = kNaN;
        return kNaN;
    }
    if (twiceSine == 0.0 && cosine > 0.0) {
        axis[0] = axis[1] = axis[2] = 0.0;
        return 0.0;
    }
    // Below this sine the axial vector loses its digits (θ near π); Q + I =
    // 2·n·nᵀ + (1 + cos θ)·(I − n·nᵀ) + ... has n along its largest column.
    constexpr double kSmallSine = 1e-6;
    if (0.5 * twiceSine > kSmallSine || cosine > 0.0) {
        for (int k = 0; k < 3; ++k) axis[k] = w[k] / twiceSine;
        return angle;
    }
    int best = 0;
    double bestNorm = -1.0;
    for (int c = 0; c < 3; ++c) {
        double norm = 0.0;
        for (int r = 0; r < 3; ++r) {
            const double v = Q[r + 3 * c] + (r == c ? 1.0 : 0.0);
            norm += v * v;
        }
        if (norm > bestNorm) {
            bestNorm = norm;
            best = c;
        }
    }
    const double length = std::sqrt(bestNorm);
    for (int r = 0; r < 3; ++r) axis[r] = (Q[r + 3 * best] + (r == best ? 1.0 : 0.0)) / length;
    // Orient the axis so that it agrees with the (tiny) axial vector.
    const double along = axis[0] * w[0] + axis[1] * w[1] + axis[2] * w[2];
    if (along < 0.0) {
        for (int r = 0; r < 3; ++r) axis[r] = -axis[r];
    }
    return angle;
}

}  // namespace thulcara
