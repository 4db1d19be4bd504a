// Lag estimate and resampling: the lag of generated logs is recovered, the
// estimate is not pulled towards half samples by interpolation smoothing,
// logs without motion or without a sampled motion are refused, and the
// estimate on the recorded logs lies where their heading is best.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "alignment/time_alignment.h"
#include "api/generated_log.h"
#include "tests/support/recorded_log.h"
#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"

namespace thulcara {
namespace {

using testing::GeneratedLog;
using testing::LogRecipe;
using testing::generateLog;

/// The generated readings mapped back onto the field by the known
/// calibration (the estimate needs only a rough one; the exact one isolates
/// the estimator).
std::vector<Vec3> calibrated(const GeneratedLog& log) { return applyCalibration(log.truth, log.magnetic); }

struct LagCase {
    const char* name;
    double lagSeconds;
    double speed;
    double noise;
    double mountingDegrees = 0.0;  // rotation between magnetometer and attitude axes
    std::size_t evaluationSamples = 0;  // bound on the spread's samples (0: the default)
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

class LagRecoveryTest : public ::testing::TestWithParam<LagCase> {};

// Tolerance: 3 ms, the bound the recorded logs need; at 0.5 % noise the
// estimate lands within a few tenths of a millisecond, at 1.5 % noise within
// about 2 ms (the estimate is noise-limited, not biased).
TEST_P(LagRecoveryTest, RecoversTheGeneratedLag) {
    const LagCase& c = GetParam();
    LogRecipe recipe;
    recipe.lagSeconds = c.lagSeconds;
    recipe.speed = c.speed;
    recipe.magneticNoise = c.noise;
    recipe.mountingAxis = {0.0, 0.6, 0.8};
    recipe.mountingDegrees = c.mountingDegrees;
    const GeneratedLog log = generateLog(recipe);
    // The rough calibration a log offers without attitude: the readings
    // mapped by the symmetric part only (a mounting rotation left in them).
    HardSoftIron rough = log.truth;
    rough.softIron = polarSplit(log.truth.softIron).symmetric;
    LagSearchOptions options;
    if (c.evaluationSamples > 0) options.maximumEvaluationSamples = c.evaluationSamples;
    const LagEstimate e = estimateLag(log.time, applyCalibration(rough, log.magnetic), log.attitude,
                                      {}, options);
    ASSERT_TRUE(e.ok) << e.reason;
    EXPECT_NEAR(e.lagSeconds, c.lagSeconds, 0.003);
    EXPECT_LE(e.spreadAtLag, e.spreadAtZero);
}

const LagCase kLagCases[] = {
    {"none", 0.0, 1.0, 0.005},
    {"ten_ms", 0.010, 1.0, 0.005},
    {"forty_ms", 0.040, 1.0, 0.005},
    {"ten_ms_fast", 0.010, 3.0, 0.005},
    {"half_sample_noisy", 0.010, 1.0, 0.015},
    {"negative", -0.015, 1.0, 0.005},
    {"mounting_rotation", 0.0, 1.0, 0.005, 3.0},
    {"mounting_rotation_forty_ms", 0.040, 1.0, 0.005, 3.0},
    // The spread at every fifth sample only (a long log's bounded subset).
    {"forty_ms_every_fifth_sample", 0.040, 1.0, 0.005, 0.0, 300},
    {"ten_ms_fast_every_fifth_sample", 0.010, 3.0, 0.005, 0.0, 300},
};

INSTANTIATE_TEST_SUITE_P(Generated, LagRecoveryTest, ::testing::ValuesIn(kLagCases),
                         [](const ::testing::TestParamInfo<LagCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(LagEstimate, GravityAloneRecoversTheLagToo) {
    LogRecipe recipe;
    recipe.lagSeconds = 0.040;
    const GeneratedLog log = generateLog(recipe);
    const LagEstimate e =
        estimateLag(log.time, calibrated(log), {}, gravityDirections(log.attitude), LagSearchOptions{});
    ASSERT_TRUE(e.ok) << e.reason;
    EXPECT_NEAR(e.lagSeconds, 0.040, 0.003);
}

TEST(LagEstimate, InterpolationSmoothingDoesNotPullTowardsHalfSamples) {
    // With no lag and heavy noise, linear interpolation of one stream at a
    // half-sample shift halves the noise variance, so a spread measured that
    // way is smallest near ±10 ms. The shared kernel keeps the estimate at 0.
    LogRecipe recipe;
    recipe.count = 4000;
    recipe.magneticNoise = 0.02;
    const GeneratedLog log = generateLog(recipe);
    const std::vector<Vec3> u = calibrated(log);
    // The naive spread: readings linearly interpolated, attitude as sampled.
    const auto naive = [&](double lag) {
        std::vector<std::size_t> kept;
        const std::vector<Vec3> shifted = resampleReadings(log.time, u, lag, kept);
        Vec3 mean{};
        std::vector<Vec3> f;
        for (std::size_t j = 0; j < kept.size(); ++j) {
            const Vec3& a = log.attitude[kept[j]];
            // f = Cᵀ·u with C = Rx(roll)·Ry(pitch)·Rz(yaw).
            const double cy = std::cos(a[0]), sy = std::sin(a[0]), cp = std::cos(a[1]), sp = std::sin(a[1]),
                         cr = std::cos(a[2]), sr = std::sin(a[2]);
            const Vec3& v = shifted[j];
            const double x1 = v[0], y1 = cr * v[1] - sr * v[2], z1 = sr * v[1] + cr * v[2];
            const double x2 = cp * x1 + sp * z1, z2 = -sp * x1 + cp * z1;
            f.push_back({cy * x2 - sy * y1, sy * x2 + cy * y1, z2});
            for (std::size_t k = 0; k < 3; ++k) mean[k] += f.back()[k];
        }
        double s = 0.0;
        for (const Vec3& v : f)
            for (std::size_t k = 0; k < 3; ++k) {
                const double d = v[k] - mean[k] / static_cast<double>(f.size());
                s += d * d;
            }
        return s / static_cast<double>(f.size());
    };
    EXPECT_LT(naive(0.01), naive(0.0)) << "the fault the kernel guards against is present";
    const LagEstimate e = estimateLag(log.time, u, log.attitude, {}, LagSearchOptions{});
    ASSERT_TRUE(e.ok) << e.reason;
    // Noise-limited within 3 ms, far from the half-sample 10 ms.
    EXPECT_NEAR(e.lagSeconds, 0.0, 0.003);
}

TEST(LagEstimate, RefusesLogsItCannotTime) {
    LogRecipe still;
    still.speed = 0.0;
    const GeneratedLog stillLog = generateLog(still);
    EXPECT_FALSE(estimateLag(stillLog.time, calibrated(stillLog), stillLog.attitude, {}, {}).ok);

    const GeneratedLog log = generateLog(LogRecipe{});
    std::vector<double> backwards = log.time;
    std::swap(backwards[10], backwards[11]);
    const LagEstimate unordered = estimateLag(backwards, calibrated(log), log.attitude, {}, {});
    EXPECT_FALSE(unordered.ok);
    EXPECT_NE(unordered.reason.find("increasing"), std::string::npos);

    // Independent orientations, one per sample, are not a sampled motion.
    LogRecipe jumpy;
    jumpy.speed = 60.0;
    const GeneratedLog jumpyLog = generateLog(jumpy);
    const LagEstimate jumps = estimateLag(jumpyLog.time, calibrated(jumpyLog), jumpyLog.attitude, {}, {});
    EXPECT_FALSE(jumps.ok);
}

TEST(Resampling, InterpolatesBetweenNeighboursAndDropsTheEnds) {
    const std::vector<double> time{0.0, 0.02, 0.04, 0.06};
    const std::vector<Vec3> readings{{0, 0, 0}, {2, 4, 6}, {4, 8, 12}, {6, 12, 18}};
    std::vector<std::size_t> kept;
    const std::vector<Vec3> out = resampleReadings(time, readings, 0.005, kept);
    ASSERT_EQ(kept, (std::vector<std::size_t>{0, 1, 2}));
    // Exact in binary up to the rounding of 0.005/0.02 = 0.25 (a few ulps).
    EXPECT_NEAR(out[0][0], 0.5, 1e-12);
    EXPECT_NEAR(out[2][2], 13.5, 1e-12);
    const std::vector<Vec3> same = resampleReadings(time, readings, 0.0, kept);
    EXPECT_EQ(same, readings);  // a zero shift copies the readings bit for bit
}

// ---- recorded logs -----------------------------------------------------------

struct RecordedLog {
    const char* name;
    const char* file;
    double headingOptimalMs;  // measured by tools/accuracy/evaluate.py (shared kernel)
};

void PrintTo(const RecordedLog& c, std::ostream* os) { *os << c.name; }

class RecordedLagTest : public ::testing::TestWithParam<RecordedLog> {};

TEST_P(RecordedLagTest, EstimateLiesWithinThreeMillisecondsOfTheHeadingOptimalShift) {
    const RecordedLog& c = GetParam();
    const LogParseResult parsed = testing::parseRecordedLog(c.file, AttitudeColumns::YawPitchRoll);
    ASSERT_TRUE(parsed.ok) << parsed.error.describe();
    // The factory-calibrated readings in µT, scaled to gauss.
    std::vector<Vec3> u;
    for (const Vec3& m : parsed.log.magnetic) u.push_back({m[0] * 0.01, m[1] * 0.01, m[2] * 0.01});
    const LagEstimate e = estimateLag(parsed.log.time, u, parsed.log.attitude, {}, LagSearchOptions{});
    ASSERT_TRUE(e.ok) << e.reason;
    EXPECT_NEAR(e.lagSeconds * 1000.0, c.headingOptimalMs, 3.0);
}

const RecordedLog kRecordedLogs[] = {
    {"slow_rotation", "broad-02-slow-rotation.csv", 16.0},
    {"slow_rotation_breaks", "broad-05-slow-rotation-breaks.csv", 16.8},
};

INSTANTIATE_TEST_SUITE_P(Recorded, RecordedLagTest, ::testing::ValuesIn(kRecordedLogs),
                         [](const ::testing::TestParamInfo<RecordedLog>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace thulcara
