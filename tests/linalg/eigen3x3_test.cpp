/*
 * Checks the 3×3 eigenvalue solver and the kernels beneath it. Most tests solve a matrix and
 * measure how far each returned pair is from satisfying A·v = α·v, scaled so that one bound serves
 * matrices of very different size. Known examples also pin exact values, order, vector scaling and
 * the NaN result for non-finite input. The kernel tests call the modulus, Hessenberg norm and
 * triangular eigenvector routines directly. Matrices are column-major throughout, so eigenvector j
 * starts at element 3·j.
 */
#include "linalg/eigen3x3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <ostream>

#include "linalg_test_support.h"

namespace thulcara {
namespace {

using linalg_test::entry;
using linalg_test::kUlp;
using linalg_test::Matrix3;

// Collects the solver's outputs. info starts at -1, so a solver that never wrote it would fail the
// checks for 0.
struct Eigen {
    double info = -1.0;
    std::array<Complex, 3> alpha{};
    std::array<Complex, 3> beta{};
    std::array<Complex, 9> v{};
};

// The element order is kept, so a column-major real matrix stays column-major.
std::array<Complex, 9> toComplex(const Matrix3& a) {
    std::array<Complex, 9> c{};
    for (int k = 0; k < 9; ++k) {
        c[k] = Complex{a[k], 0.0};
    }
    return c;
}

Eigen solve(const Matrix3& a) {
    Eigen out;
    const std::array<Complex, 9> c = toComplex(a);
    computeEigen3x3(c.data(), &out.info, out.alpha.data(), out.beta.data(), out.v.data());
    return out;
}

// The solver scales eigenvectors by this measure, not by the modulus: 3 + 4i counts as 7, not 5.
double abs1(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }

// ‖(A − α)·v‖₁ / (ulp·max(‖A‖₁, |α|)·‖v‖₁), with A and α brought near 1
// by an exact power of two first (the ratio does not change).
double eigenpairRatio(const Matrix3& a, Complex alpha, const Complex* v) {
    const double norm = linalg_test::oneNorm(a);
    const double k = linalg_test::normalisingPowerOfTwo(norm);
    const Complex scaledAlpha{alpha.re * k, alpha.im * k};
    double residual = 0.0;
    double vNorm = 0.0;
    for (int i = 0; i < 3; ++i) {
        Complex sum{0.0, 0.0};
        // A is real, so the real and imaginary parts of A·v can be summed separately without a
        // complex product.
        for (int j = 0; j < 3; ++j) {
            sum.re += entry(a, i, j) * k * v[j].re;
            sum.im += entry(a, i, j) * k * v[j].im;
        }
        const Complex av = linalg_test::cmul(scaledAlpha, v[i]);
        residual += linalg_test::cabs(Complex{sum.re - av.re, sum.im - av.im});
        vNorm += linalg_test::cabs(v[i]);
    }
    const double scale = std::max(norm * k, linalg_test::cabs(scaledAlpha));
    // A zero matrix with a zero eigenvalue would divide by zero below. An exact pair scores 0;
    // anything else scores about 4.5e15, far over the bound.
    if (scale == 0.0) {
        return residual == 0.0 ? 0.0 : 1.0 / kUlp;
    }
    // A ratio of 1 means a residual of one ulp relative to the matrix and vector size. A zero
    // vector gives 0/0, and the resulting NaN fails an EXPECT_LE against the bound.
    return residual / (kUlp * scale * vNorm);
}

// Counted in ulps, so 20 allows a relative residual of about 4.4e-15.
constexpr double kEigenpairRatioBound = 20.0;

TEST(Eigen3x3ResidualRatios, StayWithinBoundOverMatrixFamilies) {
    // One seeded generator runs through the families in turn, so changing a family's count or
    // position can change the matrices drawn for those after it.
    std::mt19937_64 rng(4242);
    std::ostringstream report;
    for (const linalg_test::Family& family : linalg_test::matrixFamilies()) {
        double worst = 0.0;
        for (int n = 0; n < family.count; ++n) {
            const Matrix3 a = family.make(rng);
            const Eigen e = solve(a);
            ASSERT_EQ(e.info, 0.0) << family.name << " #" << n;
            for (int j = 0; j < 3; ++j) {
                // With beta exactly 1, the eigenvalue alpha/beta is alpha itself, which is why the
                // ratio below can use alpha alone.
                ASSERT_EQ(e.beta[j].re, 1.0);
                ASSERT_EQ(e.beta[j].im, 0.0);
                const Complex* v = e.v.data() + 3 * j;
                // Each column is scaled to a largest |re| + |im| of 1 (the
                // zero matrix included: its eigenvectors are unit vectors).
                const double largest = std::max({abs1(v[0]), abs1(v[1]), abs1(v[2])});
                ASSERT_NEAR(largest, 1.0, 4 * kUlp) << family.name << " #" << n << " column " << j;
                worst = std::max(worst, eigenpairRatio(a, e.alpha[j], v));
            }
        }
        report << family.name << ": eigenpair residual " << worst << "\n";
        RecordProperty(family.name + "_eigenpair", std::to_string(worst));
        // The check comes after the whole family has run, so a failure reports its worst ratio and
        // the remaining families are still measured.
        EXPECT_LE(worst, kEigenpairRatioBound) << family.name;
    }
    std::cout << "worst eigenpair ratios per family\n" << report.str();
}

// Matrices on which plain QR-type iterations stall or which are defective:
// the iteration still converges and each returned pair is accurate.
struct HardCase {
    const char* name;
    Matrix3 a;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const HardCase& c, std::ostream* os) { *os << c.name; }

class Eigen3x3HardCases : public ::testing::TestWithParam<HardCase> {};

// Only the residual is checked, not the eigenvalues. At a triple root a perturbation of one ulp
// can move an eigenvalue by about its cube root, 6e-6, while the pair still solves the equation
// accurately.
TEST_P(Eigen3x3HardCases, ConvergeWithAccuratePairs) {
    const HardCase& c = GetParam();
    const Eigen e = solve(c.a);
    ASSERT_EQ(e.info, 0.0);
    for (int j = 0; j < 3; ++j) {
        EXPECT_LE(eigenpairRatio(c.a, e.alpha[j], e.v.data() + 3 * j), kEigenpairRatioBound) << j;
    }
}

// The eigenvalues of cyclic_permutation are the three cube roots of unity. They share modulus 1,
// so QR steps without a shift make no progress. The last column of companion_triple_root encodes
// λ³ = 3λ² - 3λ + 1, that is (λ - 1)³ = 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Eigen3x3HardCases,
    ::testing::Values(
        // Columns: each matrix column-major.
        HardCase{"cyclic_permutation", {0, 1, 0, 0, 0, 1, 1, 0, 0}},
        HardCase{"rotation_about_z", {0, 1, 0, -1, 0, 0, 0, 0, 1}},
        HardCase{"jordan_block", {2, 0, 0, 1, 2, 0, 0, 1, 2}},
        HardCase{"dense_defective", {1, 1, 1, -1, 1, 0, 1, 0, 2}},
        HardCase{"companion_triple_root", {0, 1, 0, 0, 0, 1, 1, -3, 3}},
        HardCase{"nilpotent_lower", {0, 1, 0, 0, 0, 1, 0, 0, 0}},
        HardCase{"tiny_and_huge_entries", {1e-200, 1.0, 0.0, 1e200, 1.0, 1.0, 0.0, 1.0, 1e-100}}),
    [](const ::testing::TestParamInfo<HardCase>& row) { return std::string(row.param.name); });

TEST(Eigen3x3Cases, SymmetricExampleGivesOrderedValuesAndRealVectors) {
    // For the eigenvalue 3 the vector (1, 1, -1) can be checked by hand: the rows give 2 + 1 = 3,
    // 1 + 3 - 1 = 3 and 1 - 4 = -3.
    const Matrix3 a{2, 1, 0, 1, 3, 1, 0, 1, 4};
    const Eigen e = solve(a);
    ASSERT_EQ(e.info, 0.0);
    const double root3 = std::sqrt(3.0);
    const std::array<double, 3> values{3.0 - root3, 3.0, 3.0 + root3};
    const std::array<std::array<double, 3>, 3> vectors{
        {{1.0, 1.0 - root3, 2.0 - root3}, {1.0, 1.0, -1.0}, {2.0 - root3, root3 - 1.0, 1.0}}};
    // A well-conditioned symmetric problem: values and vectors to a few ulp
    // of the matrix norm.
    const double tolerance = 16 * kUlp;
    // Comparing index by index fixes the ascending order for this matrix, and comparing components
    // fixes the sign of each vector as well as its scale.
    for (int j = 0; j < 3; ++j) {
        // The factor 6 stands just above the matrix 1-norm of 5, the sum of the middle column.
        EXPECT_NEAR(e.alpha[j].re, values[j], tolerance * 6.0) << j;
        EXPECT_NEAR(e.alpha[j].im, 0.0, tolerance * 6.0) << j;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(e.v[i + 3 * j].re, vectors[j][i], tolerance) << j << "," << i;
            EXPECT_NEAR(e.v[i + 3 * j].im, 0.0, tolerance) << j << "," << i;
        }
    }
}

TEST(Eigen3x3Cases, DiagonalMatrixIsSettledByBalancingAlone) {
    // The entries are deliberately unsorted, so a solver that reordered the eigenvalues would
    // fail. Equality is exact because a diagonal matrix needs no rounding.
    const Matrix3 a = linalg_test::diagonal(3.0, -1.0, 2.0);
    const Eigen e = solve(a);
    EXPECT_EQ(e.info, 0.0);
    const double expected[3] = {3.0, -1.0, 2.0};
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(e.alpha[j].re, expected[j]);
        EXPECT_EQ(e.alpha[j].im, 0.0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(e.v[i + 3 * j].re, i == j ? 1.0 : 0.0);
            EXPECT_EQ(e.v[i + 3 * j].im, 0.0);
        }
    }
}

TEST(Eigen3x3Cases, TriangularMatrixKeepsItsDiagonalOrder) {
    // Upper triangular (column-major): isolated by row permutations, so the
    // eigenvalues are the diagonal entries exactly, in their order.
    const Matrix3 a{1.5, 0, 0, 2.0, -4.0, 0, -3.0, 0.5, 7.0};
    const Eigen e = solve(a);
    ASSERT_EQ(e.info, 0.0);
    EXPECT_EQ(e.alpha[0].re, 1.5);
    EXPECT_EQ(e.alpha[1].re, -4.0);
    EXPECT_EQ(e.alpha[2].re, 7.0);
    for (int j = 0; j < 3; ++j) {
        // The vectors are not unit vectors here, so they are judged by residual while the
        // eigenvalues above must match exactly.
        EXPECT_LE(eigenpairRatio(a, e.alpha[j], e.v.data() + 3 * j), kEigenpairRatioBound);
    }
}

TEST(Eigen3x3Cases, NonFiniteEntryMakesEveryOutputNan) {
    const double values[3] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    // Each bad value is tried at each of the nine positions, 27 solves in all, so a scan that
    // skipped an entry would show up.
    for (const double bad : values) {
        for (int k = 0; k < 9; ++k) {
            std::array<Complex, 9> a{};
            for (int i = 0; i < 9; ++i) {
                // The other entries run from 0.25 to 2.25, leaving the planted value as the only
                // non-finite one.
                a[i] = Complex{0.25 * (i + 1), 0.0};
            }
            a[k].re = bad;
            Eigen e;
            computeEigen3x3(a.data(), &e.info, e.alpha.data(), e.beta.data(), e.v.data());
            // info stays 0 for non-finite input, so a caller cannot detect this case from info and
            // has to look at the outputs.
            EXPECT_EQ(e.info, 0.0);
            // The imaginary part must be +0 by its bits; -0 or a second NaN is rejected.
            const auto isNanPlusZero = [](Complex z) {
                return std::isnan(z.re) && std::bit_cast<std::uint64_t>(z.im) == 0;
            };
            for (int j = 0; j < 3; ++j) {
                EXPECT_TRUE(isNanPlusZero(e.alpha[j])) << bad << " at " << k;
                // beta is NaN here too, unlike its fixed value of 1 for finite input.
                EXPECT_TRUE(isNanPlusZero(e.beta[j])) << bad << " at " << k;
            }
            for (const Complex& z : e.v) {
                EXPECT_TRUE(isNanPlusZero(z)) << bad << " at " << k;
            }
        }
    }
}

TEST(Eigen3x3Cases, ComplexInputIsSolvedInComplexArithmetic) {
    // A complex triangular part plus a coupling: residuals stay small.
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int n = 0; n < 500; ++n) {
        std::array<Complex, 9> a{};
        for (Complex& z : a) {
            z = Complex{value(rng), value(rng)};
        }
        Eigen e;
        computeEigen3x3(a.data(), &e.info, e.alpha.data(), e.beta.data(), e.v.data());
        ASSERT_EQ(e.info, 0.0);
        // The 1-norm is the largest column sum of moduli, worked out here because the matrix is
        // complex.
        double norm = 0.0;
        for (int j = 0; j < 3; ++j) {
            double column = 0.0;
            for (int i = 0; i < 3; ++i) {
                column += linalg_test::cabs(a[i + 3 * j]);
            }
            norm = std::max(norm, column);
        }
        for (int j = 0; j < 3; ++j) {
            const Complex* v = e.v.data() + 3 * j;
            double residual = 0.0;
            double vNorm = 0.0;
            for (int i = 0; i < 3; ++i) {
                Complex sum{0.0, 0.0};
                for (int k = 0; k < 3; ++k) {
                    const Complex p = linalg_test::cmul(a[i + 3 * k], v[k]);
                    sum.re += p.re;
                    sum.im += p.im;
                }
                const Complex av = linalg_test::cmul(e.alpha[j], v[i]);
                residual += linalg_test::cabs(Complex{sum.re - av.re, sum.im - av.im});
                vNorm += linalg_test::cabs(v[i]);
            }
            // This is the same ratio as in eigenpairRatio, without the power-of-two scaling: the
            // entries have modulus at most √2, so nothing can overflow.
            EXPECT_LE(residual / (kUlp * std::max(norm, linalg_test::cabs(e.alpha[j])) * vNorm),
                      kEigenpairRatioBound);
        }
    }
}

TEST(Eigen3x3Kernels, MaxModulusStopsAtTheFirstNan) {
    std::array<Complex, 9> a{};
    a[0] = Complex{3.0, 4.0};
    a[4] = Complex{-1.0, 0.0};
    // The modulus of 3 + 4i is 5; a sum of absolute parts would give 7.
    EXPECT_EQ(maxModulus(a.data()), 5.0);
    // The NaN sits in the last entry and only in its imaginary part. A plain "greater than the
    // maximum so far" test is false for NaN and would return 5.
    a[8] = Complex{0.0, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_TRUE(std::isnan(maxModulus(a.data())));
    a[8] = Complex{std::numeric_limits<double>::infinity(), 0.0};
    EXPECT_EQ(maxModulus(a.data()), std::numeric_limits<double>::infinity());
}

TEST(Eigen3x3Kernels, HessenbergNormCoversTheBandOfTheBlock) {
    std::array<Complex, 9> a{};
    for (int k = 0; k < 9; ++k) {
        a[k] = Complex{1.0, 1.0};
    }
    // Entry (3,1) lies below the Hessenberg band and is left out.
    a[2] = Complex{1e6, 0.0};
    // The bounds are one-based and inclusive. Each of the eight entries in the band contributes |1
    // + i|² = 2, so the norm is √16 = 4; including the 1e6 entry would swamp it.
    EXPECT_NEAR(hessenbergNorm(a.data(), 1, 3), std::sqrt(16.0), 4 * kUlp * 4.0);
    // Block 2..3: entries (2,2), (3,2), (2,3), (3,3).
    EXPECT_NEAR(hessenbergNorm(a.data(), 2, 3), std::sqrt(8.0), 4 * kUlp * 3.0);
    // Squares would overflow without the running scale.
    std::array<Complex, 9> big{};
    big[0] = Complex{3e300, 4e300};
    EXPECT_NEAR(hessenbergNorm(big.data(), 1, 3), 5e300, 4 * kUlp * 5e300);
    // A zero block must give 0 rather than the NaN that dividing by a zero scale would produce.
    EXPECT_EQ(hessenbergNorm(std::array<Complex, 9>{}.data(), 1, 3), 0.0);
}

TEST(Eigen3x3Kernels, TriangularEigenvectorsSolveTheSchurForm) {
    // Upper triangular S with distinct and one nearly equal diagonal entries;
    // V = I, so the vectors are those of S itself.
    const std::array<Complex, 9> s{Complex{1.0, 0.5}, {}, {}, Complex{2.0, -1.0}, Complex{-1.0, 0.0}, {},
                                   Complex{0.5, 0.5}, Complex{3.0, 0.0}, Complex{1.0, 0.5 + 1e-12}};
    std::array<Complex, 9> v{};
    // v is read as well as written, so it must hold the basis before the call.
    v[0] = v[4] = v[8] = Complex{1.0, 0.0};
    // The first and last diagonal entries differ by only 1e-12 in the imaginary part.
    // Back-substitution for the last vector divides by that difference, so its components grow
    // large before scaling brings them back to 1.
    triangularEigenvectors(s.data(), v.data());
    for (int j = 0; j < 3; ++j) {
        const Complex lambda = s[j + 3 * j];
        double residual = 0.0;
        for (int i = 0; i < 3; ++i) {
            Complex sum{0.0, 0.0};
            // Entries of S below the diagonal are zero, so the sum can start at the diagonal.
            for (int k = i; k < 3; ++k) {
                const Complex p = linalg_test::cmul(s[i + 3 * k], v[k + 3 * j]);
                sum.re += p.re;
                sum.im += p.im;
            }
            const Complex lv = linalg_test::cmul(lambda, v[i + 3 * j]);
            residual = std::max(residual, linalg_test::cabs(Complex{sum.re - lv.re, sum.im - lv.im}));
        }
        // The residual here is the largest component, and 8 is a fixed allowance above the 1-norm
        // of S, about 4.8 from its last column.
        EXPECT_LE(residual, 20 * kUlp * 8.0) << j;
        EXPECT_NEAR(std::max({abs1(v[3 * j]), abs1(v[3 * j + 1]), abs1(v[3 * j + 2])}), 1.0, 4 * kUlp);
        // Only components up to j are nonzero for an upper triangular S.
        for (int i = j + 1; i < 3; ++i) {
            // These components must be exactly zero, as back-substitution for vector j has no
            // reason to touch rows below j.
            EXPECT_EQ(abs1(v[i + 3 * j]), 0.0);
        }
    }
}

}  // namespace
}  // namespace thulcara
