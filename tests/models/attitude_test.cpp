#include "models/attitude.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "thulcara/hsi.h"

namespace thulcara {
namespace {

// Reference values evaluated independently; a few ulp of slack for the
// platform's sin and cos.
constexpr double kTrigTolerance = 4e-16;

TEST(Attitude, ZeroAnglesGiveIdentityAndUpwardGravityWithPositiveZeros) {
    const double ypr[3] = {0, 0, 0};
    double c[9];
    buildAttitudeMatrix(ypr, c);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(c[i], identity[i]) << i;
    }
    double g[3];
    TCHSI_computeGravityFromYpr(ypr, g);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g[0]), std::bit_cast<std::uint64_t>(0.0));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g[1]), std::bit_cast<std::uint64_t>(0.0));
    EXPECT_EQ(g[2], -1.0);
}

TEST(Attitude, MatrixAndGravityOfAGeneralAttitude) {
    const double ypr[3] = {0.3, -0.4, 1.1};
    const double expected[9] = {0.879923176281257,   -0.4655987295663283, 0.0946204357912436,
                                0.2721921352954314,  0.3307759017266338,  -0.9036032007027454,
                                0.3894183423086505,  0.8208563369208728,  0.4177896944760956};
    double c[9];
    buildAttitudeMatrix(ypr, c);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(c[i], expected[i], kTrigTolerance) << i;
    }
    double g[3];
    TCHSI_computeGravityFromYpr(ypr, g);
    EXPECT_NEAR(g[0], -0.3894183423086505, kTrigTolerance);
    EXPECT_NEAR(g[1], -0.8208563369208728, kTrigTolerance);
    EXPECT_NEAR(g[2], -0.4177896944760956, kTrigTolerance);
    // The matrix is a rotation: CᵀC = I to a few eps.
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) {
                dot += c[k + 3 * r] * c[k + 3 * s];
            }
            EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 1e-15);
        }
    }
}

TEST(Attitude, GravityIgnoresYawAndPointsAlongXAtQuarterPitch) {
    double reference[3];
    const double base[3] = {0.0, 0.2, -0.7};
    TCHSI_computeGravityFromYpr(base, reference);
    for (double yaw : {-3.0, -1.0, 0.5, 2.0, 6.0}) {
        const double ypr[3] = {yaw, 0.2, -0.7};
        double g[3];
        TCHSI_computeGravityFromYpr(ypr, g);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(g[i], reference[i]) << "yaw " << yaw;
        }
    }
    for (double roll : {0.0, 0.4, -2.0}) {
        const double ypr[3] = {0.1, 1.5707963267948966, roll};
        double g[3];
        TCHSI_computeGravityFromYpr(ypr, g);
        EXPECT_NEAR(g[0], 1.0, 1e-15);
        EXPECT_NEAR(g[1], 0.0, 1e-15);
        EXPECT_NEAR(g[2], 0.0, 1e-15);
    }
}

TEST(Attitude, NonFiniteYawMakesEveryGravityComponentNaN) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const double ypr[3] = {bad, 0.1, 0.2};
        double g[3];
        TCHSI_computeGravityFromYpr(ypr, g);
        EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]) && std::isnan(g[2]));
    }
}

}  // namespace
}  // namespace thulcara
