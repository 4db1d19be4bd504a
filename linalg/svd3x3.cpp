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

// Every helper is forced inline, and the QR phase takes its row numbers as
// template arguments: with every index known at compile time the bidiagonal
// entries live in registers instead of stack arrays, which takes loads and
// stores off the dependency chain of the rotations.
#define THULCARA_SVD_INLINE [[gnu::always_inline]] inline

// Position of the 1-based entry (i, j) in a column-major 3×3 array.
constexpr int at(int i, int j) { return (i - 1) + kOrder * (j - 1); }

// Applies the rotation (cs, sn) to columns P and Q of X.
template <int P, int Q>
THULCARA_SVD_INLINE void rotateColumns(double* X, double cs, double sn) {
    for (int i = 1; i <= kOrder; ++i) {
        const double t = cs * X[at(i, P)] + sn * X[at(i, Q)];
        X[at(i, Q)] = cs * X[at(i, Q)] - sn * X[at(i, P)];
        X[at(i, P)] = t;
    }
}

template <int P, int Q>
THULCARA_SVD_INLINE void swapColumns(double* X) {
    for (int i = 1; i <= kOrder; ++i) {
        std::swap(X[at(i, P)], X[at(i, Q)]);
    }
}

// Fixed-length forms of the slice operations of linalg/vector_slices.h on
// named entries, with the same operations in the same order.

// A running-scale sum of squares (ScaledSquareSum) after its first value,
// without the work whose result is known: from the start (scale the smallest
// normal double, sum 0) a value above the scale gives sum 1 + 0·t·t = 1
// exactly (t = scale/|x| is finite), any other gives 0 + t·t = t·t.
THULCARA_SVD_INLINE ScaledSquareSum startSquareSum(double x) {
    ScaledSquareSum n;
    const double a = std::fabs(x);
    if (a > n.scale) {
        n.scale = a;
        n.ssq = 1.0;
    } else {
        const double t = a / n.scale;
        n.ssq = t * t;
    }
    return n;
}

// Euclidean norm of two or three values, as sliceNorm.
THULCARA_SVD_INLINE double norm(double x1, double x2) {
    ScaledSquareSum n = startSquareSum(x1);
    n.add(x2);
    return n.length();
}

THULCARA_SVD_INLINE double norm(double x1, double x2, double x3) {
    ScaledSquareSum n = startSquareSum(x1);
    n.add(x2);
    n.add(x3);
    return n.length();
}

// x/|x| (and |x|/x) for x ≠ 0: exactly ±1 where x is finite, NaN where it
// is not. Dividing or multiplying by it are then the same operation, so
// callers multiply, and no division lies on the way to the sweeps.
THULCARA_SVD_INLINE double unitSign(double x) {
    if (std::fabs(x) < kPositiveInfinity) [[likely]] {
        return std::copysign(1.0, x);
    }
    return x / std::fabs(x);
}

THULCARA_SVD_INLINE void scale(double a, double& x1, double& x2) {
    x1 *= a;
    x2 *= a;
}

THULCARA_SVD_INLINE void scale(double a, double& x1, double& x2, double& x3) {
    x1 *= a;
    x2 *= a;
    x3 *= a;
}

// Summed from 0, as sliceDot: 0.0 + x·y turns a −0 product into +0.
THULCARA_SVD_INLINE double dot(double x1, double x2, double y1, double y2) {
    double sum = 0.0;
    sum += x1 * y1;
    sum += x2 * y2;
    return sum;
}

THULCARA_SVD_INLINE double dot(double x1, double x2, double x3, double y1, double y2, double y3) {
    double sum = 0.0;
    sum += x1 * y1;
    sum += x2 * y2;
    sum += x3 * y3;
    return sum;
}

// y += a·x, skipped for a = 0 (so that NaN or infinite x do not spread), as
// sliceAxpy.
THULCARA_SVD_INLINE void axpy(double a, double x1, double x2, double& y1, double& y2) {
    if (a == 0.0) {
        return;
    }
    y1 += a * x1;
    y2 += a * x2;
}

THULCARA_SVD_INLINE void axpy(double a, double x1, double x2, double x3, double& y1, double& y2,
                              double& y3) {
    if (a == 0.0) {
        return;
    }
    y1 += a * x1;
    y2 += a * x2;
    y3 += a * x3;
}

// Running maximum that passes over NaN candidates: the first non-NaN value
// starts it, later values replace it only when strictly larger.
struct NanSkippingMax {
    double value = kNotANumber;
    THULCARA_SVD_INLINE void offer(double candidate) {
        if (isNotANumber(value) || candidate > value) {
            value = candidate;
        }
    }
};

// The same maximum of two magnitudes: the larger non-NaN one, NaN when both
// are NaN. It does not depend on the order of the candidates (equal
// magnitudes have equal bits), so a maximum of several can be taken as a
// tree, with the candidates known last at its top.
THULCARA_SVD_INLINE double maxSkippingNan(double a, double b) {
    return isNotANumber(a) || b > a ? b : a;
}

// The bidiagonal matrix (1-based: s(k) diagonal, e(k) couples s(k) and
// s(k+1); slot 0 unused) with the vectors its rotations are applied to.
struct Bidiagonal {
    double s0, s1, s2, s3;
    double e0, e1, e2, e3;
    double* U;
    double* V;
    double snorm;
    int iter;
    int m;

    // Named entries rather than arrays, so that they stay in registers.
    template <int K>
    THULCARA_SVD_INLINE double& sAt() {
        static_assert(K >= 0 && K <= kOrder);
        if constexpr (K == 0) {
            return s0;
        } else if constexpr (K == 1) {
            return s1;
        } else if constexpr (K == 2) {
            return s2;
        } else {
            return s3;
        }
    }
    template <int K>
    THULCARA_SVD_INLINE double& eAt() {
        static_assert(K >= 0 && K <= kOrder);
        if constexpr (K == 0) {
            return e0;
        } else if constexpr (K == 1) {
            return e1;
        } else if constexpr (K == 2) {
            return e2;
        } else {
            return e3;
        }
    }

    // s(M) negligible: chase e(M−1) out from the right, rows K down to L.
    template <int L, int M, int K>
    THULCARA_SVD_INLINE void chaseRight(double f) {
        double cs;
        double sn;
        double t1 = sAt<K>();
        makeRotation(&t1, &f, &cs, &sn);
        sAt<K>() = t1;
        if constexpr (K > L) {
            f = -sn * eAt<K - 1>();
            eAt<K - 1>() = cs * eAt<K - 1>();
        }
        rotateColumns<K, M>(V, cs, sn);
        if constexpr (K > L) {
            chaseRight<L, M, K - 1>(f);
        }
    }

    // Split at a negligible s(L−1): chase e(L−1) out downwards, rows K to M.
    template <int L, int M, int K>
    THULCARA_SVD_INLINE void chaseDown(double f) {
        double cs;
        double sn;
        double t1 = sAt<K>();
        makeRotation(&t1, &f, &cs, &sn);
        sAt<K>() = t1;
        f = -sn * eAt<K>();
        eAt<K>() = cs * eAt<K>();
        rotateColumns<K, L - 1>(U, cs, sn);
        if constexpr (K < M) {
            chaseDown<L, M, K + 1>(f);
        }
    }

    // One step of the implicit-shift QR sweep at row K of rows L..M.
    template <int L, int M, int K>
    THULCARA_SVD_INLINE void sweepStep(double f, double g) {
        double cs;
        double sn;
        makeRotation(&f, &g, &cs, &sn);
        if constexpr (K > L) {
            eAt<K - 1>() = f;
        }
        f = cs * sAt<K>() + sn * eAt<K>();
        eAt<K>() = cs * eAt<K>() - sn * sAt<K>();
        g = sn * sAt<K + 1>();
        sAt<K + 1>() = cs * sAt<K + 1>();
        rotateColumns<K, K + 1>(V, cs, sn);
        makeRotation(&f, &g, &cs, &sn);
        sAt<K>() = f;
        f = cs * eAt<K>() + sn * sAt<K + 1>();
        sAt<K + 1>() = -sn * eAt<K>() + cs * sAt<K + 1>();
        g = sn * eAt<K + 1>();
        eAt<K + 1>() = cs * eAt<K + 1>();
        rotateColumns<K, K + 1>(U, cs, sn);
        if constexpr (K + 1 <= M - 1) {
            sweepStep<L, M, K + 1>(f, g);
        } else {
            eAt<M - 1>() = f;
        }
    }

    // One implicit-shift QR sweep on rows L..M.
    template <int L, int M>
    THULCARA_SVD_INLINE void sweep() {
        // s(L) and e(L) are final earlier in the previous sweep than the
        // bottom entries.
        const double early = maxSkippingNan(std::fabs(sAt<L>()), std::fabs(eAt<L>()));
        const double scale = maxSkippingNan(
            maxSkippingNan(early, std::fabs(eAt<M - 1>())),
            maxSkippingNan(std::fabs(sAt<M>()), std::fabs(sAt<M - 1>())));
        const double sm = sAt<M>() / scale;
        const double smm1 = sAt<M - 1>() / scale;
        const double emm1 = eAt<M - 1>() / scale;
        const double sl = sAt<L>() / scale;
        const double el = eAt<L>() / scale;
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
        sweepStep<L, M, L>((sl + sm) * (sl - sm) + shift, sl * el);
        ++iter;
    }

    // Moves s(L), now nonnegative, down past smaller values.
    template <int L>
    THULCARA_SVD_INLINE void sortDown() {
        if constexpr (L < kOrder) {
            if (sAt<L>() < sAt<L + 1>()) {
                std::swap(sAt<L>(), sAt<L + 1>());
                swapColumns<L, L + 1>(V);
                swapColumns<L, L + 1>(U);
                sortDown<L + 1>();
            }
        }
    }

    // s(L) converged: make it nonnegative and sort it into place.
    template <int L>
    THULCARA_SVD_INLINE void converge() {
        if (sAt<L>() < 0.0) {
            sAt<L>() = -sAt<L>();
            sliceScale(kOrder, -1.0, V, at(1, L));
        }
        sortDown<L>();
        iter = 0;
        --m;
    }

    // Rows l+1..M are unreduced (l = L): looks for a negligible diagonal
    // entry s(LS), LS from M down to L+1, and applies the matching step.
    template <int M, int L, int LS>
    THULCARA_SVD_INLINE void reduceFrom() {
        if constexpr (LS == L) {
            sweep<L + 1, M>();
        } else {
            const double t = (LS != M ? std::fabs(eAt<LS>()) : 0.0) + (LS != L + 1 ? std::fabs(eAt<LS - 1>()) : 0.0);
            if (std::fabs(sAt<LS>()) <= kEpsilon * t || std::fabs(sAt<LS>()) <= kTiny) {
                sAt<LS>() = 0.0;
                if constexpr (LS == M) {
                    const double f = eAt<M - 1>();
                    eAt<M - 1>() = 0.0;
                    chaseRight<L + 1, M, M - 1>(f);
                } else {
                    const double f = eAt<LS>();
                    eAt<LS>() = 0.0;
                    chaseDown<LS + 1, M, LS + 1>(f);
                }
            } else {
                reduceFrom<M, L, LS - 1>();
            }
        }
    }

    template <int M, int L>
    THULCARA_SVD_INLINE void splitAt() {
        if constexpr (L == M - 1) {
            converge<L + 1>();
        } else {
            reduceFrom<M, L, M>();
        }
    }

    // Split point: the lowest negligible super-diagonal entry e(LL) above s(M).
    template <int M, int LL>
    THULCARA_SVD_INLINE void findSplit() {
        if constexpr (LL == 0) {
            splitAt<M, 0>();
        } else {
            const double t = std::fabs(eAt<LL>());
            if (t <= kEpsilon * (std::fabs(sAt<LL>()) + std::fabs(sAt<LL + 1>())) || t <= kTiny ||
                (iter > kLateTestStart && t <= kEpsilon * snorm)) {
                eAt<LL>() = 0.0;
                splitAt<M, LL>();
            } else {
                findSplit<M, LL - 1>();
            }
        }
    }

    // Iterates while s(M) has not converged and sweeps remain.
    template <int M>
    THULCARA_SVD_INLINE void reduce() {
        while (m == M && iter < kIterationLimit) {
            findSplit<M, M - 1>();
        }
    }
};

}  // namespace

void computeSvd3x3(const double* A, double* U, double* sOut, double* V) {
    // The reduction to bidiagonal form on named entries (wij is entry (i, j)
    // of the working copy, uij and vij of U and V): every index is known, so
    // nothing on its dependency chain goes through memory. A is read in full
    // before anything is written, so A may be U's or V's storage.
    double w11 = A[0], w21 = A[1], w31 = A[2];
    double w12 = A[3], w22 = A[4], w32 = A[5];
    double w13 = A[6], w23 = A[7], w33 = A[8];
    double u11 = 0.0, u21 = 0.0, u31 = 0.0, u12 = 0.0, u22 = 0.0, u32 = 0.0, u13, u23, u33;
    double v11, v21 = 0.0, v31 = 0.0, v12, v22, v32, v13, v23, v33;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0;
    double e1 = 0.0, e2 = 0.0, e3 = 0.0;

    // Householder reflection of column 1, rows 1..3.
    {
        bool reflected = false;
        double nrm = norm(w11, w21, w31);
        if (nrm > 0.0) {
            if (w11 < 0.0) {
                nrm = -nrm;
            }
            scale(1.0 / nrm, w11, w21, w31);
            w11 += 1.0;
            s1 = -nrm;
            reflected = true;
        } else {
            s1 = 0.0;
        }
        if (reflected) {
            const double t = -dot(w11, w21, w31, w12, w22, w32) / w11;
            axpy(t, w11, w21, w31, w12, w22, w32);
        }
        e2 = w12;
        if (reflected) {
            const double t = -dot(w11, w21, w31, w13, w23, w33) / w11;
            axpy(t, w11, w21, w31, w13, w23, w33);
        }
        e3 = w13;
        u11 = w11;
        u21 = w21;
        u31 = w31;
    }
    // Householder reflection of row 1, columns 2..3.
    {
        double nrm = norm(e2, e3);
        if (nrm == 0.0) {
            e1 = 0.0;
        } else {
            if (e2 < 0.0) {
                nrm = -nrm;
            }
            e1 = nrm;
            scale(1.0 / nrm, e2, e3);
            e2 += 1.0;
            e1 = -e1;
            double work2 = 0.0;
            double work3 = 0.0;
            axpy(e2, w22, w32, work2, work3);
            axpy(e3, w23, w33, work2, work3);
            // −e2/e2 is exactly −1 for a finite nonzero e2 (here 1 plus a
            // nonnegative quotient): no division on the way to column 2.
            // An infinite e2 (from a subnormal norm) or NaN gives NaN.
            axpy(std::fabs(e2) < kPositiveInfinity && e2 != 0.0 ? -1.0 : -e2 / e2, work2, work3, w22, w32);
            axpy(-e3 / e2, work2, work3, w23, w33);
        }
        v21 = e2;
        v31 = e3;
    }
    // Householder reflection of column 2, rows 2..3.
    {
        bool reflected = false;
        double nrm = norm(w22, w32);
        if (nrm > 0.0) {
            if (w22 < 0.0) {
                nrm = -nrm;
            }
            scale(1.0 / nrm, w22, w32);
            w22 += 1.0;
            s2 = -nrm;
            reflected = true;
        } else {
            s2 = 0.0;
        }
        if (reflected) {
            const double t = -dot(w22, w32, w23, w33) / w22;
            axpy(t, w22, w32, w23, w33);
        }
        e3 = w23;
        u22 = w22;
        u32 = w32;
    }

    s3 = w33;
    e2 = w23;
    e3 = 0.0;
    u13 = 0.0;
    u23 = 0.0;
    u33 = 1.0;

    // Accumulate the left reflections.
    if (s2 != 0.0) {
        const double t = -dot(u22, u32, u23, u33) / u22;
        axpy(t, u22, u32, u23, u33);
        u22 = -u22;
        u32 = -u32;
        u22 += 1.0;
        u12 = 0.0;
    } else {
        u12 = 0.0;
        u22 = 1.0;
        u32 = 0.0;
    }
    if (s1 != 0.0) {
        const double t2 = -dot(u11, u21, u31, u12, u22, u32) / u11;
        axpy(t2, u11, u21, u31, u12, u22, u32);
        const double t3 = -dot(u11, u21, u31, u13, u23, u33) / u11;
        axpy(t3, u11, u21, u31, u13, u23, u33);
        u11 = -u11;
        u21 = -u21;
        u31 = -u31;
        u11 += 1.0;
    } else {
        u11 = 1.0;
        u21 = 0.0;
        u31 = 0.0;
    }

    // Accumulate the right reflection.
    v13 = 0.0;
    v23 = 0.0;
    v33 = 1.0;
    v12 = 0.0;
    v22 = 1.0;
    v32 = 0.0;
    if (e1 != 0.0) {
        const double t2 = -(v21 * v22 + v31 * v32) / v21;
        axpy(t2, v21, v31, v22, v32);
        const double t3 = -(v21 * v23 + v31 * v33) / v21;
        axpy(t3, v21, v31, v23, v33);
    }
    v11 = 1.0;
    v21 = 0.0;
    v31 = 0.0;

    // Make the bidiagonal entries nonnegative; the signs move into U and V.
    // Each sign factor is x/|x| or |x|/x (unitSign), divided or multiplied.
    if (s1 != 0.0) {
        const double sg = unitSign(s1);
        s1 = std::fabs(s1);
        e1 *= sg;
        scale(sg, u11, u21, u31);
    }
    if (e1 != 0.0) {
        const double sg = unitSign(e1);
        e1 = std::fabs(e1);
        s2 *= sg;
        scale(sg, v12, v22, v32);
    }
    if (s2 != 0.0) {
        const double sg = unitSign(s2);
        s2 = std::fabs(s2);
        e2 *= sg;
        scale(sg, u12, u22, u32);
    }
    if (e2 != 0.0) {
        const double sg = unitSign(e2);
        e2 = std::fabs(e2);
        s3 *= sg;
        scale(sg, v13, v23, v33);
    }
    if (s3 != 0.0) {
        const double sg = unitSign(s3);
        s3 = std::fabs(s3);
        scale(sg, u13, u23, u33);
    }

    NanSkippingMax largestEntry;
    largestEntry.offer(std::fabs(s1));
    largestEntry.offer(std::fabs(e1));
    largestEntry.offer(std::fabs(s2));
    largestEntry.offer(std::fabs(e2));
    largestEntry.offer(std::fabs(s3));
    largestEntry.offer(std::fabs(e3));

    U[0] = u11;
    U[1] = u21;
    U[2] = u31;
    U[3] = u12;
    U[4] = u22;
    U[5] = u32;
    U[6] = u13;
    U[7] = u23;
    U[8] = u33;
    V[0] = v11;
    V[1] = v21;
    V[2] = v31;
    V[3] = v12;
    V[4] = v22;
    V[5] = v32;
    V[6] = v13;
    V[7] = v23;
    V[8] = v33;

    // m rows remain unconverged; iter counts the sweeps spent on s(m). Each
    // stage ends when s(m) converges (m drops) or the sweeps run out.
    Bidiagonal d;
    d.s0 = 0.0;
    d.s1 = s1;
    d.s2 = s2;
    d.s3 = s3;
    d.e0 = 0.0;
    d.e1 = e1;
    d.e2 = e2;
    d.e3 = e3;
    d.U = U;
    d.V = V;
    d.snorm = largestEntry.value;
    d.m = kOrder;
    d.iter = 0;
    d.reduce<3>();
    d.reduce<2>();
    d.reduce<1>();

    sOut[0] = d.s1;
    sOut[1] = d.s2;
    sOut[2] = d.s3;
}

}  // namespace thulcara
