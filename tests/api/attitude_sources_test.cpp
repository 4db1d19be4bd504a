// Attitude sources and the soft-iron model choice: the quasi-static selection
// of accelerometer attitude keeps exactly the slow, undisturbed samples and
// beats the unselected fit; too few fall back to the ellipsoid fit; the
// attitude-free path needs no attitude; soft-iron auto keeps a real rotation
// and drops a spurious one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api/generated_log.h"
#include "tests/support/recorded_log.h"
#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"

namespace thulcara {
namespace {

using testing::GeneratedLog;
using testing::LogRecipe;
using testing::generateLog;
using testing::relativeDifference;

CalibrationOptions accelerometerOptions() {
    CalibrationOptions options = testing::plainBulkOptions();
    options.attitude = AttitudeSource::Accelerometer;
    return options;
}

TEST(QuasiStatic, KeepsTheSlowUndisturbedSamplesAndBeatsTheUnselectedFit) {
    // The slow samples of a swinging motion cluster at its turning points, so
    // the attitude-aided fit on them alone is poorly conditioned; the
    // cross-check then takes the ellipsoid fit. Either way the result must
    // beat the fit that trusts the disturbed accelerometer everywhere.
    // Accelerometer disturbance of 3 m/s² per rad/s of motion: fast samples
    // tilt the accelerometer's gravity by degrees.
    LogRecipe recipe;
    recipe.count = 3000;
    recipe.accelerationNoisePerRate = 3.0;
    recipe.magneticNoise = 0.002;
    const GeneratedLog log = generateLog(recipe);
    CalibrationOptions options = accelerometerOptions();  // cross-check off
    const CalibrationSummary onlySelected = calibrate(log.input(), options);

    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < log.magnetic.size(); ++i) {
        const Vec3& a = log.acceleration[i];
        const Vec3& w = log.gyroscope[i];
        const double g = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const double rate = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        if (std::fabs(g - options.quasiStatic.gravity) <= options.quasiStatic.gravityBand * options.quasiStatic.gravity &&
            rate <= options.quasiStatic.maximumRate) {
            expected.push_back(i);
        }
    }
    ASSERT_TRUE(onlySelected.quasiStatic.used);
    EXPECT_EQ(onlySelected.quasiStatic.kept, expected.size());
    EXPECT_EQ(onlySelected.quasiStatic.total, log.magnetic.size());
    EXPECT_EQ(onlySelected.sampleIndices, expected);
    ASSERT_GE(expected.size(), options.quasiStatic.minimumSamples);

    options.crossCheckLimitDegrees = 2.0;
    const CalibrationSummary selected = calibrate(log.input(), options);
    EXPECT_EQ(selected.quasiStatic.kept, expected.size());

    CalibrationOptions everything = options;
    everything.crossCheckLimitDegrees = 0.0;
    everything.quasiStatic.maximumRate = 1e9;
    everything.quasiStatic.gravityBand = 1e9;
    const CalibrationSummary unselected = calibrate(log.input(), everything);
    EXPECT_EQ(unselected.readings.size(), log.magnetic.size());
    EXPECT_LT(relativeDifference(selected.calibration, log.truth),
              0.5 * relativeDifference(unselected.calibration, log.truth));
}

TEST(QuasiStatic, TooFewSamplesFallBackToTheEllipsoidFitAndSaySo) {
    LogRecipe recipe;
    recipe.speed = 4.0;  // everything turns faster than the rate limit
    const GeneratedLog log = generateLog(recipe);
    const CalibrationSummary summary = calibrate(log.input(), accelerometerOptions());
    EXPECT_LT(summary.quasiStatic.kept, 100u);
    EXPECT_EQ(summary.kind, CalibrationKind::Ellipsoid3d);
    EXPECT_EQ(summary.solver, Solver::Ellipsoid);
    EXPECT_NE(summary.quasiStatic.note.find("ellipsoid"), std::string::npos);
    EXPECT_TRUE(isFinite(summary.calibration));
}

TEST(AttitudeFree, CalibratesReadingsAloneWithTheEllipsoidFit) {
    const GeneratedLog log = generateLog(LogRecipe{});  // symmetric soft iron
    CalibrationInput input;
    input.magnetic = log.magnetic;  // no attitude, no time
    CalibrationOptions options;
    options.attitude = AttitudeSource::None;
    options.latitude = 52.51;
    options.longitude = 13.33;
    const CalibrationSummary summary = calibrate(input, options);
    EXPECT_EQ(summary.kind, CalibrationKind::Ellipsoid3d);
    EXPECT_EQ(summary.solver, Solver::Ellipsoid);
    EXPECT_TRUE(summary.gravity.empty());
    EXPECT_LT(relativeDifference(summary.calibration, log.truth), 1e-9);
    EXPECT_NEAR(summary.polar.angleDegrees, 0.0, 1e-9);
}

TEST(SoftIronAuto, KeepsARealRotationWhenTheAttitudeHasAYaw) {
    LogRecipe recipe;
    recipe.mountingAxis = {0.0, 0.6, 0.8};
    recipe.mountingDegrees = 3.0;
    recipe.magneticNoise = 0.003;
    const GeneratedLog log = generateLog(recipe);
    CalibrationOptions options;
    options.latitude = 52.51;
    options.longitude = 13.33;
    const CalibrationSummary summary = calibrate(log.input(), options);  // defaults: auto
    EXPECT_EQ(summary.softIronModel, SoftIronModel::General);
    EXPECT_LT(summary.generalHeadingResidualDegrees, summary.symmetricHeadingResidualDegrees);
    EXPECT_NEAR(summary.polar.angleDegrees, 3.0, 0.05);  // noise-limited
    EXPECT_EQ(summary.calibration.softIron, summary.general.softIron);
}

TEST(SoftIronAuto, DropsTheSpuriousRotationOfARecordedLog) {
    // The factory-calibrated recorded log: the general S carries a rotation
    // of about 2 deg that comes from the attitude, and its headings against
    // the optical yaw are worse than the symmetric factor's.
    const LogParseResult parsed =
        testing::parseRecordedLog("broad-02-slow-rotation.csv", AttitudeColumns::YawPitchRoll);
    ASSERT_TRUE(parsed.ok);
    CalibrationInput input;
    input.magnetic = parsed.log.magnetic;
    input.attitude = parsed.log.attitude;
    input.time = parsed.log.time;
    CalibrationOptions options;
    options.latitude = 52.51;
    options.longitude = 13.33;
    const CalibrationSummary summary = calibrate(input, options);
    EXPECT_EQ(summary.softIronModel, SoftIronModel::Symmetric);
    EXPECT_GT(summary.polar.angleDegrees, 1.0);
    EXPECT_GT(summary.generalHeadingResidualDegrees, summary.symmetricHeadingResidualDegrees);
    EXPECT_EQ(summary.calibration.softIron, summary.polar.symmetric);
    EXPECT_TRUE(summary.lag.applied);
    EXPECT_LT(summary.crossCheckDegrees, 1.0);
}

}  // namespace
}  // namespace thulcara
