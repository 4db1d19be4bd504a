// Matrix generators and residual measures shared by the linear algebra tests.
#pragma once

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "runtime/complex_number.h"

namespace thulcara::linalg_test {

using Matrix3 = std::array<double, 9>;  // column-major

// 2^-52, the gap between 1 and the next larger double.
inline constexpr double kUlp = 2.220446049250313e-16;

// Row and column count from 0, so entry(a, 2, 1) is a[5]. Nothing checks the range. The overload
// below serves const matrices.
inline double& entry(Matrix3& a, int r, int c) { return a[r + 3 * c]; }
inline double entry(const Matrix3& a, int r, int c) { return a[r + 3 * c]; }

// The product is built in a separate matrix, so a and b may be the same object.
inline Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += entry(a, i, k) * entry(b, k, j);
            }
            entry(c, i, j) = sum;
        }
    }
    return c;
}

inline Matrix3 transpose(const Matrix3& a) {
    Matrix3 t{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            entry(t, i, j) = entry(a, j, i);
        }
    }
    return t;
}

inline Matrix3 identity() { return Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}; }

inline Matrix3 diagonal(double a, double b, double c) { return Matrix3{a, 0, 0, 0, b, 0, 0, 0, c}; }

// Maximum column sum of |entries|.
inline double oneNorm(const Matrix3& a) {
    double best = 0.0;
    for (int j = 0; j < 3; ++j) {
        const double sum = std::fabs(entry(a, 0, j)) + std::fabs(entry(a, 1, j)) + std::fabs(entry(a, 2, j));
        // A NaN sum compares false and leaves best as it was, so the result does not show that a
        // column held a NaN.
        best = sum > best ? sum : best;
    }
    return best;
}

inline Matrix3 randomUniform(std::mt19937_64& rng, double zeroProbability = 0.0) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    Matrix3 a{};
    for (double& x : a) {
        // The coin is tossed for every entry, but a value is drawn only when the entry is kept.
        // With the default probability of 0 the coin, which is never below 0, forces no zeros yet
        // still uses up generator output.
        x = coin(rng) < zeroProbability ? 0.0 : value(rng);
    }
    return a;
}

// Random orthogonal matrix: modified Gram–Schmidt, done twice for full
// working precision, on a random matrix.
inline Matrix3 randomOrthogonal(std::mt19937_64& rng) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    Matrix3 q{};
    for (double& x : q) {
        x = gauss(rng);
    }
    for (int j = 0; j < 3; ++j) {
        // Subtracting projections can cancel most of a column and leave rounding errors along the
        // earlier ones; the second pass removes these. Column 0 has no earlier columns and is only
        // normalised.
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < j; ++k) {
                double dot = 0.0;
                for (int i = 0; i < 3; ++i) {
                    // Uses column j as already reduced by the earlier k, which is what makes this
                    // the modified form. Columns before j must already have unit length, since the
                    // projection is not divided by their norm.
                    dot += entry(q, i, k) * entry(q, i, j);
                }
                for (int i = 0; i < 3; ++i) {
                    entry(q, i, j) -= dot * entry(q, i, k);
                }
            }
            const double norm = std::sqrt(entry(q, 0, j) * entry(q, 0, j) + entry(q, 1, j) * entry(q, 1, j) +
                                          entry(q, 2, j) * entry(q, 2, j));
            for (int i = 0; i < 3; ++i) {
                entry(q, i, j) /= norm;
            }
        }
    }
    return q;
}

// Q1·diag(1, sqrt(ulp), ulp)·Q2ᵀ: singular values graded from 1 down to ulp.
inline Matrix3 randomGraded(std::mt19937_64& rng) {
    // Drawn in separate statements because the order in which function arguments are evaluated is
    // unspecified; inside the call, the two matrices could swap from one compiler to another.
    const Matrix3 q1 = randomOrthogonal(rng);
    const Matrix3 q2 = randomOrthogonal(rng);
    return multiply(multiply(q1, diagonal(1.0, std::sqrt(kUlp), kUlp)), transpose(q2));
}

inline Matrix3 scaled(Matrix3 a, double factor) {
    for (double& x : a) {
        x *= factor;
    }
    return a;
}

// A matrix family for the residual-ratio tests.
struct Family {
    std::string name;
    int count;
    // A plain function pointer, so only lambdas without captures fit. A default argument is not
    // part of a function's type, which is why randomUniform has to be wrapped in a lambda.
    Matrix3 (*make)(std::mt19937_64&);
    // Entries so small that absolute thresholds near 1e-292 come into play.
    bool nearUnderflow = false;
};

inline std::vector<Family> matrixFamilies() {
    // The random families draw from the generator they are handed, so the matrices depend on its
    // state and on the order of the calls. Only the 1e-280 and 1e-300 families set nearUnderflow;
    // 1e-150 does not.
    return {
        {"zero", 1, [](std::mt19937_64&) { return Matrix3{}; }},
        {"identity", 1, [](std::mt19937_64&) { return identity(); }},
        {"graded_1_to_ulp", 2000, randomGraded},
        {"random_uniform", 4000, [](std::mt19937_64& rng) { return randomUniform(rng); }},
        {"random_with_zeros", 4000, [](std::mt19937_64& rng) { return randomUniform(rng, 0.35); }},
        {"scaled_1e-150", 2000, [](std::mt19937_64& rng) { return scaled(randomUniform(rng), 1e-150); }},
        {"scaled_1e+150", 2000, [](std::mt19937_64& rng) { return scaled(randomUniform(rng), 1e+150); }},
        {"near_underflow_1e-280", 2000, [](std::mt19937_64& rng) { return scaled(randomUniform(rng), 1e-280); },
         true},
        {"near_underflow_1e-300", 2000, [](std::mt19937_64& rng) { return scaled(randomUniform(rng), 1e-300); },
         true},
        {"near_overflow_1e+300", 2000, [](std::mt19937_64& rng) { return scaled(randomUniform(rng), 1e+300); }},
        {"rows_graded_1e-150_to_1e+150", 2000,
         [](std::mt19937_64& rng) { return multiply(diagonal(1e-150, 1.0, 1e+150), randomUniform(rng)); }},
    };
}

// Power of two that brings a positive norm near 1, so residuals of badly
// scaled matrices can be formed without overflow or underflow (the
// scaling is exact).
inline double normalisingPowerOfTwo(double norm) {
    // A norm of 6 has exponent 2, giving 2^-2 = 0.25 and a scaled norm of 1.5; finite positive
    // norms land in [1, 2). Zero and NaN fail the comparison and give 1, so ilogb never sees them.
    return norm > 0.0 ? std::ldexp(1.0, -std::ilogb(norm)) : 1.0;
}

inline Complex cmul(Complex a, Complex b) { return Complex{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// hypot avoids overflow and underflow in the squares, so parts near 1e+200 still give a finite
// modulus.
inline double cabs(Complex z) { return std::hypot(z.re, z.im); }

}  // namespace thulcara::linalg_test
