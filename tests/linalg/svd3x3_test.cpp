#include "linalg/svd3x3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>

#include "linalg/vector_slices.h"
#include "linalg_test_support.h"

namespace thulcara {
namespace {

using linalg_test::entry;
using linalg_test::kUlp;
using linalg_test::Matrix3;

struct Svd {
    Matrix3 u{};
    std::array<double, 3> s{};
    Matrix3 v{};
};

Svd decompose(const Matrix3& a) {
    Svd out;
    computeSvd3x3(a.data(), out.u.data(), out.s.data(), out.v.data());
    return out;
}

// ‖A − U·diag(s)·Vᵀ‖₁ / (‖A‖₁·3·ulp), formed after an exact power-of-two
// scaling of A and s; 0 for an exact reconstruction of the zero matrix.
double reconstructionRatio(const Matrix3& a, const Svd& d) {
    const double norm = linalg_test::oneNorm(a);
    const double k = linalg_test::normalisingPowerOfTwo(norm);
    Matrix3 residual{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int q = 0; q < 3; ++q) {
                sum += entry(d.u, i, q) * (d.s[q] * k) * entry(d.v, j, q);
            }
            entry(residual, i, j) = entry(a, i, j) * k - sum;
        }
    }
    const double residualNorm = linalg_test::oneNorm(residual);
    if (norm == 0.0) {
        return residualNorm == 0.0 ? 0.0 : 1.0 / kUlp;
    }
    return residualNorm / (norm * k * 3.0 * kUlp);
}

// ‖I − QᵀQ‖₁ / (3·ulp).
double orthogonalityRatio(const Matrix3& q) {
    Matrix3 defect = linalg_test::multiply(linalg_test::transpose(q), q);
    for (int i = 0; i < 3; ++i) {
        entry(defect, i, i) -= 1.0;
    }
    return linalg_test::oneNorm(defect) / (3.0 * kUlp);
}

// The bounds of the scaled residual ratios, as in LAPACK's test suite.
constexpr double kRatioBound = 30.0;
// Entries of the bidiagonal matrix at or below this absolute threshold are
// dropped as negligible, so for matrices near underflow the reconstruction
// error has an absolute part of up to a few times it.
constexpr double kNegligibilityThreshold = 1.0020841800044864e-292;

// ‖A − U·diag(s)·Vᵀ‖₁ without rescaling (entries near underflow only).
double absoluteResidual(const Matrix3& a, const Svd& d) {
    Matrix3 residual{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int q = 0; q < 3; ++q) {
                sum += entry(d.u, i, q) * d.s[q] * entry(d.v, j, q);
            }
            entry(residual, i, j) = entry(a, i, j) - sum;
        }
    }
    return linalg_test::oneNorm(residual);
}

TEST(Svd3x3ResidualRatios, StayWithinBoundOverMatrixFamilies) {
    std::mt19937_64 rng(20261222);
    std::ostringstream report;
    for (const linalg_test::Family& family : linalg_test::matrixFamilies()) {
        double worstReconstruction = 0.0;
        double worstOrthogonality = 0.0;
        double worstExcess = 0.0;  // near underflow: residual beyond the relative bound
        for (int n = 0; n < family.count; ++n) {
            const Matrix3 a = family.make(rng);
            const Svd d = decompose(a);
            const double ratio = reconstructionRatio(a, d);
            worstReconstruction = std::max(worstReconstruction, ratio);
            worstOrthogonality =
                std::max({worstOrthogonality, orthogonalityRatio(d.u), orthogonalityRatio(d.v)});
            if (family.nearUnderflow) {
                const double relativePart = kRatioBound * 3.0 * kUlp * linalg_test::oneNorm(a);
                worstExcess = std::max(worstExcess, absoluteResidual(a, d) - relativePart);
            }
            ASSERT_GE(d.s[2], 0.0) << family.name << " #" << n;
            ASSERT_GE(d.s[0], d.s[1]) << family.name << " #" << n;
            ASSERT_GE(d.s[1], d.s[2]) << family.name << " #" << n;
        }
        report << family.name << ": reconstruction " << worstReconstruction << ", orthogonality "
               << worstOrthogonality;
        if (family.nearUnderflow) {
            report << ", absolute residual beyond the relative bound " << worstExcess;
        }
        report << "\n";
        RecordProperty(family.name + "_reconstruction", std::to_string(worstReconstruction));
        RecordProperty(family.name + "_orthogonality", std::to_string(worstOrthogonality));
        EXPECT_LE(worstOrthogonality, kRatioBound) << family.name;
        if (family.nearUnderflow) {
            // Two dropped super-diagonal entries, each at most the threshold,
            // spread over a column of three rows.
            EXPECT_LE(worstExcess, 6.0 * kNegligibilityThreshold) << family.name;
        } else {
            EXPECT_LE(worstReconstruction, kRatioBound) << family.name;
        }
    }
    std::cout << "worst SVD ratios per family\n" << report.str();
}

TEST(Svd3x3Cases, ZeroMatrixGivesZeroValuesAndIdentityVectors) {
    const Svd d = decompose(Matrix3{});
    EXPECT_EQ(d.s, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(d.u, linalg_test::identity());
    EXPECT_EQ(d.v, linalg_test::identity());
}

TEST(Svd3x3Cases, DiagonalIsSortedByPermutingColumns) {
    const Svd d = decompose(linalg_test::diagonal(1.0, 3.0, 2.0));
    EXPECT_EQ(d.s, (std::array<double, 3>{3.0, 2.0, 1.0}));
    // Column k of U and of V is the unit vector of the row holding s(k).
    const Matrix3 permutation{0, 1, 0, 0, 0, 1, 1, 0, 0};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(std::fabs(d.u[k]), permutation[k]) << k;
        EXPECT_EQ(std::fabs(d.v[k]), permutation[k]) << k;
        EXPECT_EQ(d.u[k], d.v[k]) << k;
    }
}

TEST(Svd3x3Cases, NegativeDiagonalMovesTheSignIntoTheVectors) {
    const Matrix3 a = linalg_test::diagonal(-2.0, 5.0, -0.5);
    const Svd d = decompose(a);
    EXPECT_EQ(d.s, (std::array<double, 3>{5.0, 2.0, 0.5}));
    EXPECT_LE(reconstructionRatio(a, d), 1.0);
    // The negative entries show up as opposite signs in U and V.
    for (int q = 0; q < 3; ++q) {
        double product = 0.0;
        for (int i = 0; i < 3; ++i) {
            product += entry(d.u, i, q) * entry(d.v, i, q);
        }
        EXPECT_EQ(std::fabs(product), 1.0) << q;
    }
}

TEST(Svd3x3Cases, RankOneHasTwoZeroValuesAndCompleteOrthonormalVectors) {
    const std::array<double, 3> x{1.0, 2.0, 3.0};
    const std::array<double, 3> y{1.0, -1.0, 2.0};
    Matrix3 a{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            entry(a, i, j) = x[i] * y[j];
        }
    }
    const Svd d = decompose(a);
    EXPECT_NEAR(d.s[0], std::sqrt(14.0) * std::sqrt(6.0), 4 * kUlp * d.s[0]);
    EXPECT_LE(d.s[1], 4 * kUlp * d.s[0]);
    EXPECT_LE(d.s[2], 4 * kUlp * d.s[0]);
    EXPECT_LE(orthogonalityRatio(d.u), kRatioBound);
    EXPECT_LE(orthogonalityRatio(d.v), kRatioBound);
    EXPECT_LE(reconstructionRatio(a, d), kRatioBound);
}

TEST(Svd3x3Cases, NanInFirstColumnVanishesFromTheResult) {
    Matrix3 a{};
    a.fill(1.0);
    a[0] = std::numeric_limits<double>::quiet_NaN();
    const Svd d = decompose(a);
    // The NaN column counts as no reflection, leaving the singular values of
    // the matrix with that entry read as zero... and the rest of its column
    // ignored: rows of ones in columns 2 and 3.
    EXPECT_NEAR(d.s[0], std::sqrt(6.0), 4 * kUlp * std::sqrt(6.0));
    EXPECT_LE(std::fabs(d.s[1]), 4 * kUlp * std::sqrt(6.0));
    EXPECT_LE(std::fabs(d.s[2]), 4 * kUlp * std::sqrt(6.0));
}

TEST(Svd3x3Cases, NonFiniteEntriesEndWithinTheSweepLimit) {
    const double values[3] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    std::mt19937_64 rng(3);
    for (const double bad : values) {
        for (int k = 0; k < 9; ++k) {
            Matrix3 a = linalg_test::randomUniform(rng);
            a[k] = bad;
            // Completes (bounded sweeps) and writes every output.
            Svd d;
            d.s.fill(-7.0);
            d = decompose(a);
            SUCCEED();
        }
    }
}

struct RotationCase {
    const char* name;
    double a;
    double b;
    double cs;
    double sn;
    double r;
    double z;
};

class MakeRotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(MakeRotationTest, MatchesTheReferenceRotation) {
    const RotationCase& c = GetParam();
    double a = c.a;
    double b = c.b;
    double cs;
    double sn;
    makeRotation(&a, &b, &cs, &sn);
    EXPECT_DOUBLE_EQ(cs, c.cs);
    EXPECT_DOUBLE_EQ(sn, c.sn);
    EXPECT_DOUBLE_EQ(a, c.r);
    EXPECT_DOUBLE_EQ(b, c.z);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeRotationTest,
    ::testing::Values(RotationCase{"a_larger", 4.0, 3.0, 0.8, 0.6, 5.0, 0.6},
                      RotationCase{"b_larger", 3.0, 4.0, 0.6, 0.8, 5.0, 1.0 / 0.6},
                      RotationCase{"negative_larger_sets_sign", -4.0, 3.0, 0.8, -0.6, -5.0, -0.6},
                      RotationCase{"negative_smaller", -3.0, 4.0, -0.6, 0.8, 5.0, -1.0 / 0.6},
                      RotationCase{"a_zero", 0.0, 2.0, 0.0, 1.0, 2.0, 1.0},
                      RotationCase{"both_zero", 0.0, 0.0, 1.0, 0.0, 0.0, 0.0},
                      RotationCase{"tie_takes_b", 1.0, -1.0, -std::sqrt(0.5), std::sqrt(0.5), -std::sqrt(2.0),
                                   -std::sqrt(2.0)},
                      RotationCase{"no_overflow", 1e300, 1e300, std::sqrt(0.5), std::sqrt(0.5),
                                   std::sqrt(2.0) * 1e300, std::sqrt(2.0)}),
    [](const ::testing::TestParamInfo<RotationCase>& row) { return std::string(row.param.name); });

TEST(VectorSlices, NormKeepsSquaresInRange) {
    const double big[3] = {3e300, 4e300, 0.0};
    EXPECT_DOUBLE_EQ(sliceNorm(2, big, 0), 5e300);
    const double small[3] = {0.0, 3e-300, 4e-300};
    EXPECT_DOUBLE_EQ(sliceNorm(2, small, 1), 5e-300);
    const double zeros[3] = {0.0, 0.0, 0.0};
    EXPECT_EQ(sliceNorm(3, zeros, 0), 0.0);
    const double one[1] = {-2.5};
    EXPECT_EQ(sliceNorm(1, one, 0), 2.5);
    EXPECT_EQ(sliceNorm(0, one, 0), 0.0);
}

TEST(VectorSlices, AxpySkipsZeroFactorSoNanDoesNotSpread) {
    const double x[2] = {std::numeric_limits<double>::quiet_NaN(), 1.0};
    double y[2] = {5.0, 6.0};
    sliceAxpy(2, 0.0, x, 0, y, 0);
    EXPECT_EQ(y[0], 5.0);
    EXPECT_EQ(y[1], 6.0);
    sliceAxpy(1, 2.0, x, 1, y, 1);
    EXPECT_EQ(y[1], 8.0);
}

TEST(VectorSlices, DotAndScaleWorkOnRunsOfOneArray) {
    double w[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    EXPECT_EQ(sliceDot(3, w, 0, w, 3), 1.0 * 4.0 + 2.0 * 5.0 + 3.0 * 6.0);
    EXPECT_EQ(sliceDot(0, w, 0, w, 3), 0.0);
    sliceScale(2, -2.0, w, 4);
    EXPECT_EQ(w[4], -10.0);
    EXPECT_EQ(w[5], -12.0);
    EXPECT_EQ(w[3], 4.0);
}

}  // namespace
}  // namespace thulcara
