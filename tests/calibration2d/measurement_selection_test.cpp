#include "calibration2d/measurement_selection.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <ostream>

#include "models/attitude.h"
#include "thulcara/hsi.h"

namespace thulcara {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kOneDegree = 0.017453292519943295;
constexpr double kTwoDegrees = 0.03490658503988659;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kRate = 50;

using Vec3 = std::array<double, 3>;

Vec3 upFromDegrees(double yaw, double pitch, double roll) {
    const double ypr[3] = {(yaw * kPi) / 180.0, (pitch * kPi) / 180.0, (roll * kPi) / 180.0};
    Vec3 up{};
    computeGravityFromYpr(ypr, up.data());
    return up;
}

void expectBitEqual(const Vec3& actual, const Vec3& expected) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(actual[k]), std::bit_cast<std::uint64_t>(expected[k]))
            << "component " << k << ": " << actual[k] << " vs " << expected[k];
    }
}

// One call with the carried state held in the struct.
struct Carried {
    std::int32_t count = 0;
    Vec3 gravity{kNaN, kNaN, kNaN};
    double turn = 0.0;
};

std::uint32_t call(const std::array<double, 9>& sample, const Vec3& yprDegrees, Carried& state,
                   std::int32_t sampleRate = kRate) {
    return shouldKeepMeasurement(sample.data(), yprDegrees.data(), state.count, state.gravity.data(),
                                 &state.turn, sampleRate);
}

std::array<double, 9> rateOnly(double wx, double wy, double wz) {
    return {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, wx, wy, wz};
}

// A sensor turned about the vertical at yawRate (deg/s), with pitch and roll
// wobbling slowly about a fixed tilt. The gyro reads the yaw rate about the
// local vertical, expressed in sensor axes (the wobble's own rate is left out:
// its component along the vertical is negligible and the selection only uses
// that component). The first sample is still.
struct Collection {
    std::vector<Vec3> ypr;                    // degrees
    std::vector<std::array<double, 9>> data;  // mag, acc, gyro
};

Collection slowTurn(double pitch, double roll, double wobble, double yawRate, int samples) {
    Collection out;
    for (int i = 0; i < samples; ++i) {
        const double time = static_cast<double>(i) / kRate;
        const double yaw = yawRate * time;
        const double p = pitch + wobble * std::sin(0.7 * time);
        const double r = roll + wobble * std::cos(0.5 * time);
        const Vec3 up = upFromDegrees(yaw, p, r);
        const double rate = i == 0 ? 0.0 : yawRate * kPi / 180.0;
        // The local down axis in sensor axes is -up; a turn about it at rate.
        out.ypr.push_back({yaw, p, r});
        out.data.push_back({25.0, -3.0, 40.0, 0.1, 0.2, 9.8, -rate * up[0], -rate * up[1], -rate * up[2]});
    }
    return out;
}

std::vector<int> keptIndices(const Collection& c, Carried& state) {
    std::vector<int> kept;
    for (std::size_t i = 0; i < c.ypr.size(); ++i) {
        if (call(c.data[i], c.ypr[i], state) != 0) {
            kept.push_back(static_cast<int>(i));
            ++state.count;
        }
    }
    return kept;
}

// At 9.5°/s and 50 samples/s each sample adds 0.19° of turn (times the cosine
// of the small angle between the turn axis and the mean gravity direction, at
// least 0.9998 here); 2° is exceeded at the eleventh sample (2.09°), never at
// the tenth (1.9°), whatever the rounding.
constexpr double kYawRate = 9.5;
constexpr int kSamplesPerKeep = 11;

TEST(MeasurementSelection, SlowTiltedTurnKeepsOneSampleEveryTwoDegrees) {
    const int samples = 38 * kRate;  // a little over one full turn
    const Collection turn = slowTurn(3.0, -2.0, 1.0, kYawRate, samples);
    Carried state;
    const std::vector<int> kept = keptIndices(turn, state);
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.front(), 0);
    for (std::size_t j = 1; j < kept.size(); ++j) {
        ASSERT_EQ(kept[j] - kept[j - 1], kSamplesPerKeep) << "gap before kept sample " << j;
    }
    EXPECT_EQ(kept.size(), static_cast<std::size_t>((samples - 1) / kSamplesPerKeep + 1));
    // The mean gravity direction stays a near-unit vector close to the mean tilt.
    const Vec3 meanTilt = upFromDegrees(0.0, 3.0, -2.0);
    const double cosine = meanTilt[0] * state.gravity[0] + meanTilt[1] * state.gravity[1] +
                          meanTilt[2] * state.gravity[2];
    EXPECT_GT(cosine, std::cos(1.5 * kOneDegree));
}

TEST(MeasurementSelection, ConstantTiltWhoseSelfDotProductRoundsAboveOneKeepsCollecting) {
    // At pitch -5°, roll 1° the rounded u·u is 1 + 2^-52; its arc cosine is NaN.
    const Vec3 up = upFromDegrees(0.0, -5.0, 1.0);
    ASSERT_GT(up[0] * up[0] + up[1] * up[1] + up[2] * up[2], 1.0);

    const int samples = 10 * kRate;
    const Collection turn = slowTurn(-5.0, 1.0, 0.0, kYawRate, samples);
    Carried state;
    const std::vector<int> kept = keptIndices(turn, state);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>((samples - 1) / kSamplesPerKeep + 1));
    for (std::size_t j = 1; j < kept.size(); ++j) {
        EXPECT_EQ(kept[j] - kept[j - 1], kSamplesPerKeep);
    }
}

TEST(MeasurementSelection, MagneticAndAccelerationElementsHaveNoInfluence) {
    const Collection turn = slowTurn(4.0, 2.0, 3.0, kYawRate, 6 * kRate);
    Collection scrambled = turn;
    for (std::size_t i = 0; i < scrambled.data.size(); ++i) {
        for (int k = 0; k < 6; ++k) {
            scrambled.data[i][k] = (i + k) % 3 == 0 ? kNaN : 1.0e300 * static_cast<double>(k + 1);
        }
    }
    Carried a;
    Carried b;
    for (std::size_t i = 0; i < turn.data.size(); ++i) {
        const std::uint32_t keepA = call(turn.data[i], turn.ypr[i], a);
        const std::uint32_t keepB = call(scrambled.data[i], scrambled.ypr[i], b);
        ASSERT_EQ(keepA, keepB) << "sample " << i;
        a.count += static_cast<std::int32_t>(keepA);
        b.count += static_cast<std::int32_t>(keepB);
        expectBitEqual(b.gravity, a.gravity);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a.turn), std::bit_cast<std::uint64_t>(b.turn));
    }
}

// Single calls. Expected outputs are named: unchanged inputs, the current up
// direction, or values checked in the test body.
enum class GravityAfter { Unchanged, CurrentUp };
enum class TurnAfter { Unchanged, Zero };

struct FirstSampleCase {
    const char* name;
    Vec3 rate;
    Vec3 yprDegrees;
    std::uint32_t keep;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const FirstSampleCase& c, std::ostream* os) { *os << c.name; }

class FirstSample : public ::testing::TestWithParam<FirstSampleCase> {};

TEST_P(FirstSample, KeepsOnlyWhenStillAndThenTakesTheCurrentUpDirection) {
    const FirstSampleCase& c = GetParam();
    Carried state;
    state.gravity = {0.25, -0.5, 0.75};
    state.turn = 0.123;  // not read or written on this path
    const Carried before = state;
    const std::uint32_t keep = call(rateOnly(c.rate[0], c.rate[1], c.rate[2]), c.yprDegrees, state);
    EXPECT_EQ(keep, c.keep);
    expectBitEqual(state.gravity, c.keep != 0 ? upFromDegrees(c.yprDegrees[0], c.yprDegrees[1],
                                                              c.yprDegrees[2])
                                              : before.gravity);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(state.turn), std::bit_cast<std::uint64_t>(before.turn));
}

INSTANTIATE_TEST_SUITE_P(
    MeasurementSelection, FirstSample,
    ::testing::Values(
        FirstSampleCase{"RateExactlyOneDegreePerSecondIsDropped", {kOneDegree, 0.0, 0.0}, {0.0, 2.0, 3.0}, 0},
        FirstSampleCase{"RateJustBelowOneDegreePerSecondIsKept",
                        {0.0, std::nextafter(kOneDegree, 0.0), 0.0}, {0.0, 2.0, 3.0}, 1},
        FirstSampleCase{"StillSampleIsKeptAtAnyTilt", {0.0, 0.0, 0.0}, {10.0, 45.0, -60.0}, 1},
        FirstSampleCase{"NaNRateIsDropped", {kNaN, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(MeasurementSelection, YawDoesNotChangeTheGravityDirection) {
    Carried a;
    Carried b;
    ASSERT_EQ(call(rateOnly(0, 0, 0), {0.0, 7.0, -3.0}, a), 1u);
    ASSERT_EQ(call(rateOnly(0, 0, 0), {123.456, 7.0, -3.0}, b), 1u);
    expectBitEqual(b.gravity, a.gravity);
}

struct LaterSampleCase {
    const char* name;
    std::int32_t count;
    Vec3 yprDegrees;
    Vec3 rate;
    double turnIn;
    std::uint32_t keep;
    GravityAfter gravity;
    TurnAfter turn;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const LaterSampleCase& c, std::ostream* os) { *os << c.name; }

class LaterSample : public ::testing::TestWithParam<LaterSampleCase> {};

// The mean is level up, (0, 0, -1); a level current sample leaves it exactly
// in place for every count, so the turn is exactly the rate times the period.
TEST_P(LaterSample, WritesExactlyTheOutputsOfItsPath) {
    const LaterSampleCase& c = GetParam();
    Carried state;
    state.count = c.count;
    state.gravity = upFromDegrees(0.0, 0.0, 0.0);
    state.turn = c.turnIn;
    const Carried before = state;
    const std::uint32_t keep = call(rateOnly(c.rate[0], c.rate[1], c.rate[2]), c.yprDegrees, state);
    EXPECT_EQ(keep, c.keep);
    expectBitEqual(state.gravity, c.gravity == GravityAfter::Unchanged
                                      ? before.gravity
                                      : upFromDegrees(c.yprDegrees[0], c.yprDegrees[1], c.yprDegrees[2]));
    const double expectedTurn = c.turn == TurnAfter::Zero ? 0.0 : before.turn;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(state.turn), std::bit_cast<std::uint64_t>(expectedTurn));
}

INSTANTIATE_TEST_SUITE_P(
    MeasurementSelection, LaterSample,
    ::testing::Values(
        LaterSampleCase{"TiltBeyondTenDegreesIsRefused", 5, {0.0, 10.01, 0.0}, {0.0, 0.0, 1.0}, 0.03,
                        0, GravityAfter::Unchanged, TurnAfter::Unchanged},
        LaterSampleCase{"TiltFarBeyondTenDegreesIsRefused", 5, {30.0, -8.0, 12.0}, {0.0, 0.0, 1.0}, 0.03,
                        0, GravityAfter::Unchanged, TurnAfter::Unchanged},
        LaterSampleCase{"NaNYawMakesTheTiltNaNAndDrops", 5, {kNaN, 0.0, 0.0}, {0.0, 0.0, 1.0}, 0.03, 0,
                        GravityAfter::Unchanged, TurnAfter::Unchanged},
        LaterSampleCase{"TurnReachingExactlyTwoDegreesIsDropped", 5, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
                        kTwoDegrees, 0, GravityAfter::CurrentUp, TurnAfter::Unchanged},
        LaterSampleCase{"TurnJustAboveTwoDegreesIsKeptAndReset", 5, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
                        std::nextafter(kTwoDegrees, 1.0), 1, GravityAfter::CurrentUp, TurnAfter::Zero},
        LaterSampleCase{"CountMinusOneIsDroppedWithoutWriting", -1, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
                        1.0, 0, GravityAfter::Unchanged, TurnAfter::Unchanged},
        LaterSampleCase{"MostNegativeCountIsDroppedWithoutWriting", INT32_MIN, {0.0, 0.0, 0.0},
                        {0.0, 0.0, 0.0}, 1.0, 0, GravityAfter::Unchanged, TurnAfter::Unchanged}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(MeasurementSelection, InsideTheTiltLimitTheMeanMovesAndTheTurnGrowsWithoutKeeping) {
    Carried state;
    state.count = 3;
    state.gravity = upFromDegrees(0.0, 0.0, 0.0);
    state.turn = 0.001;
    const Vec3 up = upFromDegrees(0.0, 9.99, 0.0);
    ASSERT_EQ(call(rateOnly(0.0, 0.0, -0.5), {0.0, 9.99, 0.0}, state), 0u);
    // G := (3·G + u) / 4, component by component.
    const Vec3 level = upFromDegrees(0.0, 0.0, 0.0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(state.gravity[k], (3.0 * level[k] + up[k]) / 4.0);
    }
    EXPECT_EQ(state.turn, 0.001 + std::fabs(-0.5 * state.gravity[2]) * (1.0 / 50.0));
}

TEST(MeasurementSelection, SamplePeriodIsFormedBeforeItMultipliesTheTurnRate) {
    // For this rate w·(1/49) and w/49 round differently.
    const double w = 0.0034900000000000009;
    ASSERT_NE(w * (1.0 / 49.0), w / 49.0);
    Carried state;
    state.count = 1;
    state.gravity = upFromDegrees(0.0, 0.0, 0.0);
    ASSERT_EQ(call(rateOnly(0.0, 0.0, w), {0.0, 0.0, 0.0}, state, 49), 0u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(state.turn), std::bit_cast<std::uint64_t>(w * (1.0 / 49.0)));
}

TEST(MeasurementSelection, LargestCountSaturatesTheDivisor) {
    Carried state;
    state.count = INT32_MAX;
    state.gravity = upFromDegrees(0.0, 0.0, 0.0);
    ASSERT_EQ(call(rateOnly(0.0, 0.0, 0.0), {0.0, 0.0, 0.0}, state), 0u);
    // n·G + u over n itself, not over the wrapped n + 1 = INT32_MIN.
    const double n = 2147483647.0;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(state.gravity[2]),
              std::bit_cast<std::uint64_t>((n * -1.0 + -1.0) / n));
    EXPECT_LT(state.gravity[2], -1.0);
}

TEST(MeasurementSelection, CEntryPointForwards) {
    const std::array<double, 9> sample = rateOnly(0.0, 0.0, 0.0);
    const double ypr[3] = {0.0, 1.0, 2.0};
    double gravity[3] = {0.0, 0.0, 0.0};
    double turn = 0.5;
    EXPECT_EQ(TCHSI2D_shouldKeepMeasurement(sample.data(), ypr, 0, gravity, &turn, 50), 1u);
    expectBitEqual({gravity[0], gravity[1], gravity[2]}, upFromDegrees(0.0, 1.0, 2.0));
    EXPECT_EQ(turn, 0.5);
}

}  // namespace
}  // namespace thulcara
