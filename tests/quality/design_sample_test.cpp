// The covariance's design sums over an evenly spaced sample of the readings
// (kMomentSamples) against the same sums over every reading: on generated
// sets (attitudes along a path and drawn at random) and on the recorded logs
// (CC BY 4.0, tests/data/recorded/README.md) with a known distortion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quality/reading_pass.h"
#include "tests/quality/quality_test_support.h"
#include "tests/support/recorded_log.h"
#include "thulcara/quality.hpp"

namespace thulcara {
namespace {

using testing::inverse3;

constexpr double kLatitude = 52.51;
constexpr double kLongitude = 13.33;
// Scale, shear and a small rotation (row-major), and a hard iron (µT for
// the recorded logs, gauss for the generated ones: only the ratio matters).
constexpr std::array<double, 9> kDistortion{1.12, 0.06, -0.03, 0.02, 0.91, 0.05, -0.04, 0.03, 1.05};

struct DesignCase {
    std::string name;
    std::vector<Vec3> readings;
    std::vector<Vec3> gravity;
    HardSoftIron calibration;
    double intensity = 0.0;
    double inclinationDegrees = 0.0;
};

void PrintTo(const DesignCase& c, std::ostream* out) { *out << c.name; }

DesignCase generated(const std::string& name, int count, bool randomAttitudes) {
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    std::vector<Vec3> attitudes = testing::sphereAttitudes(count);
    if (randomAttitudes) {
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> turn(-testing::kPi, testing::kPi);
        for (Vec3& a : attitudes) {
            a = {turn(random), std::asin(turn(random) / testing::kPi), turn(random)};
        }
    }
    const Vec3 hardIron{0.08, -0.05, 0.12};
    // 0.5 % of the field as noise per axis, 0.3° on each angle.
    testing::NoisyLog log = testing::noisyLog(kDistortion, hardIron, site.northEastDown, attitudes,
                                              0.005 * site.intensity, 0.3 * testing::kDegrees, 3);
    return {name, std::move(log.readings), std::move(log.gravity),
            HardSoftIron{inverse3(kDistortion), hardIron}, site.intensity,
            site.inclinationDegrees};
}

DesignCase recorded(const std::string& name, const std::string& file) {
    const LogParseResult parsed = testing::parseRecordedLog(file, AttitudeColumns::YawPitchRoll);
    EXPECT_TRUE(parsed.ok) << parsed.error.describe();
    const Vec3 hardIron{14.0, -9.0, 21.0};
    DesignCase c;
    c.name = name;
    for (std::size_t i = 0; i < parsed.log.magnetic.size(); ++i) {
        const Vec3& m = parsed.log.magnetic[i];
        Vec3 d{};
        for (std::size_t r = 0; r < 3; ++r) {
            d[r] = kDistortion[3 * r] * m[0] + kDistortion[3 * r + 1] * m[1] +
                   kDistortion[3 * r + 2] * m[2] + hardIron[r];
        }
        c.readings.push_back(d);
        c.gravity.push_back(testing::gravityUp(parsed.log.attitude[i]));
    }
    // The log's factory-calibrated field is about 50 µT here.
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    c.calibration = {inverse3(kDistortion), hardIron};
    c.intensity = site.intensity * 100.0;  // gauss to µT
    c.inclinationDegrees = site.inclinationDegrees;
    return c;
}

ParameterUncertainty uncertaintyWith(const DesignCase& c, std::size_t samples) {
    quality::PassRequest request;
    request.readings = c.readings.data();
    request.gravity = c.gravity.data();
    request.count = c.readings.size();
    request.moments = true;
    request.momentSamples = samples;
    request.softIron = c.calibration.softIron;
    request.hardIron = c.calibration.hardIron;
    request.reference = c.intensity;
    quality::sampleShifts(c.readings, c.gravity.data(), request);
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    EXPECT_EQ(sums.moments.designReadings, std::min(samples, c.readings.size()));
    return quality::bulkUncertaintyFromSums(c.calibration, sums.moments, c.readings.size(),
                                            c.gravity, c.intensity, c.inclinationDegrees);
}

class DesignSampleTest : public ::testing::TestWithParam<DesignCase> {};

TEST_P(DesignSampleTest, MovesEverySigmaAndThePredictedHeadingByLittle) {
    const DesignCase& c = GetParam();
    ASSERT_GT(c.readings.size(), quality::kMomentSamples);
    const ParameterUncertainty every = uncertaintyWith(c, c.readings.size());
    const ParameterUncertainty sampled = uncertaintyWith(c, quality::kMomentSamples);
    ASSERT_TRUE(every.computed);
    ASSERT_TRUE(sampled.computed);
    double largest = 0.0;
    for (std::size_t k = 0; k < 9; ++k) {
        largest = std::max(largest, std::fabs(sampled.softIronSigma[k] / every.softIronSigma[k] - 1.0));
    }
    for (std::size_t k = 0; k < 3; ++k) {
        largest = std::max(largest, std::fabs(sampled.hardIronSigma[k] / every.hardIronSigma[k] - 1.0));
    }
    const double heading =
        std::fabs(sampled.predictedHeadingErrorDegrees / every.predictedHeadingErrorDegrees - 1.0);
    // The sample moves each 1-sigma by at most 3 % of itself (measured: 0.07 %
    // along a path, 0.7-1.5 % on the recorded logs, 1.6 % for attitudes drawn
    // at random) and the predicted heading error by at most 0.3 % (measured
    // below 0.1 %); the Monte Carlo check grants these figures 3-7 % and 1-6 %
    // (uncertainty_test.cpp).
    EXPECT_LE(largest, 0.03);
    EXPECT_LE(heading, 0.003);
    EXPECT_EQ(sampled.residualRms, every.residualRms);  // over every reading either way
}

TEST(DesignSample, EveryReadingUpToTheSampleSize) {
    const DesignCase c = generated("Small", 1001, false);
    quality::PassRequest request;
    request.readings = c.readings.data();
    request.gravity = c.gravity.data();
    request.count = c.readings.size();
    request.moments = true;
    request.softIron = c.calibration.softIron;
    request.hardIron = c.calibration.hardIron;
    request.reference = c.intensity;
    quality::sampleShifts(c.readings, c.gravity.data(), request);
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    EXPECT_EQ(sums.moments.designReadings, c.readings.size());
    // Σ 1 over the design sample, scaled to every reading: N exactly for
    // sample sizes that divide N and that do not.
    for (const std::size_t samples : {std::size_t{1}, std::size_t{77}, std::size_t{1000}}) {
        request.momentSamples = samples;
        quality::sumReadings(request, sums);
        EXPECT_EQ(sums.moments.designReadings, samples);
        EXPECT_NEAR(sums.moments.v[0], 1001.0, 1e-12 * 1001.0) << samples;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DesignSampleTest,
    ::testing::Values(generated("PathOverTheSphere", 30000, false),
                      generated("RandomAttitudes", 30000, true),
                      recorded("RecordedSlowRotation", "broad-02-slow-rotation.csv"),
                      recorded("RecordedBreaks", "broad-05-slow-rotation-breaks.csv")),
    [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace thulcara
