/*
 * Computes the eigenvalues and right eigenvectors of a 3×3 complex matrix by unitary reduction to
 * triangular (Schur) form. computeEigen3x3 scales a copy of the input, permutes it, makes it
 * Hessenberg, iterates it to triangular form, solves for the vectors there, and then undoes the
 * permutation and the scaling. The steps share the work array and V, which starts as the identity
 * and collects the column rotations, so their order is fixed. No second matrix is stored: it is
 * taken as the identity, so beta is 1, or NaN where there is no result. Row and column indices are
 * 1-based through at(), while alpha and beta are 0-based.
 */
#include "linalg/eigen3x3.h"

#include <cmath>
#include <utility>

#include "linalg/complex_arithmetic.h"
#include "runtime/non_finite.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr double kSafeMinimum = 2.2250738585072014e-308;
constexpr double kEpsilon = 2.220446049250313e-16;
// The matrix is rescaled so that its largest modulus lies within these
// bounds; the lower one is also the least column maximum worth normalising.
constexpr double kScaleLowerBound = 6.717876107567089e-139;
constexpr double kScaleUpperBound = 1.488565707357403e+138;
// Step factors of the overflow-free rescaling.
constexpr double kRescaleStepDown = 2.004168360008973e-292;
constexpr double kRescaleStepUp = 4.9896007738368e+291;
// small = 3·safmin/eps, big = 1/small, bignum = 1/(3·safmin): guards of the
// eigenvector back-substitution.
constexpr double kBackSubstitutionSmall = 3.006252540013459e-292;
constexpr double kBackSubstitutionBig = 3.3264005158911995e+291;
constexpr double kBackSubstitutionBigNumber = 1.4980776123852632e+307;
// A full 3×3 block gets 90 passes. Passes that only deflate count against the limit too.
constexpr int kPassesPerRow = 30;
constexpr int kExceptionalShiftPeriod = 10;
constexpr int kOrder = 3;

// Only the real part is NaN, so a test for a missing result has to look at re.
constexpr Complex kComplexNaN{kNotANumber, 0.0};
constexpr Complex kOne{1.0, 0.0};
constexpr Complex kZero{0.0, 0.0};

// Position of the 1-based entry (i, j) in a column-major 3×3 array.
constexpr int at(int i, int j) { return (i - 1) + kOrder * (j - 1); }

bool isZero(Complex z) { return z.re == 0.0 && z.im == 0.0; }

// Multiplies count complex values by cto/cfrom in steps that cannot
// overflow or underflow. cfrom and cto must be finite and nonzero.
void rescaleSafely(Complex* values, int count, double cfrom, double cto) {
    // The factors applied multiply up to cto/cfrom. From 1e-200 to 1e200 the first pass multiplies
    // by 4.99e291 and leaves cto near 2e-92, and the second multiplies by about 2e108; the direct
    // ratio 1e400 would overflow. The calls in computeEigen3x3 finish in one pass, because their
    // ratios fit in a double.
    for (;;) {
        const double fromStepped = cfrom * kRescaleStepDown;
        double factor;
        bool done = false;
        if (std::fabs(fromStepped) > std::fabs(cto) && cto != 0.0) {
            factor = kRescaleStepDown;
            cfrom = fromStepped;
        } else {
            const double toStepped = cto / kRescaleStepUp;
            if (std::fabs(toStepped) > std::fabs(cfrom)) {
                factor = kRescaleStepUp;
                cto = toStepped;
            } else {
                factor = cto / cfrom;
                done = true;
            }
        }
        for (int k = 0; k < count; ++k) {
            values[k] = complexScale(values[k], factor);
        }
        if (done) {
            return;
        }
    }
}

// z / 2 where a part that is exactly zero stays +0.
Complex halve(Complex z) {
    return Complex{z.re == 0.0 ? 0.0 : z.re / 2.0, z.im == 0.0 ? 0.0 : z.im / 2.0};
}

// Rotation (cs, sn) applied to rows p and q of A over columns first..3:
// A(p,k), A(q,k) <- cs·A(p,k) + sn·A(q,k), cs·A(q,k) − conj(sn)·A(p,k).
void rotateRows(Complex* A, int p, int q, int first, double cs, Complex sn) {
    for (int k = first; k <= kOrder; ++k) {
        // Both entries are copied before either is written, since the second update needs the old
        // A(p,k).
        const Complex a = A[at(p, k)];
        const Complex b = A[at(q, k)];
        A[at(p, k)] = complexAdd(complexScale(a, cs), complexMultiply(sn, b));
        A[at(q, k)] = complexSubtract(complexScale(b, cs), complexMultiply(complexConjugate(sn), a));
    }
}

// Rotation (cs, sn) applied to columns p and q of X over rows 1..last:
// X(i,p), X(i,q) <- cs·X(i,p) + sn·X(i,q), cs·X(i,q) − conj(sn)·X(i,p).
void rotateColumns(Complex* X, int p, int q, int last, double cs, Complex sn) {
    for (int i = 1; i <= last; ++i) {
        const Complex a = X[at(i, p)];
        const Complex b = X[at(i, q)];
        X[at(i, p)] = complexAdd(complexScale(a, cs), complexMultiply(sn, b));
        X[at(i, q)] = complexSubtract(complexScale(b, cs), complexMultiply(complexConjugate(sn), a));
    }
}

// Largest |re| + |im| of column j of X; NaN entries are passed over (NaN
// only when all three are NaN).
double columnLargestAbs1(const Complex* X, int j) {
    double largest = kNotANumber;
    for (int i = 1; i <= kOrder; ++i) {
        const double value = complexAbs1(X[at(i, j)]);
        if (isNotANumber(largest) || value > largest) {
            largest = value;
        }
    }
    return largest;
}

// Permutation-only balancing. Isolates eigenvalues that need no iteration
// by moving rows and columns with a single entry (the diagonal) to the
// bottom and the top. perm[k] (1-based k) records the exchange made at k.
void balanceByPermutation(Complex* A, int* ilo, int* ihi, int* perm) {
    *ilo = 1;
    *ihi = kOrder;
    for (int k = 1; k <= kOrder; ++k) {
        perm[k] = k;
    }
    for (;;) {
        int row = 0;
        int column = 0;
        // The diagonal counts even when it is zero, so count < 2 means that all other entries of
        // the row in columns 1..ihi are zero. entryColumn is then ii itself, and exchanging rows
        // and columns with the same pair of indices keeps the eigenvalues.
        for (int ii = *ihi; ii >= 1 && row == 0; --ii) {
            int count = 0;
            int entryColumn = *ihi;
            for (int jj = 1; jj <= *ihi && count < 2; ++jj) {
                if (!isZero(A[at(ii, jj)]) || ii == jj) {
                    if (count == 0) {
                        entryColumn = jj;
                    }
                    ++count;
                }
            }
            if (count < 2) {
                row = ii;
                column = entryColumn;
            }
        }
        if (row == 0) {
            break;
        }
        // In a full lower triangular matrix row 1 is found first and changes places with row 3,
        // giving perm[3] = 1. That already makes the matrix upper triangular, and the next round
        // lowers ihi to 1 without a swap.
        if (row != *ihi) {
            for (int k = 1; k <= kOrder; ++k) {
                std::swap(A[at(row, k)], A[at(*ihi, k)]);
            }
        }
        if (column != *ihi) {
            // Rows below ihi are zero in columns 1..ihi, so the exchange can stop at row ihi.
            for (int k = 1; k <= *ihi; ++k) {
                std::swap(A[at(k, column)], A[at(k, *ihi)]);
            }
        }
        perm[*ihi] = column;
        --*ihi;
        if (*ihi == 1) {
            perm[1] = 1;
            return;
        }
    }
    for (;;) {
        int row = 0;
        int column = 0;
        // The same search by columns, within ilo..ihi only: a column holding nothing but its
        // diagonal entry moves to the front of the block.
        for (int jj = *ilo; jj <= *ihi && column == 0; ++jj) {
            int count = 0;
            int entryRow = *ihi;
            for (int ii = *ilo; ii <= *ihi && count < 2; ++ii) {
                if (!isZero(A[at(ii, jj)]) || ii == jj) {
                    if (count == 0) {
                        entryRow = ii;
                    }
                    ++count;
                }
            }
            if (count < 2) {
                column = jj;
                row = entryRow;
            }
        }
        if (column == 0) {
            return;
        }
        if (row != *ilo) {
            // Columns left of ilo are zero in these rows, so the exchange starts at ilo but must
            // run to column 3.
            for (int k = *ilo; k <= kOrder; ++k) {
                std::swap(A[at(row, k)], A[at(*ilo, k)]);
            }
        }
        if (column != *ilo) {
            for (int k = 1; k <= *ihi; ++k) {
                std::swap(A[at(k, column)], A[at(k, *ilo)]);
            }
        }
        perm[*ilo] = column;
        ++*ilo;
        if (*ilo == *ihi) {
            perm[*ilo] = *ilo;
            return;
        }
    }
}

// Single-shift QZ on the active block ilo..ihi of the Hessenberg matrix A,
// in Schur-form mode, accumulating the column rotations into V. Returns
// info (0 on success). Fills alpha with the Schur diagonal.
int iterateToSchurForm(Complex* A, int ilo, int ihi, Complex* alpha, Complex* beta, Complex* V) {
    const double anorm = hessenbergNorm(A, ilo, ihi);
    // Subdiagonal entries up to atol are treated as zero: about 2.2e-16 for a block of norm 1. The
    // floor kSafeMinimum keeps atol positive and ascale finite when the block is all zeros.
    const double atol = kSafeMinimum > kEpsilon * anorm ? kSafeMinimum : kEpsilon * anorm;
    const double ascale = 1.0 / (kSafeMinimum > anorm ? kSafeMinimum : anorm);
    for (int j = ihi + 1; j <= kOrder; ++j) {
        alpha[j - 1] = A[at(j, j)];
    }
    for (int j = 0; j < kOrder; ++j) {
        beta[j] = kOne;
    }
    const int passLimit = kPassesPerRow * (ihi - ilo + 1);
    int ilast = ihi;
    Complex eshift = kZero;
    int iiter = 0;
    for (int pass = 1;; ++pass) {
        if (pass > passLimit) {
            // Entries of alpha after position ilast are final and stay. The others and the whole
            // of V become NaN, and ilast, which is at least 1 here, is returned as info.
            for (int j = 0; j < ilast; ++j) {
                alpha[j] = kComplexNaN;
                beta[j] = kComplexNaN;
            }
            for (int k = 0; k < kOrder * kOrder; ++k) {
                V[k] = kComplexNaN;
            }
            return ilast;
        }

        bool deflate = ilast == ilo;
        if (!deflate && complexAbs1(A[at(ilast, ilast - 1)]) <= atol) {
            A[at(ilast, ilast - 1)] = kZero;
            deflate = true;
        }
        if (deflate) {
            alpha[ilast - 1] = A[at(ilast, ilast)];
            --ilast;
            if (ilast < ilo) {
                break;
            }
            // The next eigenvalue starts with a fresh count, so it gets nine ordinary shifts
            // before an exceptional one.
            iiter = 0;
            eshift = kZero;
            continue;
        }

        int ifirst = ilo;
        // Looks upward for the top of the coupled block that ends at ilast. Since ilast > ilo
        // here, one of the two breaks is always reached and ifirst is set.
        for (int j = ilast - 1; j >= ilo; --j) {
            if (j == ilo) {
                ifirst = j;
                break;
            }
            if (complexAbs1(A[at(j, j - 1)]) <= atol) {
                A[at(j, j - 1)] = kZero;
                ifirst = j;
                break;
            }
        }

        ++iiter;
        Complex shift;
        if (iiter % kExceptionalShiftPeriod != 0) {
            // Eigenvalue of the trailing 2×2 block nearer to A(ilast, ilast).
            const Complex a11 = A[at(ilast - 1, ilast - 1)];
            const Complex a22 = A[at(ilast, ilast)];
            // The eigenvalues are a11 − t ± d. With a11 = 4, a22 = 1 and an off-diagonal product
            // of 4, t = 1.5 and d = 2.5, so sigma1 = 5 and sigma2 = 0; sigma2 is nearer to a22 and
            // becomes the shift.
            const Complex t = halve(complexSubtract(a11, a22));
            const Complex d = complexSqrt(complexAdd(
                complexMultiply(t, t), complexMultiply(A[at(ilast - 1, ilast)], A[at(ilast, ilast - 1)])));
            const Complex sigma1 = complexSubtract(a11, complexSubtract(t, d));
            const Complex sigma2 = complexSubtract(a11, complexAdd(t, d));
            const Complex off1 = complexSubtract(sigma1, a22);
            const Complex off2 = complexSubtract(sigma2, a22);
            shift = safeHypot(off1.re, off1.im) <= safeHypot(off2.re, off2.im) ? sigma1 : sigma2;
        } else {
            // Exceptional shift against cycling.
            eshift = complexAdd(eshift, A[at(ilast, ilast - 1)]);
            shift = eshift;
        }

        // Start the sweep below a small enough subdiagonal entry if there is one.
        int istart = ifirst;
        // A sweep starting at j leaves column j − 1 untouched. The test accepts this only if the
        // part of A(j, j−1) that the first rotation would move into row j + 1 is about atol or
        // less. Dividing both terms by the larger one keeps the products from underflowing.
        for (int j = ilast - 1; j >= ifirst + 1; --j) {
            const Complex ct = complexSubtract(A[at(j, j)], shift);
            double temp = ascale * complexAbs1(ct);
            double temp2 = ascale * complexAbs1(A[at(j + 1, j)]);
            const double larger = temp > temp2 ? temp : temp2;
            if (larger < 1.0 && larger != 0.0) {
                temp /= larger;
                temp2 /= larger;
            }
            if (complexAbs1(A[at(j, j - 1)]) * temp2 <= temp * atol) {
                istart = j;
                break;
            }
        }
        const Complex ct = complexSubtract(A[at(istart, istart)], shift);

        double cs;
        Complex sn;
        // The shift enters only through this first rotation, which is built from the shifted
        // column; it is never subtracted from A, so nothing has to be added back to the diagonal.
        complexRotation(ct, A[at(istart + 1, istart)], &cs, &sn);
        for (int j = istart; j <= ilast - 1; ++j) {
            if (j > istart) {
                Complex r;
                // The previous step left an unwanted entry at (j+1, j−1). This rotation folds it
                // into A(j, j−1), and the exact zero written below restores the Hessenberg form.
                complexRotation(A[at(j, j - 1)], A[at(j + 1, j - 1)], &cs, &sn, &r);
                A[at(j, j - 1)] = r;
                A[at(j + 1, j - 1)] = kZero;
            }
            // Rows are rotated out to column 3 and columns from row 1, beyond the active block,
            // because the eigenvector solve reads the whole upper triangle and not just the
            // diagonal.
            rotateRows(A, j, j + 1, j, cs, sn);
            // With the columns given as j + 1, j and sn negated, rotateColumns multiplies by the
            // conjugate transpose of the row rotation. Together the two calls form a unitary
            // similarity, which keeps the eigenvalues.
            const Complex snPrime{-sn.re, -sn.im};
            // A(j+2, j+1) is the lowest nonzero entry of the two columns. Mixing them spreads it
            // to (j+2, j), which the next step removes.
            const int lastRow = j + 2 < ilast ? j + 2 : ilast;
            rotateColumns(A, j + 1, j, lastRow, cs, snPrime);
            rotateColumns(V, j + 1, j, kOrder, cs, snPrime);
        }
    }
    for (int j = 1; j < ilo; ++j) {
        alpha[j - 1] = A[at(j, j)];
    }
    return 0;
}

}  // namespace

double maxModulus(const Complex* A) {
    double largest = 0.0;
    for (int k = 0; k < kOrder * kOrder; ++k) {
        const double modulus = safeHypot(A[k].re, A[k].im);
        // The comparison below is false for NaN, so without this return a NaN entry would be
        // passed over.
        if (isNotANumber(modulus)) {
            return kNotANumber;
        }
        if (modulus > largest) {
            largest = modulus;
        }
    }
    return largest;
}

double hessenbergNorm(const Complex* A, int ilo, int ihi) {
    double scale = 0.0;
    double sum = 0.0;
    bool first = true;
    // After each nonzero part, the squares so far add up to scale²·sum, and no large or tiny value
    // is ever squared itself. Parts 3 and 4 give scale = 4 and sum = 1 + 0.75² = 1.5625, so the
    // norm is 4·1.25 = 5.
    const auto accumulate = [&](double part) {
        if (part == 0.0) {
            return;
        }
        const double a = std::fabs(part);
        if (first) {
            sum = 1.0;
            scale = a;
            first = false;
        } else if (scale < a) {
            const double ratio = scale / a;
            sum = 1.0 + sum * ratio * ratio;
            scale = a;
        } else {
            const double ratio = a / scale;
            sum += ratio * ratio;
        }
    };
    for (int j = ilo; j <= ihi; ++j) {
        // Entries below the first subdiagonal are not read; the caller must have reduced the block
        // to Hessenberg form.
        const int lastRow = j + 1 < ihi ? j + 1 : ihi;
        for (int i = ilo; i <= lastRow; ++i) {
            accumulate(A[at(i, j)].re);
            accumulate(A[at(i, j)].im);
        }
    }
    return scale * std::sqrt(sum);
}

void triangularEigenvectors(const Complex* S, Complex* V) {
    // Column sums of |re| + |im| strictly above the diagonal, and the
    // largest column sum including the diagonal.
    double aboveDiagonal[kOrder + 1] = {0.0, 0.0, 0.0, 0.0};
    double anorm = complexAbs1(S[at(1, 1)]);
    for (int j = 2; j <= kOrder; ++j) {
        for (int i = 1; i < j; ++i) {
            aboveDiagonal[j] += complexAbs1(S[at(i, j)]);
        }
        const double column = aboveDiagonal[j] + complexAbs1(S[at(j, j)]);
        if (column > anorm) {
            anorm = column;
        }
    }
    const double ascale = 1.0 / (anorm > kSafeMinimum ? anorm : kSafeMinimum);

    // Runs from the last column down because column je of V is overwritten with its eigenvector,
    // while the columns before it are still needed as Schur vectors.
    for (int je = kOrder; je >= 1; --je) {
        const Complex diagonal = S[at(je, je)];
        const double scaledDiagonal = ascale * complexAbs1(diagonal);
        const double temp = 1.0 / (scaledDiagonal > 1.0 ? scaledDiagonal : 1.0);
        // The solve works on acoeff·S − salpha·I. Both coefficients carry the same scale, so the
        // entry at (je, je) cancels and x[je] can be set to 1.
        Complex salpha = complexScale(diagonal, temp * ascale);
        double acoeff = temp * ascale;

        // Scale up coefficients so tiny that the solve would lose them.
        const bool scaleA = temp >= kSafeMinimum && std::fabs(acoeff) < kBackSubstitutionSmall;
        const double salphaAbs = complexAbs1(salpha);
        const bool scaleB = salphaAbs >= kSafeMinimum && salphaAbs < kBackSubstitutionSmall;
        double factor = 1.0;
        if (scaleA) {
            factor = (kBackSubstitutionSmall / temp) * (anorm < kBackSubstitutionBig ? anorm : kBackSubstitutionBig);
        }
        if (scaleB) {
            const double needed = kBackSubstitutionSmall / salphaAbs;
            if (needed > factor) {
                factor = needed;
            }
        }
        if (scaleA || scaleB) {
            double largest = 1.0;
            if (std::fabs(acoeff) > largest) {
                largest = std::fabs(acoeff);
            }
            if (salphaAbs > largest) {
                largest = salphaAbs;
            }
            // Limits the common factor so that neither enlarged coefficient can exceed
            // 1/kSafeMinimum. Both grow by the same factor, so their ratio is still the
            // eigenvalue.
            const double cap = 1.0 / (kSafeMinimum * largest);
            if (cap < factor) {
                factor = cap;
            }
            acoeff = scaleA ? ascale * (factor * temp) : acoeff * factor;
            salpha = complexScale(salpha, factor);
        }

        Complex x[kOrder + 1] = {kZero, kZero, kZero, kZero};
        x[je] = kOne;
        for (int k = 1; k < je; ++k) {
            x[k] = complexScale(S[at(k, je)], acoeff);
        }
        // Smallest pivot the solve accepts. Equal diagonal entries make d zero; putting dmin in
        // its place gives a large but finite x[j], and the vector comes out almost parallel to an
        // earlier one.
        double dmin = kEpsilon * std::fabs(acoeff) * anorm;
        const double salphaBound = kEpsilon * complexAbs1(salpha);
        if (salphaBound > dmin) {
            dmin = salphaBound;
        }
        if (kSafeMinimum > dmin) {
            dmin = kSafeMinimum;
        }

        // Back-substitution: x[j] is solved and its multiple of column j is added to the rows
        // above. Leaving out the common scale, S(1,1) = 1, S(1,2) = 1 and S(2,2) = 3 give d = −2
        // and x[1] = 0.5, and (0.5, 1) is indeed an eigenvector for 3.
        for (int j = je - 1; j >= 1; --j) {
            Complex d = complexSubtract(complexScale(S[at(j, j)], acoeff), salpha);
            if (complexAbs1(d) <= dmin) {
                d = Complex{dmin, 0.0};
            }
            const double dAbs = complexAbs1(d);
            if (dAbs < 1.0) {
                const double xAbs = complexAbs1(x[j]);
                // The quotient would pass the overflow guard, so the whole vector is shrunk first;
                // an eigenvector may be scaled freely, but only all entries together.
                if (xAbs >= kBackSubstitutionBigNumber * dAbs) {
                    const double shrink = 1.0 / xAbs;
                    for (int k = 1; k <= je; ++k) {
                        x[k] = complexScale(x[k], shrink);
                    }
                }
            }
            x[j] = complexDivide(Complex{-x[j].re, -x[j].im}, d);
            if (j > 1) {
                const double xAbs = complexAbs1(x[j]);
                if (xAbs > 1.0) {
                    const double shrink = 1.0 / xAbs;
                    // The same guard for the update below, with aboveDiagonal[j] as the bound on
                    // the entries of column j.
                    if (acoeff * aboveDiagonal[j] >= kBackSubstitutionBigNumber * shrink) {
                        for (int k = 1; k <= je; ++k) {
                            x[k] = complexScale(x[k], shrink);
                        }
                    }
                }
                const Complex ca = complexScale(x[j], acoeff);
                for (int k = 1; k < j; ++k) {
                    x[k] = complexAdd(x[k], complexMultiply(ca, S[at(k, j)]));
                }
            }
        }

        // Back-transform with columns 1..je of V (not yet replaced).
        Complex y[kOrder] = {kZero, kZero, kZero};
        for (int k = 1; k <= je; ++k) {
            for (int i = 1; i <= kOrder; ++i) {
                y[i - 1] = complexAdd(y[i - 1], complexMultiply(V[at(i, k)], x[k]));
            }
        }
        double largest = kNotANumber;
        for (const Complex& value : y) {
            const double a = complexAbs1(value);
            if (isNotANumber(largest) || a > largest) {
                largest = a;
            }
        }
        for (int i = 1; i <= kOrder; ++i) {
            Complex value = y[i - 1];
            // Scales the largest |re| + |im| to 1. A vector too small to divide by becomes zero,
            // and one whose entries are all NaN is stored as it is.
            if (largest > kSafeMinimum) {
                value = complexScale(value, 1.0 / largest);
            } else if (!isNotANumber(largest)) {
                value = kZero;
            }
            V[at(i, je)] = value;
        }
    }
}

void computeEigen3x3(const Complex* A, double* info, Complex* alpha, Complex* beta, Complex* V) {
    const double anrm = maxModulus(A);
    // Non-finite input ends here with NaN results but info 0, so info alone does not tell a caller
    // that the values are usable.
    if (isInfinite(anrm) || isNotANumber(anrm)) {
        for (int k = 0; k < kOrder; ++k) {
            alpha[k] = kComplexNaN;
            beta[k] = kComplexNaN;
        }
        for (int k = 0; k < kOrder * kOrder; ++k) {
            V[k] = kComplexNaN;
        }
        *info = 0.0;
        return;
    }

    Complex work[kOrder * kOrder];
    for (int k = 0; k < kOrder * kOrder; ++k) {
        work[k] = A[k];
    }
    bool scaled = false;
    double bound = anrm;
    // A zero matrix is left unscaled, because rescaleSafely would divide by anrm.
    if (anrm > 0.0 && anrm < kScaleLowerBound) {
        scaled = true;
        bound = kScaleLowerBound;
    } else if (anrm > kScaleUpperBound) {
        scaled = true;
        bound = kScaleUpperBound;
    }
    if (scaled) {
        rescaleSafely(work, kOrder * kOrder, anrm, bound);
    }

    int ilo;
    int ihi;
    int perm[kOrder + 1];
    balanceByPermutation(work, &ilo, &ihi, perm);

    for (int k = 0; k < kOrder * kOrder; ++k) {
        V[k] = kZero;
    }
    for (int k = 1; k <= kOrder; ++k) {
        V[at(k, k)] = kOne;
    }
    // True only for ilo = 1 and ihi = 3, which is why the indices 2 and 3 can be fixed. Smaller
    // blocks are Hessenberg already.
    if (ihi >= ilo + 2) {
        double cs;
        Complex sn;
        Complex r;
        complexRotation(work[at(2, 1)], work[at(3, 1)], &cs, &sn, &r);
        work[at(2, 1)] = r;
        work[at(3, 1)] = kZero;
        rotateRows(work, 2, 3, 2, cs, sn);
        const Complex snPrime{-sn.re, -sn.im};
        rotateColumns(work, 3, 2, kOrder, cs, snPrime);
        rotateColumns(V, 3, 2, kOrder, cs, snPrime);
    }

    const int status = iterateToSchurForm(work, ilo, ihi, alpha, beta, V);
    *info = static_cast<double>(status);
    if (status == 0) {
        triangularEigenvectors(work, V);
        // Exchanges are undone in the reverse of the order in which balancing made them: first
        // those at the top, from ilo − 1 down, then those at the bottom, from ihi + 1 up. They act
        // on rows of V, since the vectors' components were permuted.
        for (int i = ilo - 1; i >= 1; --i) {
            const int k = perm[i];
            if (k != i) {
                for (int j = 1; j <= kOrder; ++j) {
                    std::swap(V[at(i, j)], V[at(k, j)]);
                }
            }
        }
        for (int i = ihi + 1; i <= kOrder; ++i) {
            const int k = perm[i];
            if (k != i) {
                for (int j = 1; j <= kOrder; ++j) {
                    std::swap(V[at(i, j)], V[at(k, j)]);
                }
            }
        }
        for (int j = 1; j <= kOrder; ++j) {
            const double largest = columnLargestAbs1(V, j);
            // False for a zero column and for a NaN one, so neither is divided.
            if (largest >= kScaleLowerBound) {
                const double shrink = 1.0 / largest;
                for (int i = 1; i <= kOrder; ++i) {
                    V[at(i, j)] = complexScale(V[at(i, j)], shrink);
                }
            }
        }
    }
    // Eigenvalues scale with the matrix and eigenvectors do not, so only alpha is scaled back.
    // This also runs after a failed iteration, for the eigenvalues that were found.
    if (scaled) {
        rescaleSafely(alpha, kOrder, bound, anrm);
    }
}

}  // namespace thulcara
