#include "thulcara/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/quality/quality_test_support.h"


namespace thulcara {
namespace {

using testing::gravityUp;
using testing::kPi;
using testing::sensorFromNed;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// Field b = C·n and gravity C·(0, 0, −1) for a spread of attitudes: an
/// ideal, fully covering 3D log.
struct IdealLog {
    std::vector<Vec3> fields;
    std::vector<Vec3> gravity;
};

IdealLog idealLog(double intensity, double inclination, int count) {
    IdealLog log;
    const Vec3 north{intensity * std::cos(inclination), 0.0, intensity * std::sin(inclination)};
    for (int i = 0; i < count; ++i) {
        const double s = static_cast<double>(i) / count;
        const Vec3 ypr{2.0 * kPi * 1.5 * s, 1.4 * std::sin(2.0 * kPi * 5.0 * s), 2.0 * kPi * 4.0 * s};
        const Vec3 g = gravityUp(ypr);
        const Vec3 b = sensorFromNed(ypr, north);
        log.fields.push_back(b);
        log.gravity.push_back(g);
    }
    return log;
}

TEST(QualityFigures, IdealFieldHasNoErrorAConstantDipAndFullCoverage) {
    const double inclination = 68.0 * kPi / 180.0;
    const IdealLog log = idealLog(0.5, inclination, 4000);
    const QualityFigures q = measureQuality(log.fields, log.gravity, 0.5, Vec3{});
    EXPECT_EQ(q.samples, 4000U);
    // Rotations keep the length to a few rounding errors.
    EXPECT_LT(q.magnitudeRms, 8 * kEpsilon);
    EXPECT_LT(q.magnitudeWorst, 8 * kEpsilon);
    // Field and up make 90° + inclination; acos near 158° loses about
    // eps/sin(angle) of precision, far below the tolerance.
    EXPECT_NEAR(q.angleMeanDegrees, 90.0 + 68.0, 1e-9);
    EXPECT_LT(q.angleSpreadDegrees, 1e-9);
    EXPECT_GT(q.sphereCoverage, 0.9);
    EXPECT_GT(q.planarity, 0.3);
}

TEST(QualityFigures, MagnitudeErrorsAreRelativeToTheTarget) {
    // Magnitudes 1.1, 0.9, 1.0, 1.2 against 1: errors 0.1, 0.1, 0, 0.2.
    const std::vector<Vec3> fields{{1.1, 0, 0}, {0, 0.9, 0}, {0, 0, 1.0}, {0, -1.2, 0}};
    const std::vector<Vec3> gravity(4, Vec3{0, 0, 1});
    const QualityFigures q = measureQuality(fields, gravity, 1.0, Vec3{});
    EXPECT_NEAR(q.magnitudeRms, std::sqrt((0.01 + 0.01 + 0.0 + 0.04) / 4.0), 16 * kEpsilon);
    EXPECT_NEAR(q.magnitudeWorst, 0.2, 16 * kEpsilon);
    EXPECT_NEAR(q.angleMeanDegrees, (90.0 + 90.0 + 0.0 + 90.0) / 4.0, 1e-12);
}

TEST(QualityFigures, CoverageCountsBinsAndPlanarityFindsARing) {
    // A horizontal ring about a centre: every heading, one band of the sphere, planar.
    const Vec3 centre{5.0, -3.0, 2.0};
    std::vector<Vec3> ring;
    for (int i = 0; i < 360; ++i) {
        const double a = 2.0 * kPi * i / 360.0;
        ring.push_back({centre[0] + std::cos(a), centre[1] + std::sin(a), centre[2] + 0.1});
    }
    const std::vector<Vec3> up(ring.size(), Vec3{0, 0, 1});
    const QualityFigures q = measureQuality(ring, up, 1.0, centre);
    EXPECT_DOUBLE_EQ(q.headingCoverage, 1.0);
    EXPECT_DOUBLE_EQ(q.sphereCoverage, static_cast<double>(kSphereSectors) / kSphereBins);
    EXPECT_LT(q.planarity, 1e-12);

    // One direction repeated fills one bin and one heading sector.
    const std::vector<Vec3> same(10, Vec3{1.0, 2.0, 0.5});
    const QualityFigures one = measureQuality(same, std::vector<Vec3>(10, Vec3{0, 0, 1}), 1.0, Vec3{});
    EXPECT_DOUBLE_EQ(one.sphereCoverage, 1.0 / kSphereBins);
    EXPECT_DOUBLE_EQ(one.headingCoverage, 1.0 / kHeadingBins);
}

TEST(QualityFigures, NonFiniteFieldsGiveNaNFigures) {
    const std::vector<Vec3> fields{{1, 0, 0}, {std::nan(""), 0, 0}};
    const QualityFigures q = measureQuality(fields, std::vector<Vec3>(2, Vec3{0, 0, 1}), 1.0, Vec3{});
    EXPECT_TRUE(std::isnan(q.magnitudeRms));
    EXPECT_TRUE(std::isnan(q.magnitudeWorst));
    EXPECT_TRUE(std::isnan(q.angleSpreadDegrees));
}

struct VerdictCase {
    const char* name;
    FitKind kind;
    bool nanCalibration;
    double rmsBefore;
    double rmsAfter;
    double coverage;
    double planarity;
    std::size_t samples;
    bool poor;
    const char* warningPart;  // "" when no warning is expected
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, FlagsPoorResults) {
    const VerdictCase& c = GetParam();
    QualityFigures before;
    before.samples = c.samples;
    before.magnitudeRms = c.rmsBefore;
    before.sphereCoverage = before.headingCoverage = c.coverage;
    before.planarity = c.planarity;
    before.angleSpreadDegrees = 5.0;
    QualityFigures after = before;
    after.magnitudeRms = c.rmsAfter;
    after.angleSpreadDegrees = 1.0;
    HardSoftIron calibration{{0.01, 0.0, 0.0, 0.0, 0.01, 0.0, 0.0, 0.0, 0.01}, {}};
    if (c.nanCalibration) {
        calibration.softIron[4] = std::nan("");
    }
    const Assessment a = assessCalibration(c.kind, calibration, before, after);
    EXPECT_EQ(a.poor, c.poor);
    if (*c.warningPart == '\0') {
        EXPECT_TRUE(a.warnings.empty()) << a.warnings.front();
    } else {
        ASSERT_FALSE(a.warnings.empty());
        EXPECT_NE(a.warnings.front().find(c.warningPart), std::string::npos) << a.warnings.front();
    }
}

const VerdictCase kVerdicts[] = {
    {"Good3d", FitKind::Bulk3d, false, 0.2, 0.005, 0.9, 0.5, 600, false, ""},
    {"NaN", FitKind::Bulk2d, true, 0.2, 0.005, 0.9, 0.5, 600, true, "not finite"},
    {"TooFew", FitKind::Bulk3d, false, 0.2, 0.005, 0.9, 0.5, 12, true, "Only 12 readings"},
    {"PoorSphereCoverage", FitKind::Filter, false, 0.2, 0.005, 0.3, 0.5, 600, true,
     "Poor coverage"},
    {"PoorHeadingCoverage", FitKind::Bulk2d, false, 0.2, 0.005, 0.3, 0.0, 600, true,
     "Poor coverage: headings"},
    {"PlanarIsFineIn2d", FitKind::Bulk2d, false, 0.2, 0.005, 0.9, 0.0, 600, false, ""},
    {"NearPlanar3d", FitKind::Bulk3d, false, 0.2, 0.005, 0.9, 0.01, 600, true, "Near-planar"},
    {"WorseThanRaw", FitKind::Bulk3d, false, 0.02, 0.03, 0.9, 0.5, 600, true, "fit worse"},
    {"LargeResidual", FitKind::Bulk3d, false, 0.3, 0.08, 0.9, 0.5, 600, true, "still varies"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VerdictTest, ::testing::ValuesIn(kVerdicts),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace thulcara
