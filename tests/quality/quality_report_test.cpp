/*
 * Checks the figures that describe a calibrated magnetometer log and the verdict drawn from them.
 * The first half feeds measureQuality and sphereBinCounts small sets whose answers follow from
 * geometry. The second half generates a noisy distorted log together with its true calibration,
 * spoils one aspect of it and lets assessQuality judge the result. The table of cases compares the
 * joined names of all failed criteria, so an extra failure counts as much as a missing one. The
 * remaining tests cover the 2D rules, the advice that must not change the verdict, the location
 * check, and the text and JSON output.
 */
#include "thulcara/quality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "quality/uncertainty_model.h"
#include "tests/quality/quality_test_support.h"


namespace thulcara {
namespace {

using testing::gravityUp;
using testing::kPi;
using testing::sensorFromNed;

// The spacing of doubles at 1, about 2.2e-16. Tolerances are small multiples of it: 8 · kEpsilon
// is about 1.8e-15.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// Field b = C·n and gravity C·(0, 0, −1) for a spread of attitudes: an
/// ideal, fully covering 3D log.
struct IdealLog {
    // The two arrays run in parallel: entry i of both belongs to the same attitude, which is how
    // measureQuality pairs them.
    std::vector<Vec3> fields;
    std::vector<Vec3> gravity;
};

// Inclination is in radians and positive downwards, as the third component of the north-east-down
// vector shows. No noise is added, so whatever error the figures show is rounding.
IdealLog idealLog(double intensity, double inclination, int count) {
    IdealLog log;
    const Vec3 north{intensity * std::cos(inclination), 0.0, intensity * std::sin(inclination)};
    for (int i = 0; i < count; ++i) {
        // Runs from 0 to just below 1, so the end of the path does not repeat its start.
        const double s = static_cast<double>(i) / count;
        // Yaw makes 1.5 turns, roll 4 and pitch 5 swings of 1.4 rad (about 80°). The differing
        // rates spread the directions over the sphere, and the pitch stays short of 90°.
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
    // The target equals the generated intensity and the centre is zero, so the magnitude errors
    // should vanish.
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
    // With up along z, the first, second and fourth fields are at 90° to it and the third is at
    // 0°, which gives the mean of 67.5° expected below.
    const std::vector<Vec3> gravity(4, Vec3{0, 0, 1});
    const QualityFigures q = measureQuality(fields, gravity, 1.0, Vec3{});
    // The squares sum to 0.06, so the RMS is sqrt(0.015), about 0.122. Dividing by the target
    // changes nothing here because the target is 1.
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
        // The ring lies 0.1 above the centre, so each direction from the centre rises by about
        // 5.7° and falls in the same band. The 1° steps leave no heading sector empty.
        ring.push_back({centre[0] + std::cos(a), centre[1] + std::sin(a), centre[2] + 0.1});
    }
    const std::vector<Vec3> up(ring.size(), Vec3{0, 0, 1});
    const QualityFigures q = measureQuality(ring, up, 1.0, centre);
    EXPECT_DOUBLE_EQ(q.headingCoverage, 1.0);
    EXPECT_DOUBLE_EQ(q.sphereCoverage, static_cast<double>(kSphereSectors) / kSphereBins);
    // Near zero although the ring's plane misses the centre by 0.1: planarity has to come from the
    // spread of the points among themselves, not from their distance to the centre.
    EXPECT_LT(q.planarity, 1e-12);

    // One direction repeated fills one bin and one heading sector.
    const std::vector<Vec3> same(10, Vec3{1.0, 2.0, 0.5});
    const QualityFigures one = measureQuality(same, std::vector<Vec3>(10, Vec3{0, 0, 1}), 1.0, Vec3{});
    EXPECT_DOUBLE_EQ(one.sphereCoverage, 1.0 / kSphereBins);
    EXPECT_DOUBLE_EQ(one.headingCoverage, 1.0 / kHeadingBins);
}

TEST(QualityFigures, SphereBinCountsUseTheCoverageLayout) {
    // Directions with a known bin (band · sectors + sector; sectors start at
    // −x and turn through −y), plus a zero and a non-finite one left out.
    const Vec3 centre{1.0, -2.0, 3.0};
    struct Case {
        Vec3 direction;
        std::size_t bin;
    };
    // The sector follows atan2(y, x) + π. For (0, −1, 0) that is π/2, a quarter turn, hence
    // kSphereSectors / 4. Straight up has x = y = 0 and angle 0, hence the middle sector. The
    // second case needs its slightly negative y: with y = +0 the angle would be +π, at the last
    // sector instead of the first.
    const Case cases[] = {
        {{0.0, 0.0, 1.0}, (kSphereBands - 1) * kSphereSectors + kSphereSectors / 2},
        {{-1.0, -1e-3, -0.99}, 0},
        {{1.0, 0.0, 0.0}, (kSphereBands / 2) * kSphereSectors + kSphereSectors / 2},
        {{0.0, -1.0, 0.0}, (kSphereBands / 2) * kSphereSectors + kSphereSectors / 4},
    };
    std::vector<Vec3> points;
    for (const Case& c : cases) {
        points.push_back({centre[0] + c.direction[0], centre[1] + c.direction[1],
                          centre[2] + c.direction[2]});
    }
    // The centre itself has no direction from the centre. It and the NaN point must add to no bin.
    points.push_back(centre);
    points.push_back({std::nan(""), 0.0, 0.0});
    const std::array<int, kSphereBins> bins = sphereBinCounts(points, centre);
    for (const Case& c : cases) {
        EXPECT_EQ(bins[c.bin], 1) << "bin " << c.bin;
    }
    // Six points went in; a total of 4 shows that the last two were left out rather than put into
    // some default bin.
    EXPECT_EQ(std::accumulate(bins.begin(), bins.end(), 0), 4);

    // On a covering log the share of filled bins is the report's figure, exactly.
    const IdealLog log = idealLog(0.5, 1.1, 500);
    const Vec3 offset{0.01, -0.02, 0.03};
    const std::array<int, kSphereBins> counts = sphereBinCounts(log.fields, offset);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 500);
    const double filled = static_cast<double>(
        std::count_if(counts.begin(), counts.end(), [](int n) { return n > 0; }));
    // Exact equality is meant: both sides divide a whole number of filled bins by kSphereBins, so
    // any difference is a difference in binning.
    EXPECT_EQ(filled / kSphereBins, measureQuality(log.fields, log.gravity, 0.5, offset).sphereCoverage);
}

TEST(QualityFigures, NonFiniteFieldsGiveNaNFigures) {
    // A single bad reading must spoil the figures instead of being skipped. The worst error needs
    // its own check because a plain maximum can lose it: std::max(0.0, NaN) returns 0.0.
    const std::vector<Vec3> fields{{1, 0, 0}, {std::nan(""), 0, 0}};
    const QualityFigures q = measureQuality(fields, std::vector<Vec3>(2, Vec3{0, 0, 1}), 1.0, Vec3{});
    EXPECT_TRUE(std::isnan(q.magnitudeRms));
    EXPECT_TRUE(std::isnan(q.magnitudeWorst));
    EXPECT_TRUE(std::isnan(q.angleSpreadDegrees));
}

// ---- the verdict --------------------------------------------------------

constexpr double kLatitude = 52.51;
// Degrees, like the latitude. Two cases below pass the pair swapped to get the dip of a different
// place.
constexpr double kLongitude = 13.33;
// A distortion (row-major) with a hard iron, readings in gauss.
constexpr std::array<double, 9> kDistortion{1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.04, 0.03, 1.05};
constexpr Vec3 kHardIron{0.08, -0.05, 0.12};

// The generated logs run at 50 samples per second: 300 samples tumble at up
// to about 190 deg/s.
constexpr double kSampleRate = 50.0;

/// A generated 3D log and the input of its verdict with the true calibration.
QualityInput trueCalibrationInput(int count, double attitudeNoise, unsigned seed) {
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    const testing::NoisyLog log =
        testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                          testing::sphereAttitudes(count), 0.002, attitudeNoise, seed);
    QualityInput in;
    in.kind = FitKind::Bulk3d;
    // The exact inverse of the distortion: softIron · (reading − hardIron) gives back the
    // undistorted field, apart from noise.
    in.calibration = {testing::inverse3(kDistortion), kHardIron};
    in.intensity = site.intensity;
    in.readings = log.readings;
    in.gravity = log.gravity;
    in.attitudes = log.attitudes;
    in.modelInclinationDegrees = site.inclinationDegrees;
    for (int i = 0; i < count; ++i) {
        // 300 samples span 0 to 5.98 s.
        in.time.push_back(static_cast<double>(i) / kSampleRate);
    }
    return in;
}

// Row-major product a · b, so b acts on a vector first. The sums accumulate in place and rely on c
// starting at zero.
std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> c{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            for (std::size_t k = 0; k < 3; ++k) {
                c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
            }
        }
    }
    return c;
}

/// Rotation by angle (degrees) about sensor z.
std::array<double, 9> turnAboutZ(double degrees) {
    const double a = degrees * testing::kDegrees;
    // A positive angle turns x towards y.
    return {std::cos(a), -std::sin(a), 0.0, std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0};
}

// Returns a reference into r.criteria, so the report must outlive the result.
const Criterion& find(const QualityReport& r, const std::string& name) {
    for (const Criterion& c : r.criteria) {
        if (c.name == name) {
            return c;
        }
    }
    // Static because a reference to it is returned. An unknown name is recorded as a test failure,
    // and the caller still gets a valid object to read.
    static const Criterion missing;
    ADD_FAILURE() << "no criterion " << name;
    return missing;
}

// The fault is a plain function pointer, so the lambdas in the table cannot capture anything.
// Where several criteria fail, failing lists them separated by commas, in the order of the report.
struct VerdictCase {
    const char* name;
    void (*fault)(QualityInput&);  // nullptr: the clean input
    const char* failing;           // the criterion that fails, "" for a good result
};

// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, FailsExactlyTheNamedCriterion) {
    const VerdictCase& c = GetParam();
    // Built anew for each case with the same seed, so a fault never carries over and the cases
    // differ only by their fault.
    QualityInput in = trueCalibrationInput(300, 0.2 * testing::kDegrees, 7);
    if (c.fault != nullptr) {
        c.fault(in);
    }
    const QualityReport r = assessQuality(in);
    std::string failed;
    for (const Criterion& criterion : r.criteria) {
        // A criterion that was not applied does not count as failed, whatever its passed flag
        // says.
        if (criterion.applied && !criterion.passed) {
            failed += (failed.empty() ? "" : ",") + criterion.name;
            EXPECT_FALSE(criterion.message.empty()) << criterion.name;
        }
    }
    EXPECT_EQ(failed, c.failing);
    EXPECT_EQ(r.poor, *c.failing != '\0');
    // Apart from the warnings there is one message per failed criterion. The names are joined by
    // commas, so "angleSpread,rotation" has one comma and stands for two messages; an empty string
    // stands for none.
    EXPECT_EQ(reportMessages(r).size() - r.warnings.size(),
              static_cast<std::size_t>(std::count(failed.begin(), failed.end(), ',')) +
                  (failed.empty() ? 0U : 1U));
}

/// The distorted sensor over 300 attitudes with 2 mG of field noise and 5°
/// of attitude noise.
testing::NoisyLog noisyAttitudeLog() {
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    return testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                             testing::sphereAttitudes(300), 0.002, 5.0 * testing::kDegrees, 3);
}

const VerdictCase kVerdicts[] = {
    {"TrueCalibration", nullptr, ""},
    {"NotFinite", [](QualityInput& in) { in.calibration.softIron[4] = std::nan(""); }, "finite"},
    {"TooFew",
     [](QualityInput& in) {
         // Leaves the first 12 readings of the path, too few for the count and also too bunched
         // for coverage and planarity.
         in.readings.resize(12);
         in.gravity.resize(12);
         in.attitudes.resize(12);
     },
     "samples,coverage,planarity,crossCheck,predictedHeading"},
    {"AttitudeNoise",
     [](QualityInput& in) {
         // The calibration stays the true one, so only the noisy gravity directions can widen the
         // angle spread.
         const testing::NoisyLog log = noisyAttitudeLog();
         in.readings = log.readings;
         in.gravity = log.gravity;
     },
     "angleSpread"},
    // The attitude-free fit standing in for the attitude-aided one: right
    // itself, but the attitude its user levels by is 5° noisy.
    {"AttitudeFreeFitWithANoisyAttitude",
     [](QualityInput& in) {
         const testing::NoisyLog log = noisyAttitudeLog();
         in.attitudeFree = true;
         in.readings = log.readings;
         in.gravity = log.gravity;
         // The true calibration is converted to the ellipsoid parameters and back before it enters
         // the fit. The fit receives only readings and intensity, no gravity, so the attitude
         // noise cannot disturb it and shows up in the angle spread alone.
         double p[quality::kEllipsoidParameters];
         quality::ellipsoidParameters(in.calibration, p);
         in.calibration = quality::fitEllipsoidModel(quality::ellipsoidCalibration(p), in.readings,
                                                     in.intensity);
     },
     "angleSpread"},
    {"RotatedSoftIron",
     [](QualityInput& in) { in.calibration.softIron = multiply(turnAboutZ(8.0), in.calibration.softIron); },
     "angleSpread,rotation"},
    {"StatedMountingRotation",
     [](QualityInput& in) {
         // Readings of a magnetometer mounted 8° about z from the attitude sensor.
         const std::array<double, 9> mounted = multiply(testing::inverse3(turnAboutZ(8.0)), kDistortion);
         // Here the readings themselves carry the 8° turn and the soft iron undoes it, so the
         // angle spread stays small, unlike in RotatedSoftIron. Attitudes, noise levels and seed
         // are those of the baseline.
         const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
         const testing::NoisyLog log = testing::noisyLog(mounted, kHardIron, site.northEastDown,
                                                         testing::sphereAttitudes(300), 0.002,
                                                         0.2 * testing::kDegrees, 7);
         in.readings = log.readings;
         in.calibration.softIron = testing::inverse3(mounted);
         // Accounts for the turn contained in the soft iron, so the rotation criterion passes.
         in.statedMountingRotationDegrees = 8.0;
     },
     ""},
    {"DisagreesWithTheAttitudeFreeFit",
     [](QualityInput& in) {
         // The second calibration differs only in its hard iron, by 0.05 G along y.
         in.haveCrossCheck = true;
         in.crossCheck = {testing::inverse3(kDistortion), {0.08, -0.05 + 0.05, 0.12}};
         in.crossCheckIntensity = in.intensity;
     },
     "crossCheck"},
    {"AgreesWithTheAttitudeFreeFit",
     [](QualityInput& in) {
         // An identical second calibration: having a cross-check is not in itself a reason to
         // fail.
         in.haveCrossCheck = true;
         in.crossCheck = in.calibration;
         in.crossCheckIntensity = in.intensity;
     },
     ""},
    // The magnetometer 40 ms behind the attitude.
    {"Lag",
     [](QualityInput& in) {
         const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
         std::vector<Vec3> late;
         const int count = static_cast<int>(in.readings.size());
         for (int i = 0; i < count; ++i) {
             // 0.040 s at 50 samples per second is 2 samples, so reading i is made from the
             // attitude two samples earlier while gravity i stays in place. The first two
             // arguments are slightly negative, just before the start of the path.
             late.push_back(testing::sphereAttitude((i - 0.040 * kSampleRate) / count));
         }
         in.readings = testing::noisyLog(kDistortion, kHardIron, site.northEastDown, late, 0.002,
                                         0.0, 9)
                           .readings;
     },
     "angleSpread,lag,predictedHeading"},
    // 3 % of the readings off by 0.2 to 0.4 G on one axis.
    {"Spikes",
     [](QualityInput& in) {
         // Hits i = 5, 38, ..., 269, nine of 300 readings. As 33 is a multiple of 3, i % 3 is 2
         // each time and the z axis takes every spike: +0.2 for odd i, −0.4 for even i.
         for (std::size_t i = 5; i < in.readings.size(); i += 33) {
             in.readings[i][i % 3] += (i % 2 ? 0.2 : -0.4);
         }
     },
     "residual,crossCheck,predictedHeading"},
    // A hard iron of six times the field is only an offset for a right
    // calibration; the location warning does not make it poor either.
    {"MagnetLikeHardIron",
     [](QualityInput& in) {
         for (Vec3& m : in.readings) {
             m = {m[0] + 3.0, m[1] - 2.0, m[2] + 2.5};
         }
         // Moves by the same amounts as the readings, so the calibrated readings are unchanged but
         // for rounding.
         in.calibration.hardIron = {kHardIron[0] + 3.0, kHardIron[1] - 2.0, kHardIron[2] + 2.5};
         in.modelInclinationDegrees = testing::siteField(kLongitude, kLatitude).inclinationDegrees;
     },
     ""},
    {"FewReadingsLeaveTheHeadingUncertain",
     [](QualityInput& in) {
         // A third of the baseline's readings with 15 times its field noise (0.03 G against 0.002
         // G) and no attitude noise, so the failures come from the field alone.
         const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
         const testing::NoisyLog log = testing::noisyLog(kDistortion, kHardIron,
                                                         site.northEastDown,
                                                         testing::sphereAttitudes(100), 0.03,
                                                         0.0, 5);
         in.readings = log.readings;
         in.gravity = log.gravity;
         in.attitudes = log.attitudes;
     },
     "residual,angleSpread,crossCheck,predictedHeading"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VerdictTest, ::testing::ValuesIn(kVerdicts),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Verdict, RawReadingsNeverPassOrFailAResult) {
    // The same calibrated readings, once from distorted raw readings and once
    // from undistorted ones: every criterion gives the same answer.
    QualityInput distorted = trueCalibrationInput(300, 0.2 * testing::kDegrees, 11);
    QualityInput clean = distorted;
    clean.readings.clear();
    for (const Vec3& m : distorted.readings) {
        // Applies the calibration by hand. With the identity calibration set below, both inputs
        // describe the same calibrated readings.
        const Vec3 d{m[0] - kHardIron[0], m[1] - kHardIron[1], m[2] - kHardIron[2]};
        const auto& s = distorted.calibration.softIron;
        clean.readings.push_back({s[0] * d[0] + s[1] * d[1] + s[2] * d[2],
                                  s[3] * d[0] + s[4] * d[1] + s[5] * d[2],
                                  s[6] * d[0] + s[7] * d[1] + s[8] * d[2]});
    }
    clean.calibration = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {}};
    for (double spread : {0.2, 4.0}) {
        // The second pass makes both poor (attitude noise) for the same reason.
        if (spread > 1.0) {
            for (QualityInput* in : {&distorted, &clean}) {
                // Only the gravity is taken over, and both inputs get the same one, so they still
                // differ in their raw readings alone.
                const QualityInput noisy = trueCalibrationInput(300, spread * testing::kDegrees, 11);
                in->gravity = noisy.gravity;
            }
        }
        const QualityReport a = assessQuality(distorted);
        const QualityReport b = assessQuality(clean);
        // Makes sure the comparison means something: before calibration the two inputs must be far
        // apart.
        EXPECT_GT(a.before.magnitudeRms, 10.0 * b.before.magnitudeRms);
        EXPECT_EQ(a.poor, b.poor);
        // Must stop the test on a mismatch, since the loop indexes both lists together.
        ASSERT_EQ(a.criteria.size(), b.criteria.size());
        for (std::size_t i = 0; i < a.criteria.size(); ++i) {
            EXPECT_EQ(a.criteria[i].passed, b.criteria[i].passed) << a.criteria[i].name;
        }
    }
}

TEST(Verdict, TwoDimensionalCoverageComesFromTheYawNotTheCalibratedReadings) {
    // A 57° turn at a 3° tilt: calibrated with a matrix that stretches it to a
    // full circle, the yaw (and the raw readings) still show 57°.
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    std::vector<Vec3> attitudes;
    for (int i = 0; i < 200; ++i) {
        // Yaw, pitch, roll: the yaw goes from 0 to exactly 57° at i = 199, with fixed tilts of 3°
        // and −2°.
        attitudes.push_back({57.0 * testing::kDegrees * i / 199.0, 3.0 * testing::kDegrees,
                             -2.0 * testing::kDegrees});
    }
    const testing::NoisyLog log = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                                                    attitudes, 0.001, 0.0, 2);
    QualityInput in;
    in.kind = FitKind::Bulk2d;
    in.calibration = {testing::inverse3(kDistortion), kHardIron};
    in.intensity = site.intensity;
    in.readings = log.readings;
    in.gravity = log.gravity;
    in.attitudes = log.attitudes;
    in.modelInclinationDegrees = site.inclinationDegrees;
    // With a yaw the coverage is taken from the attitudes, without one from the raw readings. Both
    // must show the short arc.
    for (bool yaw : {true, false}) {
        in.attitudeHasYaw = yaw;
        const QualityReport r = assessQuality(in);
        // Accepts 5, 6 or 7 filled bins, because the count depends on where the arc lies against
        // the bin edges. The extra 0.01 leaves room for rounding.
        EXPECT_NEAR(r.headingCoverage, 6.0 / kHeadingBins, 1.01 / kHeadingBins) << yaw;
        EXPECT_FALSE(find(r, "coverage").passed);
        // Poor coverage fails its criterion but does not refuse the fit; refusal is a separate
        // outcome.
        EXPECT_FALSE(r.refused);
    }
}

TEST(Verdict, TwoDimensionalFitBeyondItsTiltBoundIsRefused) {
    struct Case {
        double tiltDegrees;
        bool refused;
    };
    // The pitch ranges from −2° to 6°, from −5° to 9° and from −23° to 27°. The sine's argument
    // reaches 9.9 rad, more than a full cycle, so both extremes are approached.
    for (const Case c : {Case{4.0, false}, Case{7.0, false}, Case{25.0, true}}) {
        std::vector<Vec3> gravity;
        for (int i = 0; i < 100; ++i) {
            // Pitch swings ±tilt about a 2° mean.
            const double pitch = (2.0 + c.tiltDegrees * std::sin(0.1 * i)) * testing::kDegrees;
            // The growing yaw has no effect on the tilt, since turning about the vertical leaves
            // the up direction in the sensor frame unchanged.
            gravity.push_back(gravityUp({0.3 * i, pitch, 0.0}));
        }
        const Criterion tilt = tiltRange2d(gravity);
        EXPECT_EQ(!tilt.passed, c.refused) << c.tiltDegrees << ": " << tilt.value;
        EXPECT_EQ(tilt.message.empty(), !c.refused);
    }
}

TEST(Verdict, AdviceNamesTheAction) {
    QualityInput in = trueCalibrationInput(300, 0.2 * testing::kDegrees, 7);
    in.lagSeconds = 0.04;
    in.time.clear();  // without times the residual lag cannot show the fast motion harmless
    in.angularRates.assign(in.readings.size(), 0.1);
    // The first 100 of 300 rates are fast, which is the 33 % the warning must state.
    std::fill(in.angularRates.begin(), in.angularRates.begin() + 100, 3.0);  // 172°/s
    in.gaussPerUnit = 100.0;  // gauss readings declared as hectogauss: 100 times too strong
    in.referenceIntensityGauss = in.intensity;
    for (Vec3& a : in.attitudes) {
        // Only the attitudes are altered. The gravity vectors were computed beforehand, so the
        // angle figures and the measured inclination stay right.
        a[1] /= testing::kDegrees;  // pitch in degrees
    }
    // Latitude and longitude swapped: the model's dip is 15° instead of 69°.
    in.modelInclinationDegrees = testing::siteField(kLongitude, kLatitude).inclinationDegrees;
    const QualityReport r = assessQuality(in);
    // Stops the test if the count is off, because the checks below index the list. They also fix
    // the order: location, degrees, lag, fast motion, unit.
    ASSERT_EQ(r.warnings.size(), 5U);
    EXPECT_NE(r.warnings[0].find("measured inclination 68.8 deg"), std::string::npos)
        << r.warnings[0];
    EXPECT_NE(r.warnings[1].find("--degrees"), std::string::npos) << r.warnings[1];
    EXPECT_EQ(r.warnings[1], degreesWarning(in.attitudes));  // the pass's largest pitch, the same
    EXPECT_NE(r.warnings[2].find("40 ms"), std::string::npos) << r.warnings[2];
    EXPECT_NE(r.warnings[3].find("33 %"), std::string::npos) << r.warnings[3];
    EXPECT_NE(r.warnings[4].find("unit"), std::string::npos) << r.warnings[4];
    EXPECT_FALSE(r.poor);  // advice alone never makes a result poor
}

TEST(Verdict, LocationErrorsNameTheRange) {
    EXPECT_EQ(locationError(52.51, 13.33), "");
    // The limits themselves are accepted, and longitudes may run up to 360 as well as below zero.
    EXPECT_EQ(locationError(-90.0, 360.0), "");
    // NaN is listed because it compares false with both limits, so a test for "too small or too
    // large" would let it through.
    for (const auto& [latitude, longitude] :
         std::vector<std::pair<double, double>>{{95.0, 13.0}, {1e300, 0.0}, {std::nan(""), 0.0},
                                                {0.0, -181.0}, {0.0, 1e300}}) {
        EXPECT_NE(locationError(latitude, longitude).find("out of range"), std::string::npos)
            << latitude << ", " << longitude;
    }
}

TEST(Verdict, TextAndJsonCarryTheSameVerdict) {
    QualityInput in = trueCalibrationInput(300, 0.2 * testing::kDegrees, 7);
    // The turn produces a failed criterion and the wrong dip on the next line a warning, so both
    // kinds of message must appear in both formats.
    in.calibration.softIron = multiply(turnAboutZ(8.0), in.calibration.softIron);
    in.modelInclinationDegrees = 15.0;
    const QualityReport r = assessQuality(in);
    const std::string text = formatQualityReport(r, "reference intensity");
    EXPECT_NE(text.find("Verdict: POOR"), std::string::npos) << text;
    EXPECT_NE(text.find("rotates the readings by"), std::string::npos) << text;
    EXPECT_NE(text.find("measured inclination"), std::string::npos) << text;
    const std::string json = qualityReportJson(r);
    EXPECT_NE(json.find("\"status\":\"poor\""), std::string::npos);
    EXPECT_NE(json.find("\"name\":\"rotation\""), std::string::npos);
    EXPECT_NE(json.find("measured inclination"), std::string::npos);
    // A figure that is not finite is null, not a number.
    QualityInput broken = in;
    // The NaN spreads into every calibrated reading. JSON has no notation for NaN, so the figure
    // has to be written as null.
    broken.calibration.hardIron[0] = std::nan("");
    EXPECT_NE(qualityReportJson(assessQuality(broken)).find("\"crossCheck\":null"),
              std::string::npos);
    // A rough check that the objects are closed. It holds only while no message text contains an
    // unpaired brace.
    EXPECT_EQ(std::count(json.begin(), json.end(), '{'), std::count(json.begin(), json.end(), '}'));
}

}  // namespace
}  // namespace thulcara
