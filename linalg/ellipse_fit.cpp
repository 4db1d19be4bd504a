#include "linalg/ellipse_fit.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "linalg/eigen3x3.h"
#include "linalg/ellipse_fit_support.h"
#include "linalg/vector_slices.h"
#include "runtime/complex_number.h"
#include "runtime/dynamic_array.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr int kRows = 6;

// Element (r, c) (0-based) of a column-major 3×3 array.
constexpr int at(int r, int c) { return r + 3 * c; }

// Euclidean length of a complex 3-vector over its six parts in the order
// re1, im1, re2, im2, re3, im3, with a running scale.
double complexColumnNorm(const Complex* v) {
    const double parts[6] = {v[0].re, v[0].im, v[1].re, v[1].im, v[2].re, v[2].im};
    return sliceNorm(6, parts, 0);
}

Complex divideByReal(Complex z, double d) {
    if (z.im == 0.0) {
        return Complex{z.re / d, 0.0};
    }
    if (z.re == 0.0) {
        return Complex{0.0, z.im / d};
    }
    return Complex{z.re / d, z.im / d};
}

// Resizes the output to 6 × columns and copies the candidates in. When the
// storage cannot be had the output becomes 6 × 0, so no caller reads past it.
void writeCoefficients(emxArray_real_T* coefficients, const double* candidates, int columns) {
    const std::int64_t before = elementCount(coefficients);
    const std::int32_t oldCount =
        before < 0 || before > kMaxArrayElements ? 0 : static_cast<std::int32_t>(before);
    coefficients->extents[0] = kRows;
    coefficients->extents[1] = columns;
    for (std::int32_t d = 2; d < coefficients->dimensionCount; ++d) {
        coefficients->extents[d] = 1;
    }
    if (!ensureArrayCapacity(coefficients, oldCount)) {
        coefficients->extents[0] = kRows;
        coefficients->extents[1] = 0;
        return;
    }
    for (int k = 0; k < kRows * columns; ++k) {
        coefficients->elements[k] = candidates[k];
    }
}

std::int64_t pointCount(const emxArray_real_T* array) {
    if (array == nullptr) {
        return 0;
    }
    const std::int64_t count = elementCount(array);
    return count < 0 ? 0 : count;
}

}  // namespace

bool squareElements(const emxArray_real_T* in, emxArray_real_T* out) {
    const std::int64_t count = elementCount(in);
    if (count < 0 || count > kMaxArrayElements) {
        out->extents[0] = 0;
        return false;
    }
    if (!resizeVector(out, static_cast<std::int32_t>(count))) {
        return false;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        out->elements[i] = safePower(in->elements[i], 2.0);
    }
    return true;
}

void invert3x3(const double* X, double* Y) {
    double b[9];
    for (int k = 0; k < 9; ++k) {
        b[k] = X[k];
    }
    // origin[k]: the row of X now at position k; its solution goes to
    // column origin[k] of the inverse.
    int origin[3] = {0, 1, 2};
    const auto swapRows = [&](int p, int q) {
        for (int c = 0; c < 3; ++c) {
            std::swap(b[at(p, c)], b[at(q, c)]);
        }
        std::swap(origin[p], origin[q]);
    };
    const double a11 = std::fabs(b[at(0, 0)]);
    const double a21 = std::fabs(b[at(1, 0)]);
    const double a31 = std::fabs(b[at(2, 0)]);
    if (a21 > a11 && a21 > a31) {
        swapRows(0, 1);
    } else if (a31 > a11) {
        swapRows(0, 2);
    }
    // Multipliers of the first column overwrite the eliminated entries.
    b[at(1, 0)] /= b[at(0, 0)];
    b[at(2, 0)] /= b[at(0, 0)];
    b[at(1, 1)] -= b[at(1, 0)] * b[at(0, 1)];
    b[at(2, 1)] -= b[at(2, 0)] * b[at(0, 1)];
    b[at(1, 2)] -= b[at(1, 0)] * b[at(0, 2)];
    b[at(2, 2)] -= b[at(2, 0)] * b[at(0, 2)];
    if (std::fabs(b[at(2, 1)]) > std::fabs(b[at(1, 1)])) {
        swapRows(1, 2);
    }
    b[at(2, 1)] /= b[at(1, 1)];
    b[at(2, 2)] -= b[at(2, 1)] * b[at(1, 2)];

    const double l21 = b[at(1, 0)];
    const double l31 = b[at(2, 0)];
    const double l32 = b[at(2, 1)];
    const double u11 = b[at(0, 0)];
    const double u12 = b[at(0, 1)];
    const double u13 = b[at(0, 2)];
    const double u22 = b[at(1, 1)];
    const double u23 = b[at(1, 2)];
    const double u33 = b[at(2, 2)];
    double z[3][3];
    // L·U·z = e1, e2, e3 by forward and back substitution.
    z[0][2] = (l32 * l21 - l31) / u33;
    z[0][1] = -(l21 + u23 * z[0][2]) / u22;
    z[0][0] = ((1.0 - u12 * z[0][1]) - u13 * z[0][2]) / u11;
    z[1][2] = -l32 / u33;
    z[1][1] = (1.0 - u23 * z[1][2]) / u22;
    z[1][0] = -(u12 * z[1][1] + u13 * z[1][2]) / u11;
    z[2][2] = 1.0 / u33;
    z[2][1] = -u23 * z[2][2] / u22;
    z[2][0] = -(u12 * z[2][1] + u13 * z[2][2]) / u11;
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 3; ++r) {
            Y[at(r, origin[k])] = z[k][r];
        }
    }
}

void fitEllipse(const emxArray_real_T* x, const emxArray_real_T* y, emxArray_real_T* coefficients) {
    // A record with fewer than two extents cannot describe a 6 × k result.
    if (coefficients == nullptr || coefficients->dimensionCount < 2) {
        return;
    }
    // Points are read only where both coordinates exist.
    std::int64_t count = pointCount(x);
    const std::int64_t countY = pointCount(y);
    if (countY < count) {
        count = countY;
    }
    // Beyond the limit of an N × 3 design matrix (which this fit once held)
    // the fit gives up before it reads a coordinate, as it always has.
    if (3 * count > kMaxArrayElements) {
        writeCoefficients(coefficients, nullptr, 0);
        return;
    }
    const auto n = static_cast<std::int32_t>(count);

    // Scatter blocks of the design matrices D1 = [x², x·y, y²] and
    // D2 = [x, y, 1], each entry summed from 0 in ascending point order. The
    // rows of D1 and D2 are formed point by point, so no N × 3 design matrix
    // is held.
    double s1[9];
    double s2[9];
    double s3[9];
    for (int k = 0; k < 9; ++k) {
        s1[k] = 0.0;
        s2[k] = 0.0;
        s3[k] = 0.0;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        const double xi = x->elements[i];
        const double yi = y->elements[i];
        const double q1[3] = {safePower(xi, 2.0), xi * yi, safePower(yi, 2.0)};
        const double l2[3] = {xi, yi, 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                s1[at(r, c)] += q1[r] * q1[c];
                s2[at(r, c)] += q1[r] * l2[c];
                s3[at(r, c)] += l2[r] * l2[c];
            }
        }
    }

    // T = −S3⁻¹·S2ᵀ maps (A, B, C) to (D, E, F).
    double negatedInverse[9];
    invert3x3(s3, negatedInverse);
    for (double& value : negatedInverse) {
        value = -value;
    }
    double t[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += negatedInverse[at(r, k)] * s2[at(c, k)];
            }
            t[at(r, c)] = sum;
        }
    }

    // Reduced scatter matrix S1 + S2·T, premultiplied by the inverse of the
    // constraint matrix [[0, 0, 2], [0, −1, 0], [2, 0, 0]].
    double reduced[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += s2[at(r, k)] * t[at(k, c)];
            }
            reduced[at(r, c)] = s1[at(r, c)] + sum;
        }
    }
    Complex m[9];
    for (int c = 0; c < 3; ++c) {
        m[at(0, c)] = Complex{0.5 * reduced[at(2, c)], 0.0};
        m[at(1, c)] = Complex{-reduced[at(1, c)], 0.0};
        m[at(2, c)] = Complex{0.5 * reduced[at(0, c)], 0.0};
    }

    double info;
    Complex alpha[3];
    Complex beta[3];
    Complex v[9];
    computeEigen3x3(m, &info, alpha, beta, v);

    double candidates[kRows * 3];
    int selected = 0;
    for (int j = 0; j < 3; ++j) {
        Complex* vj = v + 3 * j;
        const double norm = complexColumnNorm(vj);
        for (int k = 0; k < 3; ++k) {
            vj[k] = divideByReal(vj[k], norm);
        }
        // Real part of 4·v1·v3 − v2²: positive only for an ellipse.
        const double q = 4.0 * vj[0].re * vj[2].re - 4.0 * vj[0].im * vj[2].im -
                         (vj[1].re * vj[1].re - vj[1].im * vj[1].im);
        if (!(q > 0.0)) {
            continue;
        }
        double* out = candidates + kRows * selected;
        for (int k = 0; k < 3; ++k) {
            out[k] = vj[k].re;
        }
        for (int r = 0; r < 3; ++r) {
            out[3 + r] = t[at(r, 0)] * vj[0].re + t[at(r, 1)] * vj[1].re + t[at(r, 2)] * vj[2].re;
        }
        ++selected;
    }
    writeCoefficients(coefficients, candidates, selected);
}

}  // namespace thulcara
