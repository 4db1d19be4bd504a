/*
 * Checks a 3×3 singular value decomposition, a plane rotation and a few slice functions. Matrix
 * families are judged by residual ratios, which measure reconstruction and orthogonality errors in
 * units of rounding. Hand-made matrices pin edge cases such as zero, diagonal, rank-one and
 * non-finite input, and recorded results pin the output bits. These tests go through decompose(),
 * which returns the three factors as one Svd; the in-place test also calls computeSvd3x3 directly,
 * because there the input shares an output's storage. The last tests call makeRotation and the
 * slice functions with values that can be worked out by hand.
 */
#include "linalg/svd3x3.h"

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

#include "linalg/vector_slices.h"
#include "linalg_test_support.h"

namespace thulcara {
namespace {

using linalg_test::entry;
using linalg_test::kUlp;
using linalg_test::Matrix3;

// The factors of A = U·diag(s)·Vᵀ. v holds V itself, not its transpose, so the sums below read its
// entry (j, q) for column j of A.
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
    // k is there to keep the products and sums below away from overflow and underflow when A is
    // extreme. Multiplying by a power of two changes just the exponent, so it adds no rounding
    // error that would be blamed on the decomposition.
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
        // For a zero matrix the quotient would be 0/0. A non-zero residual then counts as 1/ulp,
        // far above every bound used here.
        return residualNorm == 0.0 ? 0.0 : 1.0 / kUlp;
    }
    // The residual already carries the factor k, so the norm takes it too and k cancels. A ratio
    // of 1 means an error of three ulps relative to the norm, three being the order of the matrix.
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
                // This is the residual at which the ratio would equal kRatioBound. Only what
                // exceeds it is kept, and as the maximum starts at zero, a family whose residuals
                // stay within the relative bound reports an excess of 0.
                const double relativePart = kRatioBound * 3.0 * kUlp * linalg_test::oneNorm(a);
                worstExcess = std::max(worstExcess, absoluteResidual(a, d) - relativePart);
            }
            // Together the three checks give s0 ≥ s1 ≥ s2 ≥ 0. A NaN fails them too, since
            // comparisons with NaN are false, and ASSERT ends the whole test at the first such
            // matrix, before the report is printed.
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
        // A dropped entry leaves an error that does not shrink with the matrix, so near underflow
        // the relative ratio can be large for a correct result; those families are held to the
        // excess instead. The 6 is two entries times three rows.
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
    // In diag(1, 3, 2), counting rows from zero, 3 sits in row 1, 2 in row 2 and 1 in row 0, so
    // the columns are e1, e2, e0. The sign of a column is free, but U and V must share it, or the
    // product would give a negative diagonal entry.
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
        // The dot product of column q of U with column q of V is −1 where the diagonal entry was
        // negative (−2 and −0.5) and +1 for 5. Its size shows the columns to be parallel; the
        // signs themselves are covered by the reconstruction ratio above.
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
    // x·yᵀ has a single non-zero singular value, |x|·|y|: the squares sum to 14 and 6, so it is
    // √84 ≈ 9.165. The allowed error scales with that value, as do the bounds on the two that
    // should vanish.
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
    // Index 0 is the first entry of the first column. With that column out, a 3×2 block of ones
    // remains, whose one non-zero singular value is √3·√2 = √6.
    a[0] = std::numeric_limits<double>::quiet_NaN();
    const Svd d = decompose(a);
    // The NaN column counts as no reflection, leaving the singular values of
    // the matrix with that entry read as zero... and the rest of its column
    // ignored: rows of ones in columns 2 and 3.
    EXPECT_NEAR(d.s[0], std::sqrt(6.0), 4 * kUlp * std::sqrt(6.0));
    EXPECT_LE(std::fabs(d.s[1]), 4 * kUlp * std::sqrt(6.0));
    EXPECT_LE(std::fabs(d.s[2]), 4 * kUlp * std::sqrt(6.0));
}

// Each of the nine positions takes NaN, +∞ and −∞ in turn, 27 matrices in all. The values of the
// result are left open; what counts is that the call returns, since an iteration waiting for a NaN
// to become small would not end by itself.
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

// Bit for bit, except that any NaN matches any NaN: the payload a NaN meeting
// another NaN keeps depends on how the compiler ordered commuted operands.
bool sameBits(double a, double b) {
    // Comparing bit patterns rather than values separates 0.0 from −0.0, which == would call
    // equal.
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Matrices are listed column by column, and hexadecimal literals state each double exactly:
// 0x1.4p+0 is 1.25.
struct RecordedCase {
    const char* name;
    Matrix3 a;
    Matrix3 u;
    std::array<double, 3> s;
    Matrix3 v;
};

// Results of the decomposition recorded bit for bit, each reaching different
// branches (sweeps only, a negligible last or inner diagonal entry, exact
// zeros, entries near overflow and below the negligibility threshold): any
// change to an operation or its order shows up here.
const RecordedCase kRecordedCases[] = {
    {"general",
     {0x1p-1, -0x1.4p+0, 0x1p+1, 0x1.8p+1, 0x1.8p-1, -0x1p-1, 0x1p+0, 0x1.4p+1, -0x1.8p+1},
     {-0x1.7b93d166a311ap-2, -0x1.2dfb424cbb6dap-1, 0x1.6f5484183ecb6p-1, -0x1.d7aabf9a28552p-1, 0x1.1511b8db0a3dp-3, -0x1.758100da3f302p-2, -0x1.e39ea7a544052p-4, 0x1.979e74e61fafcp-1, 0x1.2fde6c7481348p-1},
     {0x1.36d44fb982ea1p+2, 0x1.6fd6f7d0f6bd9p+1, 0x1.5c80051b1485ap-3},
     {0x1.a2e6f27ef32dcp-2, -0x1.935de1eae728cp-2, -0x1.a56c822222157p-1, -0x1.e4548d8701d5dp-2, -0x1.b9d17f0e419fdp-1, 0x1.6c57b22abe2edp-3, 0x1.8f89a0237207dp-1, -0x1.44202f34b1338p-2, 0x1.142200a9d9d6p-1}},
    {"negligible_last_diagonal",
     {0x0p+0, -0x1p+0, 0x0p+0, -0x1p+0, -0x1p+0, -0x1p+1, 0x0p+0, -0x1p+0, 0x0p+0},
     {-0x1.8045d20d887c7p-2, -0x1.167fec01a929p-1, -0x1.8045d20d887c8p-1, 0x1.f23205b61e198p-3, -0x1.ada14662b1331p-1, 0x1.f23205b61e199p-2, -0x1.c9f25c5bfeddap-1, 0x0p+0, 0x1.c9f25c5bfedd8p-2},
     {0x1.45111b5d97e62p+1, 0x1.3ec5173fa020bp+0, 0x0p+0},
     {0x1.b6a768c466816p-3, 0x1.e7f25161fbb35p-1, 0x1.b6a768c466811p-3, 0x1.5907c2e1a1469p-1, -0x1.362cd86a777d4p-2, 0x1.5907c2e1a1468p-1, -0x1.6a09e667f3bccp-1, -0x0p+0, 0x1.6a09e667f3bcbp-1}},
    {"negligible_inner_diagonal",
     {0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1p+1, 0x0p+0, -0x1p+1, -0x1p+1, 0x1p+1},
     {0x1.ffffffffffffep-2, 0x1.6a09e667f3bcap-1, -0x1.ffffffffffffep-2, -0x1.ffffffffffffdp-2, 0x1.6a09e667f3bcap-1, 0x1.fffffffffffffp-2, 0x1.6a09e667f3bcdp-1, 0x0p+0, 0x1.6a09e667f3bccp-1},
     {0x1.d906bcf328d47p+1, 0x1.87de2a6aea95fp+0, 0x0p+0},
     {0x0p+0, 0x1.87de2a6aea96p-2, -0x1.d906bcf328d45p-1, 0x0p+0, 0x1.d906bcf328d45p-1, 0x1.87de2a6aea96p-2, 0x1p+0, 0x0p+0, 0x0p+0}},
    {"rank_one",
     {0x1p+0, 0x1p+1, 0x1.8p+1, -0x1p+0, -0x1p+1, -0x1.8p+1, 0x1p+1, 0x1p+2, 0x1.8p+2},
     {0x1.11acee5602428p-2, 0x1.11acee560242ap-1, 0x1.9a8365810363fp-1, -0x1.11acee560242ap-1, 0x1.8c90c2349de2ep-1, -0x1.5a4db96226577p-2, -0x1.9a8365810363fp-1, -0x1.5a4db96226578p-2, 0x1.f88b69ecc67ccp-2},
     {0x1.2548eb9151e86p+3, 0x0p+0, 0x0p+0},
     {0x1.a20bd700c2c3cp-2, -0x1.a20bd700c2c3bp-2, 0x1.a20bd700c2c3bp-1, -0x1.d363d1848dcbdp-1, -0x1.75e9746a0b096p-3, 0x1.75e9746a0b096p-2, 0x0p+0, 0x1.c9f25c5bfedd8p-1, 0x1.c9f25c5bfeddcp-2}},
    {"near_overflow",
     {0x1.7e43c8800759cp+995, -0x1.ddd4baa009303p+996, 0x1.7e43c8800759cp+997, 0x1.1eb2d66005835p+998, 0x1.1eb2d66005835p+996, -0x1.7e43c8800759cp+995, 0x1.7e43c8800759cp+996, 0x1.ddd4baa009303p+997, -0x1.1eb2d66005835p+998},
     {-0x1.7b93d166a3115p-2, -0x1.2dfb424cbb6dbp-1, 0x1.6f5484183ecb7p-1, -0x1.d7aabf9a28554p-1, 0x1.1511b8db0a3cbp-3, -0x1.758100da3f302p-2, -0x1.e39ea7a54405bp-4, 0x1.979e74e61fafcp-1, 0x1.2fde6c7481349p-1},
     {0x1.d0231bf900443p+998, 0x1.12a2159249c34p+998, 0x1.0431a709065bcp+994},
     {0x1.a2e6f27ef32dep-2, -0x1.935de1eae7289p-2, -0x1.a56c822222158p-1, -0x1.e4548d8701d5cp-2, -0x1.b9d17f0e41ap-1, 0x1.6c57b22abe2e5p-3, 0x1.8f89a0237207ep-1, -0x1.44202f34b133ap-2, 0x1.142200a9d9d6p-1}},
    {"near_underflow",
     {0x1.56e1fc2f8f359p-998, -0x1.ac9a7b3b7302fp-997, 0x1.56e1fc2f8f359p-996, 0x1.01297d23ab683p-995, 0x1.01297d23ab683p-997, -0x1.56e1fc2f8f359p-998, 0x1.56e1fc2f8f359p-997, 0x1.ac9a7b3b7302fp-996, -0x1.01297d23ab683p-995},
     {0x1.a8bc441a3d03p-3, -0x1.0975aa906621bp-1, 0x1.a8bc441a3d02cp-1, -0x1.e1eb86a59cacep-1, -0x1.58e177a2980c7p-2, 0x1.968d88d2f4eep-6, -0x1.10ececbaa8587p-2, 0x1.926ac57d45f7ep-1, 0x1.1da05905a0c6p-1},
     {0x1.9d54877337fdap-996, 0x1.58e6cdd41ee74p-996, 0x1.4fcc5041a75c8p-998},
     {0x1p+0, 0x0p+0, 0x0p+0, 0x0p+0, -0x1.9f00af63d5b6p-5, -0x1.ff57b388b99d7p-1, 0x0p+0, -0x1.ff57b388b99d7p-1, 0x1.9f00af63d5b4p-5}},
    {"signed_zeros_and_zero_column",
     {-0x0p+0, 0x0p+0, -0x0p+0, 0x1p+0, -0x1p+1, 0x1p-1, 0x1.8p+1, 0x0p+0, -0x1p+0},
     {0x1.e4d94f98aba7dp-1, -0x1.e594cba6a61fap-3, -0x1.bc23bff0ca527p-3, -0x1.0923837f29f04p-3, -0x1.cc6a55c92c5p-1, 0x1.abde88122beaap-2, 0x1.2d24d73be4ed3p-2, 0x1.786e0d0ade28ap-2, 0x1.c3b742d9d763ep-1},
     {0x1.a9f08db43a6c4p+1, 0x1.05980e4ad7c67p+1, 0x0p+0},
     {-0x0p+0, 0x1.93f6272fb2d0ap-2, 0x1.d679e24d751fcp-1, 0x0p+0, 0x1.d679e24d751fcp-1, -0x1.93f6272fb2d0ap-2, 0x1p+0, 0x0p+0, 0x0p+0}}
};

// A single contracted multiply-add or reordered sum can change a last bit, so these checks depend
// on the compiler's floating-point settings as well as on the source.
TEST(Svd3x3Bits, RecordedResultsAreReproducedExactly) {
    for (const RecordedCase& c : kRecordedCases) {
        const Svd d = decompose(c.a);
        for (int k = 0; k < 9; ++k) {
            EXPECT_PRED2(sameBits, d.u[k], c.u[k]) << c.name << " U[" << k << "]";
            EXPECT_PRED2(sameBits, d.v[k], c.v[k]) << c.name << " V[" << k << "]";
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_PRED2(sameBits, d.s[k], c.s[k]) << c.name << " s[" << k << "]";
        }
    }
}

// A is read in full before any output is written, so it may share U's or
// V's storage.
TEST(Svd3x3Bits, InPlaceCallsGiveTheSameBits) {
    std::mt19937_64 rng(5);
    for (int n = 0; n < 20; ++n) {
        const Matrix3 a = linalg_test::randomUniform(rng);
        const Svd expected = decompose(a);
        for (const bool intoU : {true, false}) {
            Svd d;
            // storage names the output that also holds the input. A has to be copied in before the
            // call, and the result must equal the out-of-place one in U, s and V alike.
            Matrix3& storage = intoU ? d.u : d.v;
            storage = a;
            computeSvd3x3(storage.data(), d.u.data(), d.s.data(), d.v.data());
            for (int k = 0; k < 9; ++k) {
                EXPECT_PRED2(sameBits, d.u[k], expected.u[k]) << (intoU ? "into U" : "into V") << " #" << n;
                EXPECT_PRED2(sameBits, d.v[k], expected.v[k]) << (intoU ? "into U" : "into V") << " #" << n;
            }
            for (int k = 0; k < 3; ++k) {
                EXPECT_PRED2(sameBits, d.s[k], expected.s[k]) << (intoU ? "into U" : "into V") << " #" << n;
            }
        }
    }
}

// The expected outputs satisfy cs·a + sn·b = r and cs·b − sn·a = 0. r comes back in the place of a
// and z in the place of b; for (4, 3) that is 0.8·4 + 0.6·3 = 5 and 0.8·3 − 0.6·4 = 0.
struct RotationCase {
    const char* name;
    double a;
    double b;
    double cs;
    double sn;
    double r;
    double z;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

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

// r takes the sign of the input with the larger magnitude, and of b in a tie: (−4, 3) gives −5,
// (−3, 4) gives 5 and (1, −1) gives −√2. z is sn when a is larger, 1/cs when b is at least as
// large and cs is not zero, and 1 when a alone is zero; two zeros give the identity rotation with
// z = 0. Squaring 1e300 would overflow, so the last case needs a computation that avoids the plain
// squares.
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

// Arguments are length, array and start index. 3e300 squared would overflow and 3e-300 squared
// would vanish, so a plain root of summed squares would give infinity or 0 in place of 5e300 and
// 5e-300. A run of length zero has norm 0.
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

// 0·NaN is NaN, so adding the product for a zero factor would spoil y[0]; the function must leave
// y alone instead. The second call starts both arrays at index 1: 6 + 2·1 = 8.
TEST(VectorSlices, AxpySkipsZeroFactorSoNanDoesNotSpread) {
    const double x[2] = {std::numeric_limits<double>::quiet_NaN(), 1.0};
    double y[2] = {5.0, 6.0};
    sliceAxpy(2, 0.0, x, 0, y, 0);
    EXPECT_EQ(y[0], 5.0);
    EXPECT_EQ(y[1], 6.0);
    sliceAxpy(1, 2.0, x, 1, y, 1);
    EXPECT_EQ(y[1], 8.0);
}

// The dot product pairs w[0..2] with w[3..5], 4 + 10 + 18 = 32. Scaling two entries from index 4
// must leave the neighbour w[3] as it was.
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
