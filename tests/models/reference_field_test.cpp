/*
 * Checks the degree-based sine and cosine, the angle reduction and the reference field computed
 * from latitude and longitude. The trigonometry is compared exactly, down to the sign of zero at
 * multiples of 90 degrees, while field values get a small tolerance. Inputs with no finite answer
 * must give NaN. Each test stands alone and shares only the constants and the bit comparison.
 */
#include "models/reference_field.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace thulcara {
namespace {

// Some expectations multiply by this factor and compare exactly, so even a last-digit change can
// break them.
constexpr double kDegreesToRadians = 0.017453292519943295;
// The field values pass through acos, sin and cos of the platform library:
// allow a few ulp of the 0.6 gauss scale.
constexpr double kFieldTolerance = 1e-15;

// Plain == treats 0.0 and -0.0 as equal; comparing bit patterns tells them apart.
bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(DegreeTrigonometry, ExactAtMultiplesOfNinetyDegreesWithSignedZeros) {
    const struct {
        double x;
        double sine;
        double cosine;
    } cases[] = {
        {0, 0.0, 1.0},     {90, 1.0, -0.0},   {180, -0.0, -1.0}, {270, -1.0, 0.0},
        {-90, -1.0, 0.0},  {-180, -0.0, -1.0}, {360, 0.0, 1.0},  {450, 1.0, -0.0},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sameBits(sinDegrees(c.x), c.sine)) << "sin " << c.x << " = " << sinDegrees(c.x);
        EXPECT_TRUE(sameBits(cosDegrees(c.x), c.cosine)) << "cos " << c.x << " = " << cosDegrees(c.x);
    }
    // 30 lies within 45 degrees of zero, so no quadrant is taken off and the result must equal the
    // direct library call.
    EXPECT_EQ(sinDegrees(30), std::sin(30 * kDegreesToRadians));
}

TEST(DegreeTrigonometry, NonFiniteAnglesGiveNaN) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_TRUE(std::isnan(sinDegrees(bad)));
        EXPECT_TRUE(std::isnan(cosDegrees(bad)));
    }
}

// An angle halfway between two quadrants stays with the one nearer zero: 45 keeps quadrant 0,
// while 45.001 becomes -44.999 degrees in quadrant 1. Quadrants are signed, so 270 is reported as
// -1 (270 - 360 = -90), and 180 and -180 give 2 and -2.
TEST(DegreeTrigonometry, ReductionBoundariesBelongToTheLowerRange) {
    const struct {
        double x;
        double angle;
        double quadrant;
    } cases[] = {
        {45, 45 * kDegreesToRadians, 0},
        {45.001, (45.001 - 90) * kDegreesToRadians, 1},
        {135, (135 - 90) * kDegreesToRadians, 1},
        {-135, (-135 + 90) * kDegreesToRadians, -1},
        {180, 0, 2},
        {-180, 0, -2},
        {270, 0, -1},
    };
    for (const auto& c : cases) {
        double angle = 0;
        double quadrant = 0;
        reduceDegrees(c.x, &angle, &quadrant);
        EXPECT_EQ(angle, c.angle) << c.x;
        EXPECT_EQ(quadrant, c.quadrant) << c.x;
    }
}

// Both pole rows expect identical values because longitude has no effect at latitude 90. The
// vertical part is positive in the northern rows and negative in the southern one.
TEST(ReferenceField, DipoleValuesAtKnownSites) {
    const struct {
        const char* name;
        double latitude;
        double longitude;
        double horizontal;
        double vertical;
    } cases[] = {
        {"origin", 0, 0, 0.31156752087724265, 0.032843869102708305},
        {"north pole, any longitude", 90, 37, 0.05374916284064386, 0.6146707329747527},
        {"north pole, other longitude", 90, -150, 0.05374916284064386, 0.6146707329747527},
        {"north america", 45, -93, 0.18278555023691104, 0.5057012660636304},
        {"southern hemisphere", -33.9, 151.2, 0.2362199933398921, -0.40764746900478277},
    };
    for (const auto& c : cases) {
        double horizontal = 0;
        double vertical = 0;
        computeReferenceField(c.latitude, c.longitude, &horizontal, &vertical);
        EXPECT_NEAR(horizontal, c.horizontal, kFieldTolerance) << c.name;
        EXPECT_NEAR(vertical, c.vertical, kFieldTolerance) << c.name;
    }
}

// The two sites are antipodes (-72.21 + 180 = 107.79), so the vertical part only changes sign.
// Near a pole, a rounding error of 1e-16 in a cosine moves its acos by about 1e-8, which the
// horizontal part follows directly, hence its looser tolerance. EXPECT_NEAR also fails on NaN.
TEST(ReferenceField, GeomagneticPolesAreFinite) {
    double horizontal = 0;
    double vertical = 0;
    computeReferenceField(80.08, -72.21, &horizontal, &vertical);
    EXPECT_NEAR(horizontal, 0.0, 1e-7);
    EXPECT_NEAR(vertical, 0.624, 1e-12);
    computeReferenceField(-80.08, 107.79, &horizontal, &vertical);
    EXPECT_NEAR(horizontal, 0.0, 1e-7);
    EXPECT_NEAR(vertical, -0.624, 1e-12);
}

// One non-finite coordinate, in either position, must turn both outputs into NaN.
TEST(ReferenceField, NonFiniteSiteGivesNaN) {
    double horizontal = 0;
    double vertical = 0;
    computeReferenceField(std::numeric_limits<double>::quiet_NaN(), 0, &horizontal, &vertical);
    EXPECT_TRUE(std::isnan(horizontal) && std::isnan(vertical));
    computeReferenceField(0, std::numeric_limits<double>::infinity(), &horizontal, &vertical);
    EXPECT_TRUE(std::isnan(horizontal) && std::isnan(vertical));
}

}  // namespace
}  // namespace thulcara
