#include "linalg/svd3x3.h"

#include <cmath>
#include <utility>

#include "linalg/vector_slices.h"
#include "runtime/non_finite.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// Absolute negligibility threshold: the smallest normal double over eps.
constexpr double kTiny = 1.0020841800044864e-292;
// After this many sweeps without convergence entries are also compared
// with eps times the largest entry of the bidiagonal matrix.
constexpr int kLateTestStart = 20;
// QR sweeps allowed per singular value.
constexpr int kIterationLimit = 75;
constexpr int kOrder = 3;

// Position of the 1-based entry (i, j) in a column-major 3×3 array.
constexpr int at(int i, int j) { return (i - 1) + kOrder * (j - 1); }

void setUnitColumn(double* X, int q) {
    for (int i = 1; i <= kOrder; ++i) {
        X[at(i, q)] = i == q ? 1.0 : 0.0;
    }
}

// Applies the rotation (cs, sn) to columns p and q of X.
void rotateColumns(double* X, int p, int q, double cs, double sn) {
    for (int i = 1; i <= kOrder; ++i) {
        const double t = cs * X[at(i, p)] + sn * X[at(i, q)];
        X[at(i, q)] = cs * X[at(i, q)] - sn * X[at(i, p)];
        X[at(i, p)] = t;
    }
}

void swapColumns(double* X, int p, int q) {
    for (int i = 1; i <= kOrder; ++i) {
        std::swap(X[at(i, p)], X[at(i, q)]);
    }
}

// Running maximum that passes over NaN candidates: the first non-NaN value
// starts it, later values replace it only when strictly larger.
struct NanSkippingMax {
    double value = kNotANumber;
    void offer(double candidate) {
        if (isNotANumber(value) || candidate > value) {
            value = candidate;
        }
    }
};

}  // namespace

void computeSvd3x3(const double* A, double* U, double* sOut, double* V) {
    double W[kOrder * kOrder];
    for (int k = 0; k < kOrder * kOrder; ++k) {
        W[k] = A[k];
        U[k] = 0.0;
        V[k] = 0.0;
    }
    // 1-based: s(k) diagonal, e(k) couples s(k) and s(k+1); slot 0 unused.
    double s[kOrder + 1] = {0.0, 0.0, 0.0, 0.0};
    double e[kOrder + 1] = {0.0, 0.0, 0.0, 0.0};
    double work[kOrder + 1] = {0.0, 0.0, 0.0, 0.0};

    // Householder reduction to upper bidiagonal form.
    for (int q = 1; q <= 2; ++q) {
        const int length = kOrder - q + 1;
        bool reflected = false;
        double nrm = sliceNorm(length, W, at(q, q));
        if (nrm > 0.0) {
            if (W[at(q, q)] < 0.0) {
                nrm = -nrm;
            }
            sliceScale(length, 1.0 / nrm, W, at(q, q));
            W[at(q, q)] += 1.0;
            s[q] = -nrm;
            reflected = true;
        } else {
            s[q] = 0.0;
        }
        for (int j = q + 1; j <= kOrder; ++j) {
            if (reflected) {
                const double t = -sliceDot(length, W, at(q, q), W, at(q, j)) / W[at(q, q)];
                sliceAxpy(length, t, W, at(q, q), W, at(q, j));
            }
            e[j] = W[at(q, j)];
        }
        for (int i = q; i <= kOrder; ++i) {
            U[at(i, q)] = W[at(i, q)];
        }
        if (q == 1) {
            nrm = sliceNorm(2, e, 2);
            if (nrm == 0.0) {
                e[1] = 0.0;
            } else {
                if (e[2] < 0.0) {
                    nrm = -nrm;
                }
                e[1] = nrm;
                sliceScale(2, 1.0 / nrm, e, 2);
                e[2] += 1.0;
                e[1] = -e[1];
                work[2] = 0.0;
                work[3] = 0.0;
                for (int j = 2; j <= kOrder; ++j) {
                    sliceAxpy(2, e[j], W, at(2, j), work, 2);
                }
                for (int j = 2; j <= kOrder; ++j) {
                    sliceAxpy(2, -e[j] / e[2], work, 2, W, at(2, j));
                }
            }
            V[at(2, 1)] = e[2];
            V[at(3, 1)] = e[3];
        }
    }

    int m = kOrder;
    s[3] = W[at(3, 3)];
    e[2] = W[at(2, 3)];
    e[3] = 0.0;
    setUnitColumn(U, 3);

    // Accumulate the left reflections.
    for (int q = 2; q >= 1; --q) {
        const int length = kOrder - q + 1;
        if (s[q] != 0.0) {
            for (int j = q + 1; j <= kOrder; ++j) {
                const double t = -sliceDot(length, U, at(q, q), U, at(q, j)) / U[at(q, q)];
                sliceAxpy(length, t, U, at(q, q), U, at(q, j));
            }
            for (int i = q; i <= kOrder; ++i) {
                U[at(i, q)] = -U[at(i, q)];
            }
            U[at(q, q)] += 1.0;
            for (int i = 1; i < q; ++i) {
                U[at(i, q)] = 0.0;
            }
        } else {
            setUnitColumn(U, q);
        }
    }

    // Accumulate the right reflection.
    for (int q = kOrder; q >= 1; --q) {
        if (q == 1 && e[1] != 0.0) {
            for (int j = 2; j <= kOrder; ++j) {
                const double t =
                    -(V[at(2, 1)] * V[at(2, j)] + V[at(3, 1)] * V[at(3, j)]) / V[at(2, 1)];
                sliceAxpy(2, t, V, at(2, 1), V, at(2, j));
            }
        }
        setUnitColumn(V, q);
    }

    // Make the bidiagonal entries nonnegative; the signs move into U and V.
    for (int q = 1; q <= kOrder; ++q) {
        if (s[q] != 0.0) {
            const double sg = s[q] / std::fabs(s[q]);
            s[q] = std::fabs(s[q]);
            if (q < kOrder) {
                e[q] /= sg;
            }
            sliceScale(kOrder, sg, U, at(1, q));
        }
        if (q < kOrder && e[q] != 0.0) {
            const double sg = std::fabs(e[q]) / e[q];
            e[q] = std::fabs(e[q]);
            s[q + 1] *= sg;
            sliceScale(kOrder, sg, V, at(1, q + 1));
        }
    }

    NanSkippingMax largestEntry;
    for (int q = 1; q <= kOrder; ++q) {
        largestEntry.offer(std::fabs(s[q]));
        largestEntry.offer(std::fabs(e[q]));
    }
    const double snorm = largestEntry.value;

    int iter = 0;
    while (m > 0 && iter < kIterationLimit) {
        // Split point: the lowest negligible super-diagonal entry above s(m).
        int l = 0;
        for (int ll = m - 1; ll >= 1; --ll) {
            const double t = std::fabs(e[ll]);
            if (t <= kEpsilon * (std::fabs(s[ll]) + std::fabs(s[ll + 1])) || t <= kTiny ||
                (iter > kLateTestStart && t <= kEpsilon * snorm)) {
                e[ll] = 0.0;
                l = ll;
                break;
            }
        }

        int kase;
        if (l == m - 1) {
            kase = 4;
        } else {
            int ls = m;
            for (; ls > l; --ls) {
                const double t = (ls != m ? std::fabs(e[ls]) : 0.0) + (ls != l + 1 ? std::fabs(e[ls - 1]) : 0.0);
                if (std::fabs(s[ls]) <= kEpsilon * t || std::fabs(s[ls]) <= kTiny) {
                    s[ls] = 0.0;
                    break;
                }
            }
            if (ls == l) {
                kase = 3;
            } else if (ls == m) {
                kase = 1;
            } else {
                kase = 2;
                l = ls;
            }
        }
        ++l;

        switch (kase) {
            case 1: {
                // s(m) negligible: chase e(m−1) out from the right.
                double f = e[m - 1];
                e[m - 1] = 0.0;
                for (int k = m - 1; k >= l; --k) {
                    double cs;
                    double sn;
                    double t1 = s[k];
                    makeRotation(&t1, &f, &cs, &sn);
                    s[k] = t1;
                    if (k > l) {
                        f = -sn * e[k - 1];
                        e[k - 1] = cs * e[k - 1];
                    }
                    rotateColumns(V, k, m, cs, sn);
                }
                break;
            }
            case 2: {
                // Split at a negligible s(l−1): chase e(l−1) out downwards.
                double f = e[l - 1];
                e[l - 1] = 0.0;
                for (int k = l; k <= m; ++k) {
                    double cs;
                    double sn;
                    double t1 = s[k];
                    makeRotation(&t1, &f, &cs, &sn);
                    s[k] = t1;
                    f = -sn * e[k];
                    e[k] = cs * e[k];
                    rotateColumns(U, k, l - 1, cs, sn);
                }
                break;
            }
            case 3: {
                // One implicit-shift QR sweep on rows l..m.
                NanSkippingMax largest;
                largest.offer(std::fabs(s[m]));
                largest.offer(std::fabs(s[m - 1]));
                largest.offer(std::fabs(e[m - 1]));
                largest.offer(std::fabs(s[l]));
                largest.offer(std::fabs(e[l]));
                const double scale = largest.value;
                const double sm = s[m] / scale;
                const double smm1 = s[m - 1] / scale;
                const double emm1 = e[m - 1] / scale;
                const double sl = s[l] / scale;
                const double el = e[l] / scale;
                const double b = ((smm1 + sm) * (smm1 - sm) + emm1 * emm1) / 2.0;
                const double c = (sm * emm1) * (sm * emm1);
                double shift = 0.0;
                if (b != 0.0 || c != 0.0) {
                    shift = std::sqrt(b * b + c);
                    if (b < 0.0) {
                        shift = -shift;
                    }
                    shift = c / (b + shift);
                }
                double f = (sl + sm) * (sl - sm) + shift;
                double g = sl * el;
                for (int k = l; k <= m - 1; ++k) {
                    double cs;
                    double sn;
                    makeRotation(&f, &g, &cs, &sn);
                    if (k > l) {
                        e[k - 1] = f;
                    }
                    f = cs * s[k] + sn * e[k];
                    e[k] = cs * e[k] - sn * s[k];
                    g = sn * s[k + 1];
                    s[k + 1] = cs * s[k + 1];
                    rotateColumns(V, k, k + 1, cs, sn);
                    makeRotation(&f, &g, &cs, &sn);
                    s[k] = f;
                    f = cs * e[k] + sn * s[k + 1];
                    s[k + 1] = -sn * e[k] + cs * s[k + 1];
                    g = sn * e[k + 1];
                    e[k + 1] = cs * e[k + 1];
                    rotateColumns(U, k, k + 1, cs, sn);
                }
                e[m - 1] = f;
                ++iter;
                break;
            }
            default: {
                // s(l) converged: make it nonnegative and sort it into place.
                if (s[l] < 0.0) {
                    s[l] = -s[l];
                    sliceScale(kOrder, -1.0, V, at(1, l));
                }
                while (l < kOrder && s[l] < s[l + 1]) {
                    std::swap(s[l], s[l + 1]);
                    swapColumns(V, l, l + 1);
                    swapColumns(U, l, l + 1);
                    ++l;
                }
                iter = 0;
                --m;
                break;
            }
        }
    }

    for (int k = 0; k < kOrder; ++k) {
        sOut[k] = s[k + 1];
    }
}

}  // namespace thulcara
