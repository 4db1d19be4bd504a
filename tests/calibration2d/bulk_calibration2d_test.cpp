#include "calibration2d/bulk_calibration2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <ostream>

#include "calibration2d/bulk_calibration2d_steps.h"
#include "calibration2d/initial_estimate2d.h"
#include "calibration2d/measurement_selection.h"
#include "linalg/svd3x3.h"
#include "runtime/dynamic_array.h"
#include "turn_collection.h"

namespace thulcara {
namespace {

using namespace thulcara::testing;

constexpr double kEps = 2.220446049250313e-16;

struct Result {
    Mat3 softIron;
    Vec3 hardIron;
};

Result calibrate(TurnCollection& turn, double latitude = kLatitude, double longitude = kLongitude) {
    Wrapper magnetic(turn.magnetic, turn.count, 3);
    Wrapper ypr(turn.ypr, turn.count, 3);
    Result r{};
    bulkCalibrate2d(magnetic.get(), ypr.get(), latitude, longitude, r.softIron.data(),
                    r.hardIron.data());
    return r;
}

// The pieces bulkCalibrate2d feeds its stages, built from the collection.
struct Stages {
    std::vector<double> gravity;  // count × 3
    Vec3 meanGravity;
    double state[13];
    bool estimated;
};

Stages stagesOf(TurnCollection& turn) {
    Stages s{};
    s.gravity.assign(3 * static_cast<std::size_t>(turn.count), 0.0);
    for (int i = 0; i < turn.count; ++i) {
        for (int k = 0; k < 3; ++k) s.gravity[i + turn.count * k] = turn.up[i][k];
    }
    Wrapper gravity(s.gravity, turn.count, 3);
    columnMean3(gravity.get(), s.meanGravity.data());
    const ReferenceField field = referenceAt(kLatitude, kLongitude);
    Wrapper magnetic(turn.magnetic, turn.count, 3);
    s.estimated = estimateInitialState2d(magnetic.get(), static_cast<double>(turn.count),
                                         field.horizontal, field.vertical, field.total,
                                         s.meanGravity.data(), s.state);
    return s;
}

// Largest deviation of the calibrated horizontal field magnitude from the
// reference horizontal intensity over the collection, relative to it.
struct CircleError {
    double largest;
    double rms;
};

CircleError horizontalCircleError(const TurnCollection& turn, const Result& r, double horizontal) {
    double worst = 0.0;
    double sum = 0.0;
    for (int i = 0; i < turn.count; ++i) {
        const Vec3 m = turn.reading(i);
        const Vec3 c = multiply(r.softIron, Vec3{m[0] - r.hardIron[0], m[1] - r.hardIron[1],
                                                 m[2] - r.hardIron[2]});
        const Vec3& g = turn.up[i];
        const double along = dot(c, g);
        const Vec3 h = {c[0] - along * g[0], c[1] - along * g[1], c[2] - along * g[2]};
        const double e = (std::sqrt(dot(h, h)) - horizontal) / horizontal;
        worst = std::max(worst, std::fabs(e));
        sum += e * e;
    }
    return {worst, std::sqrt(sum / turn.count)};
}

// Generated full turns, readings in µT-like units (×100 from gauss).
struct EndToEndCase {
    const char* name;
    TurnPlan plan;
    double circleTolerance;  // relative, see the table
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const EndToEndCase& c, std::ostream* os) { *os << c.name; }

TurnPlan turnPlan(double pitchDeg, double rollDeg, double wobbleDeg, const Mat3& distortion,
              const Vec3& hardIron, double noise) {
    TurnPlan s;
    s.pitch = pitchDeg * kDegree;
    s.roll = rollDeg * kDegree;
    s.wobble = wobbleDeg * kDegree;
    s.samples = 180;
    s.distortion = distortion;
    s.hardIron = hardIron;
    s.noise = noise;
    s.seed = 7;
    return s;
}

const Mat3 kSoftIron = {108.0, 7.0, -4.0, 7.0, 93.0, 5.0, -4.0, 5.0, 101.0};
const Vec3 kHardIron = {-21.0, 34.0, 12.5};

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEnd, CalibratedHorizontalFieldIsACircleOfTheReferenceIntensity) {
    const EndToEndCase& c = GetParam();
    TurnCollection turn = makeTurn(c.plan);
    const Result r = calibrate(turn);
    const ReferenceField field = referenceAt(kLatitude, kLongitude);

    // The hard iron is the starting estimate's, bit for bit.
    Stages stages = stagesOf(turn);
    ASSERT_TRUE(stages.estimated);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r.hardIron[k]),
                  std::bit_cast<std::uint64_t>(stages.state[9 + k]))
            << k;
    }

    const CircleError error = horizontalCircleError(turn, r, field.horizontal);
    EXPECT_LT(error.rms, c.circleTolerance);

    // The refinement takes between 1 and 100 updates.
    Wrapper magnetic(turn.magnetic, turn.count, 3);
    Wrapper gravity(stages.gravity, turn.count, 3);
    const int updates = refineSoftIron2d(stages.state, magnetic.get(), gravity.get(), field.total);
    EXPECT_GE(updates, 1);
    EXPECT_LE(updates, 100);
}

// Tolerances on the RMS of (|horizontal calibrated field| − Bh)/Bh. The hard
// iron is held at the ellipse estimate, whose vertical part is off by the
// wobble's effect on the ellipse radius; the refined soft iron cannot absorb
// that exactly once the readings leave a plane, and the horizontal magnitude
// feels the error amplified by (Bt/Bh)² ≈ 7.6 at this latitude (a small error
// in the vertical component trades against the horizontal one under |v| = Bt).
// Noise-free, that structural misfit stayed below 5e-3 for wobbles of 0.5° to
// 3° in a scan of the cases below: tolerance 1e-2. With noise the poorly seen
// vertical scale absorbs part of it, with the same amplification; at σ = 0.05
// reading units (0.26 % of Bh) and a 2° to 3° wobble the RMS error stayed below
// 1.7e-2 over 40 noise seeds: tolerance 3e-2. (An idealised distortion-free
// sensor with a 0.5° wobble is fitted to 2.4e-4.)
INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEnd,
    ::testing::Values(
        EndToEndCase{"LevelWobbleUniformScale",
                     turnPlan(0.0, 0.0, 0.5, scaledIdentity(100.0), kHardIron, 0.0), 1e-3},
        EndToEndCase{"LevelWobbleSoftIron", turnPlan(0.0, 0.0, 0.5, kSoftIron, kHardIron, 0.0), 1e-2},
        EndToEndCase{"LevelLargerWobbleSoftIron", turnPlan(0.0, 0.0, 2.0, kSoftIron, kHardIron, 0.0), 1e-2},
        EndToEndCase{"TiltedSoftIron", turnPlan(6.0, -4.0, 0.5, kSoftIron, kHardIron, 0.0), 1e-2},
        EndToEndCase{"LevelWobbleSoftIronNoisy", turnPlan(0.0, 0.0, 2.0, kSoftIron, kHardIron, 0.05), 3e-2},
        EndToEndCase{"TiltedSoftIronNoisy", turnPlan(6.0, -4.0, 3.0, kSoftIron, kHardIron, 0.05), 3e-2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

double largestDifference(const Mat3& a, const Mat3& b) {
    double worst = 0.0;
    for (int k = 0; k < 9; ++k) worst = std::max(worst, std::fabs(a[k] - b[k]));
    return worst;
}

Vec3 meanUp(const TurnCollection& turn) {
    Vec3 mean = {0.0, 0.0, 0.0};
    for (const Vec3& g : turn.up) {
        for (int k = 0; k < 3; ++k) mean[k] += g[k];
    }
    const double norm = std::sqrt(dot(mean, mean));
    for (double& m : mean) m /= norm;
    return mean;
}

// A sensor whose soft iron is a scale times a rotation about the mean gravity
// direction: the refinement finds the rotation and its removal leaves the
// scale times the identity. Tolerance relative to the scale: the structural
// misfit described above, seen at 1.8e-3 for these rows. (The refinement,
// started from a multiple of I, reaches such a rotation only for moderate
// angles; the half-turn branch of the removal is checked on its own below.)
TEST(BulkCalibrate2d, ScaledRotationAboutTheVerticalComesOutAsAScale) {
    constexpr double lambda = 0.0125;  // calibration scale: readings are 80 × gauss
    for (double alpha : {0.5, -1.0}) {
        TurnPlan s = turnPlan(5.0, 3.0, 1.0, scaledIdentity(1.0), kHardIron, 0.0);
        const TurnCollection shape = makeTurn(s);
        const Vec3 axis = meanUp(shape);
        // raw − h = (λ·Rot(α))⁻¹·field, so that S = λ·Rot(α) calibrates it.
        const Mat3 rotation = rotationAbout(axis, alpha);
        Mat3 distortion = inverse(rotation);
        for (double& d : distortion) d /= lambda;
        s.distortion = distortion;
        TurnCollection turn = makeTurn(s);
        const Result r = calibrate(turn);
        EXPECT_LT(largestDifference(r.softIron, scaledIdentity(lambda)), 4e-3 * lambda) << alpha;
    }
}

// Each of the cases with nothing to calibrate from writes NaN into all
// twelve outputs of the entry point.
struct FailureCase {
    const char* name;
    std::vector<double> magnetic;  // n × 3
    std::vector<double> ypr;       // yprRows × 3
    std::int32_t yprRows;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BulkFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BulkFailure, WritesNaNIntoEveryOutput) {
    FailureCase c = GetParam();
    const std::int32_t n = static_cast<std::int32_t>(c.magnetic.size() / 3);
    Wrapper magnetic(c.magnetic, n, 3);
    Wrapper ypr(c.ypr, c.yprRows, 3);
    double matrix[9];
    double vector[3];
    for (double& m : matrix) m = 1.0;
    for (double& v : vector) v = 1.0;
    TCHSI2D_bulkProcess(magnetic.get(), ypr.get(), kLatitude, kLongitude, matrix, vector);
    for (double m : matrix) EXPECT_TRUE(std::isnan(m));
    for (double v : vector) EXPECT_TRUE(std::isnan(v));
}

std::vector<double> levelAttitudes(int n) {
    std::vector<double> ypr(3 * static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) ypr[i] = 2.0 * kPi * i / n - kPi;
    return ypr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkFailure,
    ::testing::Values(
        FailureCase{"NoReadings", {}, {}, 0},
        FailureCase{"NoHorizontalPart", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 40.0, -3.0, 12.0}, levelAttitudes(3), 3},
        FailureCase{"NoEllipseInTheFit", {1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 5.0, 5.0, 5.0}, levelAttitudes(3), 3},
        FailureCase{"NoSampledPointOnTheConic", ringReadings(24, 1.0e-5, 3.0e-5), levelAttitudes(24), 24},
        FailureCase{"FewerAttitudesThanReadings", ringReadings(24, 20.0, 30.0), levelAttitudes(23), 23}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Removal of the rotation about an axis, on given matrices. Tolerance: 64 eps
// of the scale covers the SVD's backward error (a few eps·σ1) and the three
// 3 × 3 products and the trigonometry that follow it.
struct RemovalCase {
    const char* name;
    double scale;
    double alpha;           // rotation about the axis
    Mat3 symmetricFactor;   // M = scale·Rot(alpha)·P; expected result scale·P
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RotationRemoval : public ::testing::TestWithParam<RemovalCase> {};

const Vec3 kTiltedAxis = [] {
    Vec3 u = {0.08, -0.05, -0.99};
    const double n = std::sqrt(dot(u, u));
    for (double& x : u) x /= n;
    return u;
}();

TEST_P(RotationRemoval, LeavesTheSymmetricFactor) {
    const RemovalCase& c = GetParam();
    Mat3 m = multiply(rotationAbout(kTiltedAxis, c.alpha), c.symmetricFactor);
    for (double& x : m) x *= c.scale;
    Mat3 result{};
    removeRotationAboutAxis(m.data(), kTiltedAxis.data(), result.data());
    Mat3 expected = c.symmetricFactor;
    for (double& x : expected) x *= c.scale;
    EXPECT_LT(largestDifference(result, expected), 64.0 * kEps * c.scale);
}

const Mat3 kIdentity = scaledIdentity(1.0);
const Mat3 kSymmetric = {1.2, 0.1, -0.05, 0.1, 0.9, 0.02, -0.05, 0.02, 1.05};

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationRemoval,
    ::testing::Values(RemovalCase{"ScaledIdentity", 3.5, 0.0, kIdentity},
                      RemovalCase{"SmallRotation", 0.02, 0.4, kIdentity},
                      RemovalCase{"NegativeRotation", 0.02, -1.3, kIdentity},
                      // atan lands a half-turn away; the half-turn test moves it back.
                      RemovalCase{"BeyondAQuarterTurn", 0.02, 2.5, kIdentity},
                      RemovalCase{"BeyondAQuarterTurnNegative", 7.0, -2.0, kIdentity},
                      RemovalCase{"RotationTimesSymmetric", 0.01, 0.7, kSymmetric},
                      RemovalCase{"HalfTurnBranchTimesSymmetric", 0.01, -2.6, kSymmetric}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// For a general M the result is R·M with R a proper rotation about the axis,
// and R·W (W the polar factor of M) has the largest trace of all rotations of
// W about the axis. Tolerances: conditioning of M (about 1.6) times a few eps.
TEST(RotationRemoval, GeneralMatrixIsTurnedAboutTheAxisToTheLargestTrace) {
    const Mat3 m = {0.011, 0.002, -0.001, -0.003, 0.009, 0.0015, 0.0005, -0.002, 0.0102};
    Mat3 result{};
    removeRotationAboutAxis(m.data(), kTiltedAxis.data(), result.data());
    const Mat3 r = multiply(result, inverse(m));
    const Mat3 rT = {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    EXPECT_LT(largestDifference(multiply(r, rT), kIdentity), 1e-13);
    const double det = r[0] * (r[4] * r[8] - r[7] * r[5]) - r[3] * (r[1] * r[8] - r[7] * r[2]) +
                       r[6] * (r[1] * r[5] - r[4] * r[2]);
    EXPECT_NEAR(det, 1.0, 1e-13);
    const Vec3 image = multiply(r, kTiltedAxis);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(image[k], kTiltedAxis[k], 1e-13);

    Mat3 u{};
    Vec3 sigma{};
    Mat3 v{};
    computeSvd3x3(m.data(), u.data(), sigma.data(), v.data());
    const Mat3 vT = {v[0], v[3], v[6], v[1], v[4], v[7], v[2], v[5], v[8]};
    const Mat3 q = multiply(r, multiply(u, vT));
    auto trace = [](const Mat3& x) { return x[0] + x[4] + x[8]; };
    for (double delta : {-0.01, 0.01, kPi}) {
        EXPECT_LT(trace(multiply(rotationAbout(kTiltedAxis, delta), q)), trace(q)) << delta;
    }
}

// The 10 × 10 solve, by outcomes.
TEST(SolveLinearSystem10, SolvesAWellConditionedSystem) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    double a[100];
    double x[10];
    for (int c = 0; c < 10; ++c) {
        x[c] = uniform(random);
        for (int r = 0; r < 10; ++r) a[r + 10 * c] = uniform(random) + (r == c ? 4.0 : 0.0);
    }
    double b[10];
    for (int r = 0; r < 10; ++r) {
        b[r] = 0.0;
        for (int c = 0; c < 10; ++c) b[r] += a[r + 10 * c] * x[c];
    }
    double factors[100];
    std::copy(a, a + 100, factors);
    double solution[10];
    std::copy(b, b + 10, solution);
    solveLinearSystem10(factors, solution);
    // Diagonally dominant, condition number below 10: 100 eps is ample.
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(solution[k], x[k], 100.0 * kEps) << k;
}

TEST(SolveLinearSystem10, PivotsPastZeroDiagonalEntriesExactly) {
    // A scaled reversal: every diagonal entry but none of the pivots is zero
    // after the exchanges, and the solve is exact in binary arithmetic.
    double a[100] = {};
    for (int r = 0; r < 10; ++r) a[r + 10 * (9 - r)] = std::ldexp(1.0, r - 4);
    double b[10];
    for (int r = 0; r < 10; ++r) b[r] = static_cast<double>(r + 1);
    solveLinearSystem10(a, b);
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(b[9 - r], static_cast<double>(r + 1) / std::ldexp(1.0, r - 4)) << r;
    }
}

TEST(SolveLinearSystem10, SingularMatrixGivesNonFiniteValuesOrZeroForAZeroRightSide) {
    double a[100];
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) a[r + 10 * c] = c == 4 ? 0.0 : (r == c ? 2.0 : 0.25);
    double factors[100];
    std::copy(a, a + 100, factors);
    double b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    solveLinearSystem10(factors, b);
    EXPECT_FALSE(std::all_of(b, b + 10, [](double v) { return std::isfinite(v); }));

    std::copy(a, a + 100, factors);
    double zero[10] = {};
    solveLinearSystem10(factors, zero);
    for (double v : zero) EXPECT_EQ(v, 0.0);
}

// The refinement's loop rules.
struct RefinementSetup {
    TurnCollection turn;
    std::vector<double> gravity;
    ReferenceField field;
};

RefinementSetup refinementSetup() {
    RefinementSetup s{makeTurn(turnPlan(4.0, -3.0, 1.0, kSoftIron, kHardIron, 0.0)), {},
                      referenceAt(kLatitude, kLongitude)};
    s.gravity.assign(3 * static_cast<std::size_t>(s.turn.count), 0.0);
    for (int i = 0; i < s.turn.count; ++i)
        for (int k = 0; k < 3; ++k) s.gravity[i + s.turn.count * k] = s.turn.up[i][k];
    return s;
}

TEST(RefineSoftIron2d, PerfectStartStillTakesOneStepAndStaysPut) {
    RefinementSetup s = refinementSetup();
    const Mat3 calibration = inverse(kSoftIron);  // column-major S
    double state[13] = {calibration[0], calibration[4], calibration[8], calibration[3], calibration[6],
                        calibration[1], calibration[7], calibration[2], calibration[5],
                        kHardIron[0],   kHardIron[1],   kHardIron[2],   -s.field.vertical};
    double start[13];
    std::copy(state, state + 13, start);
    Wrapper magnetic(s.turn.magnetic, s.turn.count, 3);
    Wrapper gravity(s.gravity, s.turn.count, 3);
    EXPECT_EQ(refineSoftIron2d(state, magnetic.get(), gravity.get(), s.field.total), 1);
    // The step solves for residuals of rounding size: the state moves by a
    // rounding-sized amount (relative 1e-10 allows for the normal matrix's
    // conditioning at a 1° wobble).
    for (int k = 0; k < 13; ++k) EXPECT_NEAR(state[k], start[k], 1e-10 * (std::fabs(start[k]) + 1e-2)) << k;
    for (int k = 9; k < 12; ++k) EXPECT_EQ(state[k], start[k]) << k;
}

TEST(RefineSoftIron2d, StartingCostAbove100PerReadingStopsAfterTheFirstUpdate) {
    RefinementSetup s = refinementSetup();
    // A soft iron 30 times too large: |v|² ≈ 900·Bt², far above 100 per reading.
    double state[13] = {0.3, 0.3, 0.3, 0, 0, 0, 0, 0, 0, kHardIron[0], kHardIron[1], kHardIron[2], -0.9};
    Wrapper magnetic(s.turn.magnetic, s.turn.count, 3);
    Wrapper gravity(s.gravity, s.turn.count, 3);
    EXPECT_EQ(refineSoftIron2d(state, magnetic.get(), gravity.get(), s.field.total), 1);
}

// A real log: the selection run over a recording of slow hand-held rotations
// in every direction, then the 2D calibration of the samples it keeps. This
// recording holds one full turn near upright (between 48 s and 62 s) besides
// much 3D motion, so the kept set covers all headings; the other recording
// turns through only about 110° near upright and gives no usable ellipse.
// The magnetometer was factory-calibrated, so the result must be close to a
// uniform scale from µT to the reference field, with a small hard iron. The
// bounds are loose: the reference is a dipole model, not the local field,
// and the kept samples wobble by up to 10°.
TEST(BulkCalibrate2d, RealLogSelectionAndCalibrationGiveASaneResult) {
    std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/broad-05-slow-rotation-breaks.csv");
    ASSERT_TRUE(file.is_open());
    std::string line;
    std::getline(file, line);  // header
    // time, mag (µT) 3, acc 3, gyro (rad/s) 3, yaw, pitch, roll (rad)
    std::vector<std::array<double, 13>> rows;
    while (std::getline(file, line)) {
        std::array<double, 13> row{};
        std::stringstream fields(line);
        std::string field;
        for (double& v : row) {
            std::getline(fields, field, ',');
            v = std::stod(field);
        }
        rows.push_back(row);
    }
    ASSERT_GT(rows.size(), 9000u);

    std::int32_t kept = 0;
    double gravityMean[3] = {0.0, 0.0, 0.0};
    double turn = 0.0;
    TurnCollection set;
    std::vector<std::array<double, 6>> selected;  // mag, ypr (radians)
    for (const auto& row : rows) {
        const double sample[9] = {row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8], row[9]};
        const double yprDegrees[3] = {row[10] * 180.0 / kPi, row[11] * 180.0 / kPi, row[12] * 180.0 / kPi};
        if (shouldKeepMeasurement(sample, yprDegrees, kept, gravityMean, &turn, 50) != 0) {
            ++kept;
            selected.push_back({row[1], row[2], row[3], row[10], row[11], row[12]});
        }
    }
    // A turn of 360° in 2° steps alone gives some 180 samples.
    ASSERT_GE(selected.size(), 180u);

    set.count = static_cast<int>(selected.size());
    set.magnetic.resize(3 * selected.size());
    set.ypr.resize(3 * selected.size());
    double meanMagnitude = 0.0;
    for (int i = 0; i < set.count; ++i) {
        for (int k = 0; k < 3; ++k) {
            set.magnetic[i + set.count * k] = selected[i][k];
            set.ypr[i + set.count * k] = selected[i][3 + k];
        }
        const double ypr[3] = {selected[i][3], selected[i][4], selected[i][5]};
        Vec3 up{};
        computeGravityFromYpr(ypr, up.data());
        set.up.push_back(up);
        meanMagnitude += std::sqrt(dot(set.reading(i), set.reading(i))) / set.count;
    }

    const Result r = calibrate(set);
    for (double v : r.softIron) ASSERT_TRUE(std::isfinite(v));
    for (double v : r.hardIron) ASSERT_TRUE(std::isfinite(v));
    const ReferenceField field = referenceAt(kLatitude, kLongitude);
    const double scale = field.total / meanMagnitude;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            EXPECT_NEAR(r.softIron[row + 3 * col], row == col ? scale : 0.0, 0.1 * scale) << row << col;
        }
    }
    EXPECT_LT(std::sqrt(dot(r.hardIron, r.hardIron)), 0.1 * meanMagnitude);
    EXPECT_LT(horizontalCircleError(set, r, field.horizontal).rms, 0.1);
}

}  // namespace
}  // namespace thulcara

namespace thulcara {
namespace {

// The whole recorded logs (every row, µT and radians) through the C entry
// point, bit for bit against results recorded before the fit stopped
// holding its Jacobian and design matrices: summing reading by reading keeps
// every operation and its order.
TEST(BulkCalibrate2d, RecordedLogsGiveTheRecordedBits) {
    struct Case {
        const char* log;
        double matrix[9];  // column-major
        double vector[3];
    };
    const Case cases[] = {
        {"broad-02-slow-rotation.csv",
         {0x1.4d12dc48c14f8p-7, -0x1.6a67433975682p-9, 0x1.e674de1e72561p-8, 0x1.6198981eea56ap-9,
          0x1.8a5297ea2ef64p-8, 0x1.873306734300dp-8, -0x1.0b2e67a7e6642p-9, -0x1.ec574a81efb7cp-9,
          0x1.0d21f50755f3ap-9},
         {-0x1.362c0c19fe904p+1, -0x1.4e852a4e27c88p+2, 0x1.687616159b88ep+5}},
        {"broad-05-slow-rotation-breaks.csv",
         {0x1.75e521b94d0e0p-7, -0x1.6628278f493efp-13, 0x1.c05cf7c2970b6p-10, -0x1.b7a18399685dfp-14,
          0x1.801ff89b8acbdp-7, 0x1.1f6e84da4281ep-10, -0x1.a12a29225554dp-11, -0x1.1fe5c8395a6e5p-11,
          0x1.1056c630b567cp-7},
         {-0x1.995d90058797fp+1, -0x1.0b07a4f7366ecp-1, 0x1.1fc05be857a94p+4}},
    };
    for (const Case& c : cases) {
        std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + c.log);
        ASSERT_TRUE(file.is_open()) << c.log;
        std::string line;
        std::getline(file, line);  // header
        std::vector<std::array<double, 6>> rows;  // mag (µT), yaw, pitch, roll (rad)
        while (std::getline(file, line)) {
            std::stringstream fields(line);
            std::string field;
            std::array<double, 13> row{};
            for (double& v : row) {
                std::getline(fields, field, ',');
                v = std::stod(field);
            }
            rows.push_back({row[1], row[2], row[3], row[10], row[11], row[12]});
        }
        const auto n = static_cast<std::int32_t>(rows.size());
        std::vector<double> magnetic(3 * rows.size());
        std::vector<double> ypr(3 * rows.size());
        for (std::int32_t i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) {
                magnetic[i + n * k] = rows[i][k];
                ypr[i + n * k] = rows[i][3 + k];
            }
        }
        emxArray_real_T* mag = emxCreateWrapper_real_T(magnetic.data(), n, 3);
        emxArray_real_T* att = emxCreateWrapper_real_T(ypr.data(), n, 3);
        double matrix[9];
        double vector[3];
        TCHSI2D_bulkProcess(mag, att, 52.51, 13.33, matrix, vector);
        emxDestroyArray_real_T(mag);
        emxDestroyArray_real_T(att);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(matrix[k]), std::bit_cast<std::uint64_t>(c.matrix[k]))
                << c.log << ", matrix element " << k;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(vector[k]), std::bit_cast<std::uint64_t>(c.vector[k]))
                << c.log << ", vector element " << k;
        }
    }
}

}  // namespace
}  // namespace thulcara
