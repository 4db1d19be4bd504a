// The eight-lane sine, cosine and arc tangent of the soft-iron choice's
// heading residuals, against the C library's, and the residuals they give
// against a plain computation with the C library.
#include "api/heading_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "api/generated_log.h"
#include "thulcara/calibration.hpp"

namespace thulcara {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// The lanes agree with the C library to a few units in the last place:
// sine and cosine within 2 eps absolute (values in [−1, 1]), the arc tangent
// within 4 eps of its magnitude.
TEST(HeadingLanes, SineCosineAndArcTangentFollowTheCLibrary) {
    std::mt19937_64 rng(20261224);
    std::uniform_real_distribution<double> wide(-heading::kLaneAngleLimit, heading::kLaneAngleLimit);
    std::uniform_real_distribution<double> turn(-4.0, 4.0);
    std::vector<double> angles = {0.0, -0.0, 1e-300, 0.5, 3.141592653589793 / 2, -3.141592653589793 / 2,
                                  3.141592653589793, -3.141592653589793, 2 * 3.141592653589793,
                                  heading::kLaneAngleLimit, -heading::kLaneAngleLimit};
    while (angles.size() % heading::kLanes != 0) angles.push_back(turn(rng));
    for (int i = 0; i < 40000; ++i) angles.push_back(i % 2 == 0 ? turn(rng) : wide(rng));
    for (std::size_t start = 0; start < angles.size(); start += heading::kLanes) {
        heading::Lanes x;
        for (int l = 0; l < heading::kLanes; ++l) x[l] = angles[start + static_cast<std::size_t>(l)];
        heading::Lanes s;
        heading::Lanes c;
        heading::sineCosine(x, s, c);
        for (int l = 0; l < heading::kLanes; ++l) {
            ASSERT_NEAR(s[l], std::sin(x[l]), 2 * kEps) << "sin " << x[l];
            ASSERT_NEAR(c[l], std::cos(x[l]), 2 * kEps) << "cos " << x[l];
        }
    }
    std::uniform_real_distribution<double> coordinate(-2.0, 2.0);
    std::vector<double> ys = {0.0, -0.0, 1.0, -1.0, 1.0, 0.0, -0.0, 1e-200};
    std::vector<double> xs = {1.0, 1.0, 0.0, 0.0, -1.0, -1.0, -1.0, -3.0};
    for (int i = 0; i < 40000; ++i) {
        ys.push_back(coordinate(rng) * (i % 5 == 0 ? 1e-6 : 1.0));
        xs.push_back(coordinate(rng));
    }
    for (std::size_t start = 0; start + heading::kLanes <= ys.size(); start += heading::kLanes) {
        heading::Lanes y;
        heading::Lanes x;
        for (int l = 0; l < heading::kLanes; ++l) {
            y[l] = ys[start + static_cast<std::size_t>(l)];
            x[l] = xs[start + static_cast<std::size_t>(l)];
        }
        const heading::Lanes a = heading::arcTangent2(y, x);
        for (int l = 0; l < heading::kLanes; ++l) {
            const double expected = std::atan2(y[l], x[l]);
            ASSERT_NEAR(a[l], expected, 4 * kEps * std::fabs(expected) + 1e-300)
                << "atan2(" << y[l] << ", " << x[l] << ")";
            ASSERT_EQ(std::signbit(a[l]), std::signbit(expected)) << y[l] << ", " << x[l];
        }
    }
}

// RMS of the tilt-compensated heading against the yaw, circular mean offset
// removed, as a plain loop with the C library computes it.
double plainHeadingResidual(const HardSoftIron& c, const std::vector<Vec3>& readings,
                            const std::vector<Vec3>& attitude) {
    std::vector<double> errors;
    double sumSin = 0.0;
    double sumCos = 0.0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const double cp = std::cos(attitude[i][1]), sp = std::sin(attitude[i][1]);
        const double cr = std::cos(attitude[i][2]), sr = std::sin(attitude[i][2]);
        const Vec3& m = readings[i];
        const Vec3 d{m[0] - c.hardIron[0], m[1] - c.hardIron[1], m[2] - c.hardIron[2]};
        Vec3 b{};
        for (std::size_t r = 0; r < 3; ++r) {
            b[r] = c.softIron[3 * r] * d[0] + c.softIron[3 * r + 1] * d[1] + c.softIron[3 * r + 2] * d[2];
        }
        const double y1 = cr * b[1] - sr * b[2];
        const double x2 = cp * b[0] + sp * (sr * b[1] + cr * b[2]);
        const double e = std::remainder(std::atan2(-y1, x2) - attitude[i][0], 2 * 3.141592653589793);
        errors.push_back(e);
        sumSin += std::sin(e);
        sumCos += std::cos(e);
    }
    const double offset = std::atan2(sumSin, sumCos);
    double sum = 0.0;
    for (double e : errors) {
        const double d = std::remainder(e - offset, 2 * 3.141592653589793);
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(errors.size())) * 180.0 / 3.141592653589793;
}

TEST(HeadingLanes, TheSoftIronChoicesResidualsAreThePlainOnes) {
    testing::LogRecipe recipe;
    recipe.count = 803;  // not a multiple of the eight lanes
    recipe.mountingDegrees = 3.0;
    recipe.magneticNoise = 0.003;
    const testing::GeneratedLog log = testing::generateLog(recipe);
    CalibrationOptions options;
    options.latitude = 52.51;
    options.longitude = 13.33;
    options.lag = LagMode::Off;
    const CalibrationSummary summary = calibrate(log.input(), options);
    ASSERT_TRUE(std::isfinite(summary.generalHeadingResidualDegrees));
    const HardSoftIron symmetric{summary.polar.symmetric, summary.general.hardIron};
    EXPECT_NEAR(summary.generalHeadingResidualDegrees,
                plainHeadingResidual(summary.general, log.magnetic, log.attitude),
                1e-9 * summary.generalHeadingResidualDegrees);
    EXPECT_NEAR(summary.symmetricHeadingResidualDegrees,
                plainHeadingResidual(symmetric, log.magnetic, log.attitude),
                1e-9 * summary.symmetricHeadingResidualDegrees);

    // The same attitudes written with the pitch beyond ±90° (yaw + π,
    // π − pitch, roll + π is the same rotation): the levelled heading turns
    // by half a turn, in whole blocks of lanes and in the last one, and a
    // pitch beyond 3 takes its remainder of a turn.
    testing::GeneratedLog flipped = log;
    for (Vec3& a : flipped.attitude) {
        a = {a[0] + 3.141592653589793, (a[1] >= 0.0 ? 1.0 : -1.0) * 3.141592653589793 - a[1],
             a[2] + 3.141592653589793};
    }
    const CalibrationSummary upsideDown = calibrate(flipped.input(), options);
    ASSERT_TRUE(std::isfinite(upsideDown.generalHeadingResidualDegrees));
    EXPECT_NEAR(upsideDown.generalHeadingResidualDegrees,
                plainHeadingResidual(upsideDown.general, flipped.magnetic, flipped.attitude),
                1e-9 * upsideDown.generalHeadingResidualDegrees);
    EXPECT_NEAR(upsideDown.generalHeadingResidualDegrees, summary.generalHeadingResidualDegrees,
                1e-6 * summary.generalHeadingResidualDegrees);
}

}  // namespace
}  // namespace thulcara
