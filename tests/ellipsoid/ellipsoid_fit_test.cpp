// The attitude-free ellipsoid fit: recovers a symmetric soft iron and the
// hard iron from readings alone, in any unit; refuses readings that do not
// span an ellipsoid; and agrees with the factory calibration on a recorded
// log up to the rotation it cannot see.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "api/generated_log.h"
#include "ellipsoid/ellipsoid_fit.h"
#include "tests/support/recorded_log.h"
#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"

namespace thulcara {
namespace {

using testing::GeneratedLog;
using testing::LogRecipe;
using testing::generateLog;
using testing::relativeDifference;

struct EllipsoidCase {
    const char* name;
    double unit;   // readings per gauss
    double noise;  // fraction of the intensity
    double tolerance;  // relative, of S and h
};

void PrintTo(const EllipsoidCase& c, std::ostream* os) { *os << c.name; }

class EllipsoidRecoveryTest : public ::testing::TestWithParam<EllipsoidCase> {};

// Noise-free: the refinement converges to rounding (1e-9 leaves room for the
// conditioning of a sweep that does not cover the sphere evenly). At 0.5 %
// noise the error is noise-limited near 1e-3.
TEST_P(EllipsoidRecoveryTest, RecoversSymmetricSoftIronAndHardIron) {
    const EllipsoidCase& c = GetParam();
    LogRecipe recipe;
    recipe.unit = c.unit;
    recipe.hardIron = {0.21 * c.unit, -0.13 * c.unit, 0.08 * c.unit};
    recipe.magneticNoise = c.noise;
    const GeneratedLog log = generateLog(recipe);  // symmetric S, no mounting rotation
    const double intensity = referenceField(52.51, 13.33).intensity;
    const EllipsoidFit fit = fitEllipsoid(log.magnetic, intensity, LeastSquaresOptions{});
    ASSERT_TRUE(fit.ok) << fit.failure;
    EXPECT_LT(relativeDifference(fit.result, log.truth), c.tolerance);
    EXPECT_EQ(fit.result.softIron[1], fit.result.softIron[3]);  // S symmetric, bit for bit
    // The geometric refinement never ends above its algebraic start's
    // geometric cost.
    EXPECT_LE(fit.refinement.plainFinalCost, fit.refinement.plainInitialCost);
}

const EllipsoidCase kEllipsoidCases[] = {
    {"gauss_exact", 1.0, 0.0, 1e-9},
    {"microtesla_exact", 100.0, 0.0, 1e-9},
    {"raw_counts_exact", 1090.0, 0.0, 1e-9},
    {"microtesla_noisy", 100.0, 0.005, 3e-3},
};

INSTANTIATE_TEST_SUITE_P(Generated, EllipsoidRecoveryTest, ::testing::ValuesIn(kEllipsoidCases),
                         [](const ::testing::TestParamInfo<EllipsoidCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(EllipsoidFit, RefusesReadingsThatSpanNoEllipsoid) {
    LogRecipe planar;
    planar.planar = true;  // a turn about the vertical: the readings lie near a circle
    const GeneratedLog log = generateLog(planar);
    std::vector<Vec3> flat = log.magnetic;
    for (Vec3& m : flat) m[2] = 0.0;  // exactly in a plane
    const EllipsoidFit plane = fitEllipsoid(flat, 0.5, LeastSquaresOptions{});
    EXPECT_FALSE(plane.ok);
    EXPECT_FALSE(isFinite(plane.result));

    EXPECT_FALSE(fitEllipsoid(std::vector<Vec3>(5, Vec3{1, 2, 3}), 0.5, {}).ok) << "too few";
    std::vector<Vec3> withNaN = generateLog(LogRecipe{}).magnetic;
    withNaN[7][1] = std::nan("");
    EXPECT_FALSE(fitEllipsoid(withNaN, 0.5, {}).ok) << "a NaN reading";
}

TEST(EllipsoidFit, RecordedLogAgreesWithTheFactoryCalibrationUpToScale) {
    // The factory-calibrated readings of a recorded log: the fit's S is near
    // a multiple of the identity (2 % magnitude variation of the factory
    // calibration) and h near zero (within 1 µT).
    const LogParseResult parsed =
        testing::parseRecordedLog("broad-02-slow-rotation.csv", AttitudeColumns::None);
    ASSERT_TRUE(parsed.ok);
    const EllipsoidFit fit = fitEllipsoid(parsed.log.magnetic, 0.5, LeastSquaresOptions{});
    ASSERT_TRUE(fit.ok) << fit.failure;
    const double scale = fit.result.softIron[0];
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(fit.result.softIron[3 * r + c], r == c ? scale : 0.0, 0.03 * scale);
        }
        EXPECT_LT(std::fabs(fit.result.hardIron[r]), 1.0);
    }
}

}  // namespace
}  // namespace thulcara
