// The high-level calibration API: any unit gives the same calibration up to
// the unit, the exact paths keep the entry points' bits, the summary carries
// what the report needs, and misuse is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "api/generated_log.h"
#include "thulcara/calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara {
namespace {

using testing::GeneratedLog;
using testing::LogRecipe;
using testing::generateLog;
using testing::relativeDifference;

constexpr double kLatitude = 52.51;
constexpr double kLongitude = 13.33;

/// The calibration of readings in another unit (m' = c·m) expressed in the
/// original unit: S = S'·c, h = h'/c.
HardSoftIron inOriginalUnit(const HardSoftIron& scaled, double c) {
    HardSoftIron out;
    for (std::size_t i = 0; i < 9; ++i) out.softIron[i] = scaled.softIron[i] * c;
    for (std::size_t i = 0; i < 3; ++i) out.hardIron[i] = scaled.hardIron[i] / c;
    return out;
}

// ---- any unit ----------------------------------------------------------------

struct UnitCase {
    const char* name;
    Unit unit;
    double perMicrotesla;  // readings in this unit per µT
};

constexpr UnitCase kUnits[] = {
    {"tesla", Unit::Tesla, 1e-6},
    {"gauss", Unit::Gauss, 1e-2},
    {"milligauss", Unit::Milligauss, 10.0},
    {"microtesla", Unit::Microtesla, 1.0},
    {"nanotesla", Unit::Nanotesla, 1e3},
    {"counts_1090_per_gauss", Unit::Counts, 10.9},
    {"counts_1e8", Unit::Counts, 1e8},
};

struct KindCase {
    const char* name;
    CalibrationKind kind;
    int method;
    bool planar;
};

constexpr KindCase kKinds[] = {
    {"bulk3d_method1", CalibrationKind::AttitudeAided3d, 1, false},
    {"bulk3d_method2", CalibrationKind::AttitudeAided3d, 2, false},
    {"planar2d", CalibrationKind::Planar2d, 2, true},
    {"filter", CalibrationKind::SequentialFilter, 2, false},
    {"ellipsoid", CalibrationKind::Ellipsoid3d, 2, false},
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class AnyUnitTest : public ::testing::TestWithParam<std::tuple<KindCase, UnitCase>> {};

// The rescaling makes the fit see the same numbers whatever the unit, so the
// results agree to rounding: relative 1e-9 covers the few ulps the scale
// factor's rounding moves each reading, amplified by the iterations.
TEST_P(AnyUnitTest, GivesTheSameCalibrationUpToTheUnit) {
    const auto& [kind, unit] = GetParam();
    LogRecipe recipe;
    recipe.count = 600;
    recipe.planar = kind.planar;
    recipe.magneticNoise = 0.005;
    const GeneratedLog log = generateLog(recipe);  // µT
    CalibrationOptions options;
    options.kind = kind.kind;
    options.startMethod = kind.method;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    const CalibrationSummary reference = calibrate(log.input(), options);
    ASSERT_TRUE(reference.failure.empty()) << reference.failure;

    std::vector<Vec3> converted = log.magnetic;
    for (Vec3& m : converted)
        for (double& v : m) v *= unit.perMicrotesla;
    CalibrationInput input = log.input();
    input.magnetic = converted;
    options.unit = unit.unit;
    if (unit.unit == Unit::Counts) {
        options.countsPerUnit = unit.perMicrotesla * 100.0;
        options.countsUnit = Unit::Gauss;
    }
    const CalibrationSummary other = calibrate(input, options);
    ASSERT_TRUE(other.failure.empty()) << other.failure;
    EXPECT_LT(relativeDifference(inOriginalUnit(other.calibration, unit.perMicrotesla),
                                 reference.calibration),
              1e-9);
    EXPECT_EQ(other.unit, unit.unit);
    EXPECT_NEAR(other.gaussPerInputUnit * unit.perMicrotesla, 0.01, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Scales, AnyUnitTest, ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kUnits)),
    [](const ::testing::TestParamInfo<AnyUnitTest::ParamType>& row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

TEST(CalibrationApi, AttitudeAidedFitRecoversTheGeneratedCalibration) {
    // Noise-free generated log: the fit recovers S and h to the solver's
    // convergence; it stops once the cost is at most 1e-4·N gauss², which
    // leaves relative errors of a few 1e-6.
    const GeneratedLog log = generateLog(LogRecipe{});
    CalibrationOptions options;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    options.lag = LagMode::Off;  // the generated log has none to estimate
    const CalibrationSummary summary = calibrate(log.input(), options);
    EXPECT_EQ(summary.solver, Solver::GaussNewton);
    EXPECT_GT(summary.iterations, 0);
    EXPECT_LT(relativeDifference(summary.calibration, log.truth), 1e-5);
}

// ---- the exact paths keep the entry points' bits -----------------------------

TEST(CalibrationApi, WithoutRescalingTheBulkFitIsTheEntryPointBitForBit) {
    LogRecipe recipe;
    recipe.unit = 1.0;  // gauss, the entry points' own range
    recipe.hardIron = {0.02, -0.01, 0.005};
    recipe.magneticNoise = 0.01;
    const GeneratedLog log = generateLog(recipe);
    const std::size_t n = log.magnetic.size();
    std::vector<double> magnetic(3 * n);
    std::vector<double> ypr(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            magnetic[i + n * k] = log.magnetic[i][k];
            ypr[i + n * k] = log.attitude[i][k];
        }
    }
    emxArray_real_T* m = emxCreateWrapper_real_T(magnetic.data(), static_cast<int>(n), 3);
    emxArray_real_T* a = emxCreateWrapper_real_T(ypr.data(), static_cast<int>(n), 3);
    for (int method : {2}) {
        double hsiMatrix[9];
        double hsiVector[3];
        TCHSI3DBULK_process(m, a, kLatitude, kLongitude, method, hsiMatrix, hsiVector);
        CalibrationOptions options;
        options.latitude = kLatitude;
        options.longitude = kLongitude;
        options.startMethod = method;
        options.rescale = false;
        options.lag = LagMode::Off;
        options.softIron = SoftIronModel::General;
        options.crossCheckLimitDegrees = 0.0;
        const CalibrationSummary summary = calibrate(log.input(), options);
        ASSERT_EQ(summary.solver, Solver::GaussNewton);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(summary.calibration.softIron[static_cast<std::size_t>(3 * r + c)],
                          hsiMatrix[r + 3 * c])
                    << "method " << method;
            }
            EXPECT_EQ(summary.calibration.hardIron[static_cast<std::size_t>(r)], hsiVector[r]);
        }
    }
    emxDestroyArray_real_T(m);
    emxDestroyArray_real_T(a);
}

TEST(CalibrationApi, HelpersGiveTheEntryPointsBits) {
    const Vec3 ypr{0.3, -1.1, 2.9};
    double gravity[3];
    TCHSI_computeGravityFromYpr(ypr.data(), gravity);
    const Vec3 g = gravityFromYawPitchRoll(ypr);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(g[k], gravity[k]);
    // The accelerometer's attitude has that sample's direction (rounding only).
    const Vec3 acc{1.5, -2.0, -9.0};
    const Vec3 up = gravityFromYawPitchRoll(attitudeFromAcceleration(acc));
    const double length = std::sqrt(1.5 * 1.5 + 2.0 * 2.0 + 9.0 * 9.0);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(up[k], acc[k] / length, 1e-15);
    EXPECT_TRUE(std::isnan(attitudeFromAcceleration({0.0, 0.0, 0.0})[1]));
}

TEST(CalibrationApi, ReferenceFieldOfTheDipoleAndAGivenOne) {
    const ReferenceField dipole = referenceField(kLatitude, kLongitude);
    EXPECT_NEAR(dipole.intensity, std::hypot(dipole.horizontal, dipole.vertical), 1e-16);
    EXPECT_GT(dipole.inclinationDegrees, 60.0);  // mid-northern latitude: steep dip
    const ReferenceField given = referenceFieldFrom(dipole.intensity, dipole.inclinationDegrees);
    EXPECT_NEAR(given.horizontal, dipole.horizontal, 1e-15);
    EXPECT_NEAR(given.vertical, dipole.vertical, 1e-15);
    EXPECT_TRUE(std::isnan(referenceField(std::nan(""), 0.0).intensity));

    // A fit with the override gives the intensity asked for.
    const GeneratedLog log = generateLog(LogRecipe{});
    CalibrationOptions options;
    options.fieldIntensity = 0.5;
    options.fieldInclination = 70.0;
    const CalibrationSummary summary = calibrate(log.input(), options);
    ASSERT_TRUE(summary.failure.empty()) << summary.failure;
    EXPECT_TRUE(summary.fieldOverridden);
    EXPECT_FALSE(summary.haveDipole);
    double sum = 0.0;
    for (const Vec3& v : summary.calibrated) sum += std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    EXPECT_NEAR(sum / static_cast<double>(summary.calibrated.size()), 0.5, 0.5 * 0.01);
}

// The 2D fit with a given field: the dipole's own field given as numbers is
// the located fit (to the rounding of cos and sin of the inclination), and a
// given field takes precedence over the location: on a log recorded in
// another field it is what lets the fit find the sensor's calibration.
TEST(CalibrationApi, PlanarFitTakesTheGivenField) {
    LogRecipe recipe;
    recipe.count = 600;
    recipe.planar = true;
    recipe.magneticNoise = 0.005;
    CalibrationOptions options;
    options.kind = CalibrationKind::Planar2d;
    options.lag = LagMode::Off;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    const GeneratedLog here = generateLog(recipe);
    const CalibrationSummary located = calibrate(here.input(), options);
    ASSERT_TRUE(located.failure.empty()) << located.failure;
    CalibrationOptions given = options;
    given.latitude = std::nan("");
    given.longitude = std::nan("");
    given.fieldIntensity = located.field.intensity;
    given.fieldInclination = located.field.inclinationDegrees;
    const CalibrationSummary same = calibrate(here.input(), given);
    ASSERT_TRUE(same.failure.empty()) << same.failure;
    EXPECT_TRUE(same.fieldOverridden);
    EXPECT_LT(relativeDifference(same.calibration, located.calibration), 1e-12);

    // Recorded far south, calibrated with the location still set here.
    recipe.latitude = -35.0;
    recipe.longitude = 150.0;
    const GeneratedLog there = generateLog(recipe);
    const ReferenceField field = referenceField(recipe.latitude, recipe.longitude);
    const CalibrationSummary wrong = calibrate(there.input(), options);
    given = options;
    given.fieldIntensity = field.intensity;
    given.fieldInclination = field.inclinationDegrees;
    const CalibrationSummary right = calibrate(there.input(), given);
    ASSERT_TRUE(right.failure.empty()) << right.failure;
    EXPECT_TRUE(right.fieldOverridden);
    EXPECT_NEAR(right.field.horizontal, field.horizontal, 1e-15);
    // The given field wins over the location: the fit is the one located
    // where the log was recorded, far closer to the sensor's calibration
    // than the fit in the wrong field.
    CalibrationOptions locatedThere = options;
    locatedThere.latitude = recipe.latitude;
    locatedThere.longitude = recipe.longitude;
    const CalibrationSummary reference = calibrate(there.input(), locatedThere);
    EXPECT_LT(relativeDifference(right.calibration, reference.calibration), 1e-12);
    EXPECT_GT(relativeDifference(wrong.calibration, there.truth),
              5.0 * relativeDifference(right.calibration, there.truth));
}

// ---- the summary ---------------------------------------------------------------

TEST(CalibrationApi, ReportsTheMountingRotationAndSplitsItOff) {
    LogRecipe recipe;
    recipe.mountingAxis = {0.6, 0.0, 0.8};
    recipe.mountingDegrees = 4.0;
    const GeneratedLog log = generateLog(recipe);
    CalibrationOptions options;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    options.softIron = SoftIronModel::Symmetric;
    options.lag = LagMode::Off;
    const CalibrationSummary summary = calibrate(log.input(), options);
    ASSERT_TRUE(summary.failure.empty()) << summary.failure;
    // S_fit = Rᵀ·S: the split's rotation is Rᵀ, 4° about −axis.
    EXPECT_NEAR(summary.polar.angleDegrees, 4.0, 1e-4);
    EXPECT_NEAR(summary.polar.axis[0], -0.6, 1e-4);
    EXPECT_NEAR(summary.polar.axis[2], -0.8, 1e-4);
    // The symmetric model returns P; the general S stays in the summary.
    EXPECT_EQ(summary.calibration.softIron, summary.polar.symmetric);
    EXPECT_LT(relativeDifference(summary.general, log.truth), 1e-5);
    EXPECT_EQ(summary.calibration.hardIron, summary.general.hardIron);
    EXPECT_NE(summary.BriefReport().find("rotation 4.00 deg"), std::string::npos)
        << summary.BriefReport();
    EXPECT_NE(summary.FullReport().find("general S before the split"), std::string::npos);
}

TEST(CalibrationApi, SummaryCarriesThePerSampleData) {
    LogRecipe recipe;
    recipe.count = 300;
    const GeneratedLog log = generateLog(recipe);
    CalibrationOptions options;
    options.kind = CalibrationKind::SequentialFilter;
    options.keepTrajectory = true;
    options.lag = LagMode::Off;
    const CalibrationSummary summary = calibrate(log.input(), options);
    EXPECT_EQ(summary.solver, Solver::SequentialFilter);
    EXPECT_EQ(summary.readings.size(), 300u);
    EXPECT_EQ(summary.gravity.size(), 300u);
    EXPECT_EQ(summary.calibrated.size(), 300u);
    EXPECT_EQ(summary.sampleIndices.back(), 299u);
    ASSERT_EQ(summary.trajectory.size(), 300u);
    EXPECT_EQ(summary.trajectory.back(), summary.finalState);
    EXPECT_EQ(summary.targetMagnitude, 1.0);
    EXPECT_EQ(summary.rescale.rule, "2.5 / median magnitude");
}

TEST(CalibrationApi, WithoutPerSampleDataTheResultAndReportAreTheSame) {
    const GeneratedLog log = generateLog(LogRecipe{});
    CalibrationOptions options;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    const CalibrationSummary full = calibrate(log.input(), options);
    options.perSampleData = false;
    const CalibrationSummary lean = calibrate(log.input(), options);
    EXPECT_TRUE(lean.readings.empty());
    EXPECT_TRUE(lean.gravity.empty());
    EXPECT_TRUE(lean.calibrated.empty());
    EXPECT_EQ(lean.sampleIndices, full.sampleIndices);
    EXPECT_EQ(lean.calibration.softIron, full.calibration.softIron);
    EXPECT_EQ(lean.calibration.hardIron, full.calibration.hardIron);
    EXPECT_EQ(summaryJson(lean, ReportContext{}), summaryJson(full, ReportContext{}));
    ASSERT_EQ(full.readings.size(), full.sampleIndices.size());
    EXPECT_EQ(full.calibrated, applyCalibration(full.calibration, full.readings));
}

// Above kCrossCheckSamples readings the cross-check fits a strided
// subsample; the main fit is the same fit of every reading, and its
// disagreement with the subsample's ellipsoid stays near the whole set's.
TEST(CalibrationApi, TheCrossCheckOfALargeLogFitsASubsample) {
    LogRecipe recipe;
    recipe.count = kCrossCheckSamples + 1000;
    const GeneratedLog log = generateLog(recipe);
    CalibrationOptions options;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    options.lag = LagMode::Off;
    const CalibrationSummary summary = calibrate(log.input(), options);
    EXPECT_EQ(summary.solver, Solver::GaussNewton);
    EXPECT_EQ(summary.sampleIndices.size(), log.magnetic.size());
    // Noise-free log: both fits find the truth, so they agree to well below
    // a hundredth of a degree.
    EXPECT_LT(summary.crossCheckDegrees, 0.01);
    EXPECT_LT(relativeDifference(summary.crossCheck, log.truth), 1e-4);
}

TEST(CalibrationApi, AnEmptyLogFailsVisiblyWithNaN) {
    CalibrationOptions options;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    const CalibrationSummary summary = calibrate(CalibrationInput{}, options);
    EXPECT_FALSE(summary.failure.empty());
    EXPECT_FALSE(isFinite(summary.calibration));
    EXPECT_NE(summary.BriefReport().find("FAILED"), std::string::npos);
}

TEST(CalibrationApi, MisuseThrows) {
    const GeneratedLog log = generateLog(LogRecipe{});
    CalibrationOptions located;
    located.latitude = kLatitude;
    located.longitude = kLongitude;

    CalibrationInput shortAttitude = log.input();
    shortAttitude.attitude = shortAttitude.attitude.first(10);
    EXPECT_THROW((void)calibrate(shortAttitude, located), std::invalid_argument);

    EXPECT_THROW((void)calibrate(log.input(), CalibrationOptions{}), std::invalid_argument)
        << "no location and no field";

    CalibrationOptions badMethod = located;
    badMethod.startMethod = 3;
    EXPECT_THROW((void)calibrate(log.input(), badMethod), std::invalid_argument);

    CalibrationInput noAttitude = log.input();
    noAttitude.attitude = {};
    EXPECT_THROW((void)calibrate(noAttitude, located), std::invalid_argument);
}

TEST(CalibrationApi, UnitsAndTheirScales) {
    struct Row {
        Unit unit;
        double countsPerUnit;
        Unit countsUnit;
        double gaussPerUnit;  // NaN: not known
        const char* name;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {Unit::Microtesla, nan, Unit::Gauss, 0.01, "uT"},
        {Unit::Nanotesla, nan, Unit::Gauss, 1e-5, "nT"},
        {Unit::Tesla, nan, Unit::Gauss, 1e4, "T"},
        {Unit::Milligauss, nan, Unit::Gauss, 1e-3, "mG"},
        {Unit::Gauss, nan, Unit::Gauss, 1.0, "G"},
        {Unit::Counts, 1090.0, Unit::Gauss, 1.0 / 1090.0, "counts"},
        {Unit::Counts, 20.0, Unit::Microtesla, 0.01 / 20.0, "counts"},
        {Unit::Counts, nan, Unit::Gauss, nan, "counts"},
        {Unit::Counts, -3.0, Unit::Gauss, nan, "counts"},
        {Unit::Unknown, nan, Unit::Gauss, nan, "unknown"},
    };
    for (const Row& row : rows) {
        const double g = gaussPerInputUnit(row.unit, row.countsPerUnit, row.countsUnit);
        if (std::isnan(row.gaussPerUnit)) {
            EXPECT_TRUE(std::isnan(g)) << row.name;
        } else {
            EXPECT_DOUBLE_EQ(g, row.gaussPerUnit) << row.name;
        }
        EXPECT_STREQ(unitName(row.unit), row.name);
    }
}

}  // namespace
}  // namespace thulcara
