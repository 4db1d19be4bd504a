#include "models/attitude.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dynamic_array.h"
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


// The bulk fits' gravity directions skip yaw's sine and cosine; they keep the
// full product's bits, signed zeros included, and its NaNs, over a table of
// angles (non-finite yaw, pitch and roll among them) in every rounding
// direction.
TEST(Attitude, GravityDirectionsWithoutYawKeepTheFullProductsBits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double angles[] = {0.0,  -0.0, 1e-300, -2.5e-8, 0.3, -1.2, 1.5707963267948966,
                             -3.141592653589793, 3.0, 1e6, -7e22, inf, -inf, nan};
    std::vector<double> ypr;
    for (double yaw : angles)
        for (double pitch : angles)
            for (double roll : {0.0, -0.0, 0.4, -2.9, inf, nan}) {
                ypr.push_back(yaw);
                ypr.push_back(pitch);
                ypr.push_back(roll);
            }
    const auto count = static_cast<std::int32_t>(ypr.size() / 3);
    std::vector<double> columns(ypr.size());
    for (std::int32_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) columns[i + k * count] = ypr[3 * i + k];
    emxArray_real_T* record = emxCreateWrapper_real_T(columns.data(), count, 3);
    ASSERT_NE(record, nullptr);
    const int previous = std::fegetround();
    for (int direction : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(direction), 0);
        RealArrayOwner gravity(2);
        const bool built = gravity && buildGravityDirections(record, count, gravity.get());
        std::vector<double> rows(ypr.size());
        writeGravityDirectionRows(ypr.data(), count, rows.data());
        std::vector<double> expected(ypr.size());
        for (std::int32_t i = 0; i < count; ++i) computeGravityFromYpr(&ypr[3 * i], &expected[3 * i]);
        std::fesetround(previous);
        ASSERT_TRUE(built);
        // A NaN's sign and payload follow the operand order the compiler
        // picks for each product (two NaNs meet when yaw is infinite and
        // roll NaN), which differs between compilers even for the full
        // product inlined in two places: NaN must meet NaN, every other
        // value its bits.
        for (std::int32_t i = 0; i < count; ++i) {
            for (int k = 0; k < 3; ++k) {
                // The column record of the bulk fits, then the rows of the
                // high-level API's gravityDirections.
                for (const double got : {gravity.get()->elements[i + k * count], rows[3 * i + k]}) {
                    if (std::isnan(expected[3 * i + k])) {
                        EXPECT_TRUE(std::isnan(got)) << "rounding " << direction << ", component " << k;
                        continue;
                    }
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
                              std::bit_cast<std::uint64_t>(expected[3 * i + k]))
                        << "rounding " << direction << ", ypr " << ypr[3 * i] << " " << ypr[3 * i + 1]
                        << " " << ypr[3 * i + 2] << ", component " << k;
                }
            }
        }
    }
    emxDestroyArray_real_T(record);
}

// Non-finite angles beside zero ones, whose sines and cosines are exact in
// every C library: the gravity directions' bits written out, in every
// rounding direction. A NaN angle or a non-finite yaw or pitch makes every
// component NaN; a non-finite roll leaves the x component, which does not
// use roll, a zero: +0 plus the zero products (one carries yaw's sine)
// minus −sin(pitch). Rounding downward, +0 + −0 and +0 − +0 are −0, so there
// a −0 yaw or pitch gives −0; in every other direction the zero is +0.
TEST(Attitude, GravityDirectionsOfNonFiniteAnglesHavePinnedBits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double ypr[3];
        bool nan[3];  // NaN components; every other one is a zero
        bool negativeWhenRoundingDown;  // that zero is −0 where +0 − +0 is
    };
    const Case cases[] = {
        {"infinite yaw", {inf, 0.0, 0.0}, {true, true, true}, false},
        {"NaN yaw", {nan, -0.0, 0.0}, {true, true, true}, false},
        {"infinite pitch", {0.0, -inf, 0.0}, {true, true, true}, false},
        {"NaN pitch", {0.0, nan, -0.0}, {true, true, true}, false},
        {"infinite roll", {0.0, 0.0, inf}, {false, true, true}, false},
        {"negative infinite roll, negative zero yaw", {-0.0, 0.0, -inf}, {false, true, true}, true},
        {"NaN roll, negative zero pitch", {0.0, -0.0, nan}, {false, true, true}, true},
    };
    std::vector<double> columns(3 * std::size(cases));
    const auto count = static_cast<std::int32_t>(std::size(cases));
    for (std::int32_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) columns[i + k * count] = cases[i].ypr[k];
    emxArray_real_T* record = emxCreateWrapper_real_T(columns.data(), count, 3);
    ASSERT_NE(record, nullptr);
    const int previous = std::fegetround();
    for (int direction : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(direction), 0);
        RealArrayOwner gravity(2);
        const bool built = gravity && buildGravityDirections(record, count, gravity.get());
        double single[std::size(cases)][3];
        for (std::int32_t i = 0; i < count; ++i) TCHSI_computeGravityFromYpr(cases[i].ypr, single[i]);
        // +0 − +0 in this direction: −0 rounding downward on hardware, +0
        // where the arithmetic rounds to nearest whatever the mode (valgrind).
        volatile double zero = 0.0;
        const bool zeroDifferenceNegative = std::signbit(zero - zero);
        std::fesetround(previous);
        ASSERT_TRUE(built);
        for (std::int32_t i = 0; i < count; ++i) {
            for (int k = 0; k < 3; ++k) {
                for (double got : {gravity.get()->elements[i + k * count], single[i][k]}) {
                    if (cases[i].nan[k]) {
                        EXPECT_TRUE(std::isnan(got)) << cases[i].name << ", rounding " << direction
                                                     << ", component " << k;
                    } else {
                        const bool negative =
                            cases[i].negativeWhenRoundingDown && zeroDifferenceNegative;
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
                                  std::bit_cast<std::uint64_t>(negative ? -0.0 : 0.0))
                            << cases[i].name << ", rounding " << direction << ", component " << k;
                    }
                }
            }
        }
    }
    emxDestroyArray_real_T(record);
}

// Attitudes over the sphere, more than one pass of the gravity loop's
// chunks and not a multiple of them, with non-finite angles at a chunk's
// first and last readings and inside one: the columns and the rows both
// carry computeGravityFromYpr's bits (the sines and cosines decided by the
// lanes' kernel, the rest by the C library), NaN where it gives NaN.
TEST(Attitude, GravityDirectionsOfManyAttitudesKeepTheFullProductsBits) {
    const std::int32_t count = 1203;
    std::mt19937_64 random(4242u);
    std::uniform_real_distribution<double> angle(-3.141592653589793, 3.141592653589793);
    std::vector<double> ypr(3 * static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        ypr[3 * i] = angle(random);
        ypr[3 * i + 1] = 0.5 * angle(random);
        ypr[3 * i + 2] = angle(random);
    }
    const double inf = std::numeric_limits<double>::infinity();
    ypr[3 * 256] = std::numeric_limits<double>::quiet_NaN();  // yaw
    ypr[3 * 511 + 1] = -inf;                                    // pitch
    ypr[3 * 700 + 2] = inf;                                     // roll
    std::vector<double> columns(ypr.size());
    for (std::int32_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) columns[i + k * count] = ypr[3 * i + k];
    emxArray_real_T* record = emxCreateWrapper_real_T(columns.data(), count, 3);
    ASSERT_NE(record, nullptr);
    RealArrayOwner gravity(2);
    ASSERT_TRUE(gravity && buildGravityDirections(record, count, gravity.get()));
    std::vector<double> rows(ypr.size());
    writeGravityDirectionRows(ypr.data(), count, rows.data());
    for (std::int32_t i = 0; i < count; ++i) {
        double expected[3];
        computeGravityFromYpr(&ypr[3 * i], expected);
        for (int k = 0; k < 3; ++k) {
            for (const double got : {gravity.get()->elements[i + k * count], rows[3 * i + k]}) {
                if (std::isnan(expected[k])) {
                    EXPECT_TRUE(std::isnan(got)) << "reading " << i << ", component " << k;
                } else {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected[k]))
                        << "reading " << i << ", component " << k;
                }
            }
        }
    }
    emxDestroyArray_real_T(record);
}

}  // namespace
}  // namespace thulcara
