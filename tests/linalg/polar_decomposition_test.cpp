// Polar decomposition A = Q·P and the angle and axis of a rotation, tested by
// their invariants on a table of matrix kinds, the edge angles included.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>

#include "linalg/linalg_test_support.h"
#include "linalg/polar_decomposition.h"

namespace thulcara {
namespace {

using linalg_test::Matrix3;
using linalg_test::entry;
using linalg_test::multiply;
using linalg_test::transpose;

// Exact identities hold to a few ulps of the matrix's norm; the SVD's
// accuracy, not the split's, sets this.
constexpr double kIdentityTolerance = 64.0 * linalg_test::kUlp;

// Builds R = c·I + s·[n]× + (1 − c)·n·nᵀ entry by entry, which is a rotation only for a unit n.
// For n = (0, 0, 1) and a quarter turn the first row comes out as (0, −1, 0) up to rounding.
Matrix3 rotationAbout(const std::array<double, 3>& n, double angle) {
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    Matrix3 r{};
    const double rowMajor[9] = {t * n[0] * n[0] + c,        t * n[0] * n[1] - s * n[2],
                                t * n[0] * n[2] + s * n[1], t * n[0] * n[1] + s * n[2],
                                t * n[1] * n[1] + c,        t * n[1] * n[2] - s * n[0],
                                t * n[0] * n[2] - s * n[1], t * n[1] * n[2] + s * n[0],
                                t * n[2] * n[2] + c};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) entry(r, i, j) = rowMajor[3 * i + j];
    return r;
}

double maxAbsDifference(const Matrix3& a, const Matrix3& b) {
    double worst = 0.0;
    for (int k = 0; k < 9; ++k) worst = std::max(worst, std::fabs(a[k] - b[k]));
    return worst;
}

// The test forms A = R(axis, angle)·stretch, negated when improper. The stretch must be positive
// definite as well as symmetric: only then is Q bound to come back as R.
struct PolarCase {
    const char* name;
    std::array<double, 3> axis;  // unit
    double angle;                // radians
    Matrix3 stretch;             // symmetric (column-major)
    bool improper;               // negate the matrix (det < 0)
};

// Diagonally dominant: each diagonal entry exceeds the sum of the other magnitudes in its row by
// at least 0.91 − 0.11 = 0.80. No eigenvalue lies below that, so the matrix is positive definite
// and well conditioned.
const Matrix3 kStretch{1.12, 0.05, -0.03, 0.05, 0.91, 0.06, -0.03, 0.06, 1.05};
const PolarCase kCases[] = {
    {"identity", {0, 0, 1}, 0.0, linalg_test::identity(), false},
    {"pure_stretch", {0, 0, 1}, 0.0, kStretch, false},
    {"small_rotation", {0.6, 0.0, 0.8}, 1e-7, kStretch, false},
    {"three_degrees", {0.0, 0.6, 0.8}, 3.0 * 3.141592653589793 / 180.0, kStretch, false},
    {"right_angle", {1, 0, 0}, 3.141592653589793 / 2.0, kStretch, false},
    {"near_half_turn", {0.48, 0.6, 0.64}, 3.141592653589793 - 1e-9, kStretch, false},
    {"half_turn", {0.0, 0.6, 0.8}, 3.141592653589793, linalg_test::identity(), false},
    {"reflection", {0.0, 0.0, 1.0}, 0.4, kStretch, true},
};

void PrintTo(const PolarCase& c, std::ostream* os) { *os << c.name; }

class PolarTest : public ::testing::TestWithParam<PolarCase> {};

TEST_P(PolarTest, FactorsReconstructAndRecoverTheRotation) {
    const PolarCase& c = GetParam();
    const Matrix3 r = rotationAbout(c.axis, c.angle);
    Matrix3 a = multiply(r, c.stretch);
    if (c.improper) a = linalg_test::scaled(a, -1.0);
    Matrix3 q{};
    Matrix3 p{};
    // Negating a 3×3 matrix flips the sign of its determinant, so the returned flag must be true
    // for the improper row and false for the others.
    EXPECT_EQ(polarDecomposition3x3(a.data(), q.data(), p.data()), c.improper);
    EXPECT_LT(maxAbsDifference(multiply(q, p), a), kIdentityTolerance);
    EXPECT_LT(maxAbsDifference(multiply(transpose(q), q), linalg_test::identity()), kIdentityTolerance);
    EXPECT_EQ(p, transpose(p));
    // Orthogonality alone would also accept a reflection; the determinant, expanded along the
    // first row, tells +1 from −1.
    const double detQ = entry(q, 0, 0) * (entry(q, 1, 1) * entry(q, 2, 2) - entry(q, 2, 1) * entry(q, 1, 2)) -
                        entry(q, 0, 1) * (entry(q, 1, 0) * entry(q, 2, 2) - entry(q, 2, 0) * entry(q, 1, 2)) +
                        entry(q, 0, 2) * (entry(q, 1, 0) * entry(q, 2, 1) - entry(q, 2, 0) * entry(q, 1, 1));
    EXPECT_NEAR(detQ, 1.0, kIdentityTolerance);
    if (c.improper) return;  // −R·P = R·(−P): Q is R, P carries the sign

    EXPECT_LT(maxAbsDifference(q, r), 1e-12);
    std::array<double, 3> axis{};
    const double angle = rotationAngleAxis(q.data(), axis.data());
    EXPECT_NEAR(angle, c.angle, 1e-9);
    // Rounding in the decomposition may leave Q a hair off the identity at angle zero, and the
    // axis is then arbitrary; the zero axis is demanded only for an exact identity. Angles up to
    // 1e-6 get no axis check: an error of 1e-12 in Q against a turn of 1e-7 could tilt the axis by
    // about 1e-5.
    if (c.angle == 0.0 && q == linalg_test::identity()) {
        EXPECT_EQ(axis, (std::array<double, 3>{0.0, 0.0, 0.0}));
    } else if (c.angle > 1e-6) {
        // At a half turn the axis' sign is arbitrary (n and −n are the same rotation).
        const double along = axis[0] * c.axis[0] + axis[1] * c.axis[1] + axis[2] * c.axis[2];
        // The comparison with the literal picks out the half_turn row. At 1e-9 radians short of it
        // the sign is determined again, so near_half_turn must give +1.
        EXPECT_NEAR(c.angle == 3.141592653589793 ? std::fabs(along) : along, 1.0, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PolarTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PolarCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(PolarDecomposition, RandomMatricesSatisfyTheInvariants) {
    std::mt19937_64 rng(20261224);
    for (int trial = 0; trial < 200; ++trial) {
        const Matrix3 a = linalg_test::randomUniform(rng);
        Matrix3 q{};
        Matrix3 p{};
        (void)polarDecomposition3x3(a.data(), q.data(), p.data());
        // The residual of Q·P grows with the size of A, hence the factor; the columns of Q have
        // unit length whatever A is, so the orthogonality bound needs none.
        const double norm = linalg_test::oneNorm(a);
        EXPECT_LT(maxAbsDifference(multiply(q, p), a), kIdentityTolerance * norm) << trial;
        EXPECT_LT(maxAbsDifference(multiply(transpose(q), q), linalg_test::identity()),
                  kIdentityTolerance)
            << trial;
    }
}

TEST(PolarDecomposition, NonFiniteInputGivesNaN) {
    Matrix3 a = linalg_test::identity();
    a[4] = std::nan("");
    Matrix3 q{};
    Matrix3 p{};
    EXPECT_FALSE(polarDecomposition3x3(a.data(), q.data(), p.data()));
    for (int k = 0; k < 9; ++k) {
        EXPECT_TRUE(std::isnan(q[k]));
        EXPECT_TRUE(std::isnan(p[k]));
    }
    std::array<double, 3> axis{};
    // Q is all NaN here, and the angle and axis must pass that on instead of looking like a valid
    // rotation.
    EXPECT_TRUE(std::isnan(rotationAngleAxis(q.data(), axis.data())));
    EXPECT_TRUE(std::isnan(axis[0]));
}

}  // namespace
}  // namespace thulcara
