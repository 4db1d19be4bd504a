// The object layer against the C entry points: fixed results of the layer's
// own rules (arrangement, result copy and its transpose, deltaTheta write-back),
// bit-identical results to the entry points on recorded data, and the argument
// checks that must throw before anything is written.
#include "thulcara/hard_soft_iron_calibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/attitude.h"
#include "models/reference_field.h"
#include "tests/interface/interface_test_support.h"
#include "thulcara/hsi.h"

namespace Thulcara::Algorithms::Matlab {

/// Reaches the private arrangement step of HardSoftIronCalibration3d.
struct HardSoftIronCalibrationTestAccess {
    // The spans are handed on unchanged, so the size checks and the exceptions seen by the tests
    // below come from ArrangeMeasurements itself.
    static void arrangeMeasurements(std::span<const Maths::LinearAlgebra::Vector3> magnetic,
                                    std::span<const Maths::Kinematics::YawPitchRoll> attitudes,
                                    std::span<double> arrangedMagMeas,
                                    std::span<double> arrangedYprMeas) {
        HardSoftIronCalibration3d::ArrangeMeasurements(magnetic, attitudes, arrangedMagMeas,
                                                       arrangedYprMeas);
    }
};

}  // namespace Thulcara::Algorithms::Matlab

namespace thulcara::interface_test {
namespace {

using Thulcara::Algorithms::Matlab::HardSoftIronCalibration2d;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibrationTestAccess;
using ::testing::HasSubstr;

/// A quiet NaN with a payload no computation produces: an element that still
/// holds it bit for bit was not written.
const double kUntouched = std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef});

// Serves both as the starting content of an output and as the expected content where nothing may
// be written. The fill is a NaN, which compares unequal to itself, so such arrays have to be
// compared through bitsOf and not with ==.
std::vector<double> untouched(std::size_t count) { return std::vector<double>(count, kUntouched); }

// ---- the layer's own rules -------------------------------------------------

TEST(ArrangeMeasurementsTest, TwoMeasurementsAreArrangedColumnByColumn) {
    // The components are all different, so an element that lands in the wrong place shows up in
    // the comparison.
    const std::vector<Vector3> magnetic = {Vector3(1, 2, 3), Vector3(4, 5, 6)};
    // A third attitude beyond N must not be read.
    const std::vector<YawPitchRoll> attitudes = {YawPitchRoll(7, 8, 9), YawPitchRoll(10, 11, 12),
                                                 YawPitchRoll(13, 14, 15)};
    // Two measurements need 3 * 2 = 6 elements. The seventh keeps the marker unless the
    // arrangement writes past its share.
    std::vector<double> arrangedMagnetic = untouched(7);
    std::vector<double> arrangedAttitudes = untouched(7);

    HardSoftIronCalibrationTestAccess::arrangeMeasurements(magnetic, attitudes, arrangedMagnetic,
                                                           arrangedAttitudes);

    // Component k of measurement i belongs at i + N * k. With N = 2, the 6 (i = 1, k = 2) goes to
    // index 1 + 2 * 2 = 5, after both first and both second components.
    const std::vector<double> expectedMagnetic = {1, 4, 2, 5, 3, 6, kUntouched};
    const std::vector<double> expectedAttitudes = {7, 10, 8, 11, 9, 12, kUntouched};
    EXPECT_EQ(bitsOf(arrangedMagnetic), bitsOf(expectedMagnetic));
    EXPECT_EQ(bitsOf(arrangedAttitudes), bitsOf(expectedAttitudes));
}

// The exception alone is not enough here: both output arrays are compared in full afterwards, so a
// check placed after the first write would fail the test.
TEST(ArrangeMeasurementsTest, ShortArraysThrowBeforeWriting) {
    const std::vector<Vector3> magnetic = {Vector3(1, 2, 3), Vector3(4, 5, 6)};
    const std::vector<YawPitchRoll> attitudes = {YawPitchRoll(7, 8, 9), YawPitchRoll(10, 11, 12)};
    struct Case {
        const char* parameter;
        std::size_t attitudeCount, magneticRoom, attitudeRoom;
    };
    // For N = 2 the valid counts are 2 attitudes and 6 elements of room in each array. Every case
    // lowers one of them by one, so the parameter name in the message tells which check fired.
    for (const Case& c : {Case{"yprMeasurements", 1, 6, 6}, Case{"arrangedMagMeas", 2, 5, 6},
                          Case{"arrangedYprMeas", 2, 6, 5}}) {
        SCOPED_TRACE(c.parameter);
        std::vector<double> arrangedMagnetic = untouched(c.magneticRoom);
        std::vector<double> arrangedAttitudes = untouched(c.attitudeRoom);
        try {
            HardSoftIronCalibrationTestAccess::arrangeMeasurements(
                magnetic, std::span(attitudes).first(c.attitudeCount), arrangedMagnetic,
                arrangedAttitudes);
            // Records a failure without leaving the loop, so the comparisons below and the
            // remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.parameter));
        }
        EXPECT_EQ(bitsOf(arrangedMagnetic), bitsOf(untouched(c.magneticRoom)));
        EXPECT_EQ(bitsOf(arrangedAttitudes), bitsOf(untouched(c.attitudeRoom)));
    }
}

TEST(ExtractHsiTest, StateZeroToTwelveFillsTheTransposeOfS) {
    // Each state element holds its own index, so every output element names the state element it
    // was copied from. Element 12 is expected in neither output.
    std::array<double, HardSoftIronCalibration3d::X0Size> state{};
    for (std::size_t i = 0; i < state.size(); ++i) {
        state[i] = static_cast<double>(i);
    }
    Matrix hsiMatrix;
    Vector3 hsiVector;
    HardSoftIronCalibration3d::ExtractHsi(state, hsiMatrix, hsiVector);

    // S(0,1) is state element 3 and S(1,0) element 5; the (row, column) pairs
    // below hold S(column, row).
    const Matrix expected(Vector3(0, 5, 7), Vector3(3, 1, 8), Vector3(4, 6, 2));
    // S has the rows (0, 3, 4), (5, 1, 6), (7, 8, 2): the diagonal comes from elements 0 to 2, the
    // rest row by row from 3 to 8. The extracted matrix must have these as columns.
    EXPECT_EQ(bitsOf(columnMajorOf(hsiMatrix)), bitsOf(columnMajorOf(expected))) << hsiMatrix;
    EXPECT_EQ(hsiVector, Vector3(9, 10, 11));
}

// Checks Initialize and ExtractHsi together: the extraction runs on the start state that the
// filter would use. The outputs are filled with nines beforehand, so an element that is skipped
// cannot pass for a zero.
TEST(ExtractHsiTest, InitialStateGivesFourTenthsIdentityAndZeroOffset) {
    std::vector<double> x0(HardSoftIronCalibration3d::X0Size);
    std::vector<double> p0(HardSoftIronCalibration3d::P0Size);
    HardSoftIronCalibration3d::Initialize(x0, p0);
    Matrix hsiMatrix(Vector3(9, 9, 9), Vector3(9, 9, 9), Vector3(9, 9, 9));
    Vector3 hsiVector(9, 9, 9);
    HardSoftIronCalibration3d::ExtractHsi(x0, hsiMatrix, hsiVector);

    const Matrix expected(Vector3(0.4, 0, 0), Vector3(0, 0.4, 0), Vector3(0, 0, 0.4));
    EXPECT_EQ(bitsOf(columnMajorOf(hsiMatrix)), bitsOf(columnMajorOf(expected))) << hsiMatrix;
    // The bit comparison also demands positive zeros; -0.0 would equal 0.0 as a number but fail
    // here.
    EXPECT_EQ(bitsOf(elementsOf(hsiVector)), bitsOf(elementsOf(Vector3(0, 0, 0)))) << hsiVector;
}

/// A known non-symmetric soft-iron matrix (row-major S(r, c), raw µT-sized
/// units to gauss) and hard-iron offset for generated readings.
constexpr std::array<double, 9> kTrueS = {0.022,  0.004,  -0.001, 0.0006, 0.018,
                                          0.002,  -0.003, 0.0014, 0.021};
// The offset is in the units of the raw readings and is removed before S is applied: S * (m - h)
// gives the field in sensor axes.
constexpr std::array<double, 3> kTrueH = {12.0, -7.0, 30.0};

/// 3×3 inverse by the adjugate; a is row-major, well conditioned here.
std::array<double, 9> inverseOf(const std::array<double, 9>& a) {
    // The cofactors are already transposed, so the result stays row-major: element 1 is a[2] *
    // a[7] - a[1] * a[8], the cofactor of a[3] and not of a[1].
    const std::array<double, 9> adjugate = {
        a[4] * a[8] - a[5] * a[7], a[2] * a[7] - a[1] * a[8], a[1] * a[5] - a[2] * a[4],
        a[5] * a[6] - a[3] * a[8], a[0] * a[8] - a[2] * a[6], a[2] * a[3] - a[0] * a[5],
        a[3] * a[7] - a[4] * a[6], a[1] * a[6] - a[0] * a[7], a[0] * a[4] - a[1] * a[3]};
    // Expands along the first row of a, whose cofactors stand in the first column of the adjugate,
    // at 0, 3 and 6. For kTrueS this gives about 8.13e-6, small because the elements are small. A
    // singular matrix would make the division below yield infinities or NaN.
    const double determinant = a[0] * adjugate[0] + a[1] * adjugate[3] + a[2] * adjugate[6];
    std::array<double, 9> inverse{};
    for (std::size_t k = 0; k < 9; ++k) {
        inverse[k] = adjugate[k] / determinant;
    }
    return inverse;
}

/// Readings that kTrueS and kTrueH turn exactly into the reference field at
/// the log's place: m = S⁻¹·(C·b) + h, b = (horizontal, 0, vertical) in
/// north-east-down, C the attitude matrix of each attitude (radians).
std::vector<Vector3> exactReadings(std::span<const YawPitchRoll> attitudes) {
    // Runs the calibration model backwards: from the reference field to sensor axes, then through
    // the inverse of S, then plus the offset. One reading comes out per attitude in the same
    // order, so the two lists can be passed on as a pair.
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(kLogLatitude, kLogLongitude, &horizontal, &vertical);
    // The east component is zero, so north in this model is the direction of the horizontal field.
    const std::array<double, 3> field = {horizontal, 0.0, vertical};
    const std::array<double, 9> sInverse = inverseOf(kTrueS);
    std::vector<Vector3> readings;
    for (const YawPitchRoll& ypr : attitudes) {
        const std::array<double, 3> yprElements = {ypr[0], ypr[1], ypr[2]};
        std::array<double, 9> c{};  // column-major
        buildAttitudeMatrix(yprElements.data(), c.data());
        // Has to start at zero for each attitude, because the loop below adds into it.
        std::array<double, 3> sensor{};  // C·b
        for (std::size_t j = 0; j < 3; ++j) {
            for (std::size_t k = 0; k < 3; ++k) {
                // C is column-major, so C(j, k) is at j + 3 * k, while the row-major inverse below
                // has its element (r, j) at 3 * r + j. Swapping either index form would silently
                // use the transpose.
                sensor[j] += c[j + 3 * k] * field[k];
            }
        }
        Vector3 reading;
        for (std::size_t r = 0; r < 3; ++r) {
            // Starting the sum at the offset adds h exactly once per component, whatever the
            // matrix product contributes.
            reading[r] = kTrueH[r];
            for (std::size_t j = 0; j < 3; ++j) {
                reading[r] += sInverse[3 * r + j] * sensor[j];
            }
        }
        readings.push_back(reading);
    }
    return readings;
}

// Pins down that the two ways of getting the matrix differ in orientation. The true S is not
// symmetric, so a transposed result cannot pass by chance.
TEST(MatrixOrientationTest, BulkProcessFillsSAndExtractHsiItsTranspose) {
    // Exact readings over random attitudes. Started at the true state, the fit
    // keeps one step of rounding size, so it returns S to within kFitTolerance
    // (relative; rounding of the readings amplified by the conditioning of the
    // normal equations).
    constexpr double kFitTolerance = 1e-9;
    // The fixed seed repeats the same attitudes on every run of a given build, which keeps the
    // tolerance check reproducible.
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
    // 1.4 rad is about 80 degrees, which stays clear of the vertical, where yaw and roll turn
    // about the same axis.
    std::uniform_real_distribution<double> pitch(-1.4, 1.4);
    std::vector<YawPitchRoll> attitudes;
    for (int i = 0; i < 60; ++i) {
        attitudes.emplace_back(angle(random), pitch(random), angle(random));
    }
    const std::vector<Vector3> magnetic = exactReadings(attitudes);
    double horizontal = 0.0;
    double vertical = 0.0;
    // The vertical component is needed here as well, because the state carries it with its sign
    // changed as the last element.
    computeReferenceField(kLogLatitude, kLogLongitude, &horizontal, &vertical);
    const std::array<double, 9>& s = kTrueS;
    const std::array<double, 3>& h = kTrueH;
    // The order is the one ExtractHsi reads: the three diagonal elements of S, the six others row
    // by row, the offset, and then the negated vertical field. Listing S plainly row by row would
    // put off-diagonal elements on the diagonal.
    const std::array<double, 13> trueState = {s[0], s[4], s[8], s[1], s[2], s[3], s[5],
                                              s[6], s[7], h[0], h[1], h[2], -vertical};

    Matrix fitted;
    Vector3 offset;
    HardSoftIronCalibration3d::BulkProcess(trueState, magnetic, attitudes, fitted, offset,
                                           kLogLatitude, kLogLongitude);
    Matrix extracted;
    Vector3 extractedOffset;
    HardSoftIronCalibration3d::ExtractHsi(trueState, extracted, extractedOffset);

    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            // fitted(r, c) is S(r, c), but extracted(r, c) is S(c, r). At r = 0, c = 1 the fit
            // gives 0.004 and the extraction 0.0006, so code that swaps one call for the other has
            // to transpose. The factor 0.022 is the largest element of S, which makes the allowed
            // error 2.2e-11.
            EXPECT_NEAR(fitted(r, c), s[3 * r + c], kFitTolerance * 0.022) << r << "," << c;
            EXPECT_EQ(bitsOf(extracted(r, c)), bitsOf(s[3 * c + r])) << r << "," << c;
        }
        // Scaled by the largest offset component, 30, so the allowed error is 3e-8 in the units of
        // the readings.
        EXPECT_NEAR(offset[r], h[r], kFitTolerance * 30.0) << r;
        EXPECT_EQ(bitsOf(extractedOffset[r]), bitsOf(h[r])) << r;
    }
}

// The accumulated turn lives with the caller between calls. If it were written back for kept
// samples only, a slow rotation would never add up to the threshold.
TEST(ShouldKeepMeasurementTest, DeltaThetaIsWrittenBackWhetherKeptOrDropped) {
    // One kept sample so far, level sensor, turning about the vertical at
    // 1 rad/s: each call adds 1/50 rad to the accumulated turn, and a turn
    // beyond two degrees keeps the sample and restarts the count at zero.
    const std::array<double, 3> magnetic = {20.0, -5.0, 40.0};
    const std::array<double, 3> acceleration = {0.0, 0.0, 9.81};
    const std::array<double, 3> angularRate = {0.0, 0.0, 1.0};
    // Yaw, pitch and roll in degrees, unlike the radians that the bulk calibration calls take.
    const std::array<double, 3> levelYpr = {30.0, 0.0, 0.0};
    struct Case {
        const char* name;
        double turnBefore;
        bool kept;
    };
    // Two degrees are about 0.0349 rad. From 0.0 one call reaches 0.02 and the sample is dropped;
    // from 0.03 it reaches 0.05 and the sample is kept.
    for (const Case& c : {Case{"dropped", 0.0, false}, Case{"kept", 0.03, true}}) {
        SCOPED_TRACE(c.name);
        // The vector is passed for update, so each case starts from a fresh one, and the native
        // call gets its own copy with the same start.
        std::array<double, 3> gravity = {0.0, 0.0, -1.0};
        // Only the first element belongs to the method. The second shows whether a longer array is
        // left alone behind it.
        std::vector<double> deltaTheta = {c.turnBefore, kUntouched};

        const bool keep = HardSoftIronCalibration2d::ShouldKeepMeasurement(
            magnetic, acceleration, angularRate, levelYpr, 1, gravity, deltaTheta);

        // The entry point takes the three vectors as one array of nine: magnetic, acceleration,
        // angular rate. The values must stay equal to the three arrays above.
        std::array<double, 9> packed = {20.0, -5.0, 40.0, 0.0, 0.0, 9.81, 0.0, 0.0, 1.0};
        std::array<double, 3> nativeGravity = {0.0, 0.0, -1.0};
        double nativeTurn = c.turnBefore;
        ThulcaraAlgorithms_initialize();
        // The trailing 50 matches the step of 1/50 s per call. The layer's method has no such
        // parameter, so equal results require it to use the same value.
        const std::uint32_t nativeKeep = TCHSI2D_shouldKeepMeasurement(
            packed.data(), levelYpr.data(), 1, nativeGravity.data(), &nativeTurn, 50);

        EXPECT_EQ(keep, c.kept);
        EXPECT_EQ(keep, nativeKeep != 0);
        // The value changes in both cases: 0.0 grows to 0.02 when dropped, and 0.03 goes back to
        // zero when kept. An unchanged value would mean the write-back was lost.
        EXPECT_NE(bitsOf(deltaTheta[0]), bitsOf(c.turnBefore));
        EXPECT_EQ(bitsOf(deltaTheta[0]), bitsOf(nativeTurn));
        EXPECT_EQ(bitsOf(deltaTheta[1]), bitsOf(kUntouched));
        EXPECT_EQ(bitsOf(gravity), bitsOf(nativeGravity));
    }
}

// ---- the same results as the entry points ----------------------------------

/// A recorded stretch of slow rotation: 150 samples, 0.5 s apart.
class RecordedDataTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on 150
    // samples without checking again.
    void SetUp() override {
        samples_ = logSlice(0, 150, 24);
        ASSERT_EQ(samples_.size(), 150u) << "recorded log missing";
        // Both lists are taken from the same samples, so index i of one belongs to index i of the
        // other.
        magnetic_ = magneticOf(samples_);
        attitudes_ = attitudesOf(samples_);
    }

    // Kept besides the two derived lists because the filter test also needs the acceleration of
    // each sample.
    std::vector<LogSample> samples_;
    std::vector<Vector3> magnetic_;
    std::vector<YawPitchRoll> attitudes_;
};

TEST_F(RecordedDataTest, BulkProcessFromStateMatchesEntryPoint) {
    // Start from a scaled identity (µT to gauss) with the offset at the mean.
    std::array<double, HardSoftIronCalibration3d::X0Size> x0 = {0.01, 0.01, 0.01, 0, 0, 0, 0,
                                                               0,    0,    1.4,  14.0, -41.9, -0.3};
    // Attitudes beyond N are not part of the set.
    std::vector<YawPitchRoll> longerAttitudes = attitudes_;
    // The values are extreme on purpose: if even one of the three extra attitudes entered the fit,
    // the result would no longer match the native run.
    longerAttitudes.insert(longerAttitudes.end(), 3, YawPitchRoll(1e300, -1e300, 1e300));

    Matrix hsiMatrix;
    Vector3 hsiVector;
    HardSoftIronCalibration3d::BulkProcess(x0, magnetic_, longerAttitudes, hsiMatrix, hsiVector,
                                           kLogLatitude, kLogLongitude);

    const NativeSet magneticSet(magnetic_);
    // Built from the 150 matching attitudes and not from the longer list, so the native result is
    // what ignoring the surplus has to produce.
    const NativeSet attitudeSet(attitudes_);
    std::array<double, 9> nativeMatrix{};
    std::array<double, 3> nativeVector{};
    ThulcaraAlgorithms_initialize();
    TCHSI3DBULK_process_x0(x0.data(), magneticSet.get(), attitudeSet.get(), kLogLatitude,
                           kLogLongitude, nativeMatrix.data(), nativeVector.data());

    // Column-major native S lands as hsiMatrix(r, c) = S(r, c).
    EXPECT_EQ(bitsOf(columnMajorOf(hsiMatrix)), bitsOf(nativeMatrix)) << hsiMatrix;
    // Bit equality instead of a tolerance: the layer may only rearrange and copy, so any
    // arithmetic of its own would show here.
    EXPECT_EQ(bitsOf(elementsOf(hsiVector)), bitsOf(nativeVector)) << hsiVector;
}

// The recorded-data fixture already derives from testing::Test, so the parameter is added through
// WithParamInterface. TestWithParam would bring in a second Test base.
class BulkProcessByMethodTest : public RecordedDataTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(BulkProcessByMethodTest, MatchesEntryPoint) {
    const int computeMethod = GetParam();
    Matrix hsiMatrix;
    Vector3 hsiVector;
    // In this overload the place comes before the outputs and the method number last, while the
    // overload with a start state takes the outputs first and then the place.
    HardSoftIronCalibration3d::BulkProcess(magnetic_, attitudes_, kLogLatitude, kLogLongitude,
                                           hsiMatrix, hsiVector, computeMethod);

    const NativeSet magneticSet(magnetic_);
    const NativeSet attitudeSet(attitudes_);
    std::array<double, 9> nativeMatrix{};
    std::array<double, 3> nativeVector{};
    ThulcaraAlgorithms_initialize();
    TCHSI3DBULK_process(magneticSet.get(), attitudeSet.get(), kLogLatitude, kLogLongitude,
                        computeMethod, nativeMatrix.data(), nativeVector.data());

    // Comparing bits also works should a start lead to NaN, which would never compare equal as a
    // number.
    EXPECT_EQ(bitsOf(columnMajorOf(hsiMatrix)), bitsOf(nativeMatrix)) << hsiMatrix;
    EXPECT_EQ(bitsOf(elementsOf(hsiVector)), bitsOf(nativeVector)) << hsiVector;
}

// Both built-in starts, and a method number without one (all-zero start).
INSTANTIATE_TEST_SUITE_P(Methods, BulkProcessByMethodTest, ::testing::Values(1, 2, 0, 7));

/// A measurement set for the 2D calibration and where it comes from.
struct SetCase {
    // Becomes part of the test name, so it must be unique within the list and consist of
    // characters that are valid in an identifier.
    const char* name;
    std::vector<Vector3> magnetic;
    std::vector<YawPitchRoll> attitudes;
};

// GoogleTest finds this by argument-dependent lookup. Without it, failure messages would show the
// struct as raw bytes.
void PrintTo(const SetCase& c, std::ostream* stream) { *stream << c.name; }

// Runs while the tests are being registered, before any test body, so a missing recording cannot
// be asserted here. The set is then left empty and the test body reports it.
std::vector<SetCase> setCases() {
    // A full turn about the vertical in 5° steps with a few degrees of
    // wobble in pitch and roll, as the 2D calibration expects.
    std::vector<YawPitchRoll> turn;
    for (int step = 0; step < 72; ++step) {
        // 72 steps of pi / 36 cover 0 to 355 degrees, and subtracting pi shifts them to -180 to
        // 175, so no heading occurs twice. The wobble reaches 0.05 rad (about 2.9 degrees) in
        // pitch and 0.04 rad (about 2.3 degrees) in roll.
        const double yaw = step * std::numbers::pi / 36.0;
        turn.emplace_back(yaw - std::numbers::pi, 0.05 * std::sin(3.0 * yaw),
                          0.04 * std::cos(2.0 * yaw));
    }
    const std::vector<LogSample> recorded = logSlice(0, 150, 24);
    // The readings are generated from the same list that is stored as attitudes, which keeps the
    // pairing by index.
    return {{"ExactReadingsOfAFullTurn", exactReadings(turn), turn},
            {"RecordedRotation", magneticOf(recorded), attitudesOf(recorded)}};
}

class ComputeHsiTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(ComputeHsiTest, WritesTheEntryPointsResultIntoTheHostArrays) {
    const SetCase& c = GetParam();
    ASSERT_FALSE(c.magnetic.empty()) << "recorded log missing";
    // Room beyond 9 and 3 elements stays as it was.
    std::vector<double> hsiMatrix = untouched(11);
    std::vector<double> hsiVector = untouched(4);
    // Unlike the 3D calls, this one writes into plain arrays in the element order of the entry
    // point, so no transpose or reordering comes into the comparison.
    HardSoftIronCalibration2d::ComputeHsi(c.magnetic, c.attitudes, kLogLatitude, kLogLongitude,
                                          hsiMatrix, hsiVector);

    const NativeSet magneticSet(c.magnetic);
    const NativeSet attitudeSet(c.attitudes);
    // The native arrays start with the same markers as the layer's, so whole vectors can be
    // compared, spare room included.
    std::vector<double> nativeMatrix = untouched(11);
    std::vector<double> nativeVector = untouched(4);
    ThulcaraAlgorithms_initialize();
    TCHSI2D_bulkProcess(magneticSet.get(), attitudeSet.get(), kLogLatitude, kLogLongitude,
                        nativeMatrix.data(), nativeVector.data());

    EXPECT_EQ(bitsOf(hsiMatrix), bitsOf(nativeMatrix));
    EXPECT_EQ(bitsOf(hsiVector), bitsOf(nativeVector));
    // Index 9 is the first one behind the matrix. The comparison above would still pass if both
    // runs wrote there, so the marker is checked on its own.
    EXPECT_EQ(bitsOf(hsiMatrix[9]), bitsOf(kUntouched));
    EXPECT_EQ(bitsOf(hsiVector[3]), bitsOf(kUntouched));
}

INSTANTIATE_TEST_SUITE_P(Sets, ComputeHsiTest, ::testing::ValuesIn(setCases()),
                         [](const ::testing::TestParamInfo<SetCase>& row) {
                             // Names each instance after its case instead of its index, so a
                             // failing set can be told from the test output.
                             return std::string(row.param.name);
                         });

TEST_F(RecordedDataTest, ShouldKeepMeasurementMatchesEntryPointOverARecording) {
    // The host's selection loop run twice, once through the layer and once
    // through the entry point; the attitude goes in as degrees.
    const std::vector<LogSample> stream = logSlice(0, 1500, 1);
    ASSERT_EQ(stream.size(), 1500u);
    // Each run has its own count, gravity vector and turn, all starting at zero. Sharing any of
    // them would let one run correct or disturb the other and hide a difference.
    int kept = 0;
    std::array<double, 3> gravity{};
    std::array<double, 1> deltaTheta = {0.0};
    std::int32_t nativeKept = 0;
    std::array<double, 3> nativeGravity{};
    double nativeTurn = 0.0;
    for (const LogSample& sample : stream) {
        // Both runs receive this same array, so rounding in the conversion cannot cause a mismatch
        // between them.
        const std::array<double, 3> yprDegrees = {sample.attitude[0] * 180.0 / std::numbers::pi,
                                                  sample.attitude[1] * 180.0 / std::numbers::pi,
                                                  sample.attitude[2] * 180.0 / std::numbers::pi};
        const bool keep = HardSoftIronCalibration2d::ShouldKeepMeasurement(
            elementsOf(sample.magnetic), elementsOf(sample.acceleration),
            elementsOf(sample.angularRate), yprDegrees, kept, gravity, deltaTheta);

        // Filled in the order the entry point expects: elements 0 to 2 magnetic, 3 to 5
        // acceleration, 6 to 8 angular rate.
        std::array<double, 9> packed{};
        for (std::size_t k = 0; k < 3; ++k) {
            packed[k] = sample.magnetic[k];
            packed[3 + k] = sample.acceleration[k];
            packed[6 + k] = sample.angularRate[k];
        }
        ThulcaraAlgorithms_initialize();
        const bool nativeKeep =
            TCHSI2D_shouldKeepMeasurement(packed.data(), yprDegrees.data(), nativeKept,
                                          nativeGravity.data(), &nativeTurn, 50) != 0;

        // Stops at the first sample that differs. The state carries over from call to call, so
        // later mismatches would only be consequences of that one.
        ASSERT_EQ(keep, nativeKeep);
        ASSERT_EQ(bitsOf(gravity), bitsOf(nativeGravity));
        ASSERT_EQ(bitsOf(deltaTheta[0]), bitsOf(nativeTurn));
        // The count goes into the next call, so every decision can influence the ones after it. It
        // may only be raised once the current sample has been judged.
        kept += keep ? 1 : 0;
        nativeKept += nativeKeep ? 1 : 0;
    }
    // The stretch holds a still start and some turning at small tilt.
    EXPECT_GT(kept, 1);
}

// Passing x0 both as the input and as the updated state must give the same bits as two separate
// arrays. This fails if a state element is overwritten while the step still needs its old value.
TEST_F(RecordedDataTest, FilterRunInPlaceMatchesEntryPoint) {
    // The host keeps one state array and updates it in place; the native run
    // keeps separate before and after states. Readings are scaled from µT to
    // about unit field strength, gravity is the unit accelerometer direction.
    std::vector<double> x0(HardSoftIronCalibration3d::X0Size);
    // The covariance of the 13 state elements, 13 * 13 = 169 values. Each step updates it in place
    // in both runs.
    std::vector<double> pkm(HardSoftIronCalibration3d::P0Size);
    HardSoftIronCalibration3d::Initialize(x0, pkm);

    std::array<double, 13> nativeX{};
    std::array<double, 13> nativeUpdated{};
    std::array<double, 169> nativeP{};
    ThulcaraAlgorithms_initialize();
    TCHSI3DSEQ_initialize(nativeX.data(), nativeP.data());
    // Equal starts are a precondition for the loop: with different ones, the comparison at the end
    // would say nothing about the filter step.
    ASSERT_EQ(bitsOf(x0), bitsOf(nativeX));
    ASSERT_EQ(bitsOf(pkm), bitsOf(nativeP));

    for (const LogSample& sample : samples_) {
        const std::array<double, 3> magnetic = {sample.magnetic[0] / 50.0,
                                                sample.magnetic[1] / 50.0,
                                                sample.magnetic[2] / 50.0};
        // Length of the acceleration, used to reduce it to a direction. It must not be zero, or
        // the divisions below give NaN.
        const double g = std::sqrt(sample.acceleration[0] * sample.acceleration[0] +
                                   sample.acceleration[1] * sample.acceleration[1] +
                                   sample.acceleration[2] * sample.acceleration[2]);
        const std::array<double, 3> gravity = {sample.acceleration[0] / g,
                                               sample.acceleration[1] / g,
                                               sample.acceleration[2] / g};
        // The fourth and fifth arguments are the covariance and the updated state. Handing x0 in
        // again carries the state straight into the next round.
        HardSoftIronCalibration3d::RunFilterStep(magnetic, gravity, x0, pkm, x0);
        TCHSI3DSEQ_runFilterStep(magnetic.data(), gravity.data(), nativeX.data(), nativeP.data(),
                                 nativeUpdated.data());
        // The native call leaves its result in a separate array, so the result has to be copied
        // over before the next sample.
        nativeX = nativeUpdated;
    }
    // Only the end of the run is compared. Each step builds on the one before, so this covers all
    // 150 steps as a chain.
    EXPECT_EQ(bitsOf(x0), bitsOf(nativeX));
    EXPECT_EQ(bitsOf(pkm), bitsOf(nativeP));

    // The extraction of the final state, in the layer's orientation.
    Matrix hsiMatrix;
    Vector3 hsiVector;
    HardSoftIronCalibration3d::ExtractHsi(x0, hsiMatrix, hsiVector);
    // The native extraction fills the matrix row by row, whereas the native bulk calls above
    // return theirs column by column.
    std::array<double, 9> rowMajor{};
    std::array<double, 3> nativeVector{};
    TCHSI_extractHsi(nativeX.data(), rowMajor.data(), nativeVector.data());
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Native element 3r + c is S(r, c); the host sees it at (c, r).
            EXPECT_EQ(bitsOf(hsiMatrix(c, r)), bitsOf(rowMajor[3 * r + c])) << r << "," << c;
        }
    }
    EXPECT_EQ(bitsOf(elementsOf(hsiVector)), bitsOf(nativeVector));
}

TEST_F(RecordedDataTest, GravityFromYprMatchesEntryPoint) {
    // Copied into plain arrays because both functions under comparison take three doubles and not
    // a YawPitchRoll.
    std::vector<std::array<double, 3>> attitudes;
    for (const YawPitchRoll& ypr : attitudes_) {
        attitudes.push_back({ypr[0], ypr[1], ypr[2]});
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Edge inputs beside the recording: a NaN yaw, negative zeros, whose sign only a bit
    // comparison can see, and a quarter turn of pitch together with a half turn of roll.
    attitudes.push_back({nan, 0.0, 0.0});
    attitudes.push_back({-0.0, -0.0, -0.0});
    attitudes.push_back({0.0, std::numbers::pi / 2, std::numbers::pi});
    for (const std::array<double, 3>& ypr : attitudes) {
        // One element more than the three that are needed, so writing past the end would show
        // against the native array as well.
        std::vector<double> gravity = untouched(4);
        HardSoftIronCalibration3d::ComputeGravityFromYpr(ypr, gravity);
        std::vector<double> nativeGravity = untouched(4);
        TCHSI_computeGravityFromYpr(ypr.data(), nativeGravity.data());
        EXPECT_EQ(bitsOf(gravity), bitsOf(nativeGravity))
            << Thulcara::Maths::Kinematics::YawPitchRoll(ypr[0], ypr[1], ypr[2]);
    }
}

// ---- argument checks ---------------------------------------------------------

/// Every array a method writes or updates, filled with kUntouched.
struct Outputs {
    // The two object outputs are marked like the arrays, so a result copied out before a check has
    // thrown is noticed too.
    Matrix matrix{Vector3(kUntouched, kUntouched, kUntouched),
                  Vector3(kUntouched, kUntouched, kUntouched),
                  Vector3(kUntouched, kUntouched, kUntouched)};
    Vector3 vector{kUntouched, kUntouched, kUntouched};
    // These arrays have exactly the size the methods ask for, so taking one element away with
    // shortOf already makes them too small.
    std::vector<double> hsiMatrix = untouched(9);
    std::vector<double> hsiVector = untouched(3);
    std::vector<double> x0 = untouched(13);
    std::vector<double> p0 = untouched(169);
    std::vector<double> gravity = untouched(3);
    std::vector<double> deltaTheta = untouched(1);

    // Flattens all outputs in a fixed order into 9 + 3 + 9 + 3 + 13 + 169 + 3 + 1 = 210 elements.
    // One comparison with a fresh Outputs then proves that no output was touched, including those
    // that a case does not use.
    std::vector<std::uint64_t> bits() const {
        const std::array<double, 9> matrixElements = columnMajorOf(matrix);
        std::vector<double> all;
        for (const auto& part :
             {std::vector<double>(matrixElements.begin(), matrixElements.end()),
              std::vector<double>{vector[0], vector[1], vector[2]}, hsiMatrix, hsiVector, x0, p0,
              gravity, deltaTheta}) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return bitsOf(all);
    }
};

struct CheckCase {
    const char* name;
    // Receives the outputs by reference, so one table entry can run against arrays that belong to
    // the test.
    std::function<void(Outputs&)> call;
    // The parameter name as it must appear in the exception message. Renaming it in the layer's
    // messages means changing it here.
    const char* parameter;
    // The element counts the message has to state: what the method asks for and what the case
    // passes.
    std::size_t needed;
    std::size_t given;
};

// Valid inputs; each case shortens exactly one argument.
const std::vector<Vector3> kFourReadings = {Vector3(20, 1, -40), Vector3(-20, 2, -41),
                                            Vector3(1, 21, -39), Vector3(2, -19, -42)};
// Five equal attitudes, one more than there are readings, for the case with a surplus.
const std::vector<YawPitchRoll> kFiveAttitudes(5, YawPitchRoll(0.1, 0.2, 0.3));
// A view and not a copy: it points into kFiveAttitudes, which therefore has to be defined above
// it.
const std::span<const YawPitchRoll> kFourAttitudes = std::span(kFiveAttitudes).first(4);
const std::array<double, 3> kTriple = {0.1, -0.2, 0.3};
const std::array<double, 13> kState = {0.4, 0.4, 0.4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

template <class T>
std::span<T> shortOf(std::vector<T>& values) {
    // Needs a non-empty vector, since size() - 1 would wrap around at zero. A vector with one
    // element gives an empty span, which is how the deltaTheta case gets its count of 0.
    return std::span(values).first(values.size() - 1);
}
// Takes the constant std::array inputs, which convert to a span. The template above deduces its
// type from std::vector only.
std::span<const double> shortOf(std::span<const double> values) {
    return values.first(values.size() - 1);
}

using H2 = HardSoftIronCalibration2d;
using H3 = HardSoftIronCalibration3d;

// The cases outlive this function, so lambdas that use the local spans capture them by copy. The
// spans themselves point to constants at namespace scope and stay valid. Each case goes wrong in
// one respect only, so the expected message cannot come from another check.
std::vector<CheckCase> checkCases() {
    const std::span<const Vector3> none;
    const std::span<const YawPitchRoll> noAttitudes;
    const std::span<const YawPitchRoll> threeAttitudes = kFourAttitudes.first(3);
    return {
        {"BulkFromStateShortX0",
         [](Outputs& o) {
             H3::BulkProcess(shortOf(kState), kFourReadings, kFourAttitudes, o.matrix, o.vector,
                             kLogLatitude, kLogLongitude);
         },
         "x0", 13, 12},
        {"BulkFromStateNoReadings",
         [=](Outputs& o) {
             // Readings and attitudes are both empty, so their counts agree and only the demand
             // for at least one reading can fail.
             H3::BulkProcess(kState, none, noAttitudes, o.matrix, o.vector, kLogLatitude,
                             kLogLongitude);
         },
         "magneticMeasurements", 1, 0},
        {"BulkFromStateFewerAttitudes",
         [=](Outputs& o) {
             H3::BulkProcess(kState, kFourReadings, threeAttitudes, o.matrix, o.vector,
                             kLogLatitude, kLogLongitude);
         },
         "yprMeasurements", 4, 3},
        {"BulkByMethodNoReadings",
         [=](Outputs& o) {
             H3::BulkProcess(none, noAttitudes, kLogLatitude, kLogLongitude, o.matrix, o.vector,
                             2);
         },
         "magneticMeasurements", 1, 0},
        {"BulkByMethodFewerAttitudes",
         [=](Outputs& o) {
             H3::BulkProcess(kFourReadings, threeAttitudes, kLogLatitude, kLogLongitude,
                             o.matrix, o.vector, 2);
         },
         "yprMeasurements", 4, 3},
        {"ComputeHsiNoReadings",
         [=](Outputs& o) {
             H2::ComputeHsi(none, noAttitudes, kLogLatitude, kLogLongitude, o.hsiMatrix,
                            o.hsiVector);
         },
         "magneticMeasurements", 1, 0},
        {"ComputeHsiFewerAttitudes",
         [=](Outputs& o) {
             H2::ComputeHsi(kFourReadings, threeAttitudes, kLogLatitude, kLogLongitude,
                            o.hsiMatrix, o.hsiVector);
         },
         "yprMeasurements", 4, 3},
        {"ComputeHsiMoreAttitudes",
         [](Outputs& o) {
             // The 2D calibration wants exactly as many attitudes as readings and rejects 5 for 4.
             // The 3D call with a start state accepts a surplus and ignores it, as the
             // recorded-data test shows.
             H2::ComputeHsi(kFourReadings, kFiveAttitudes, kLogLatitude, kLogLongitude,
                            o.hsiMatrix, o.hsiVector);
         },
         "yprMeasurements", 4, 5},
        {"ComputeHsiShortMatrix",
         [](Outputs& o) {
             H2::ComputeHsi(kFourReadings, kFourAttitudes, kLogLatitude, kLogLongitude,
                            shortOf(o.hsiMatrix), o.hsiVector);
         },
         "hsiMatrix", 9, 8},
        {"ComputeHsiShortVector",
         [](Outputs& o) {
             H2::ComputeHsi(kFourReadings, kFourAttitudes, kLogLatitude, kLogLongitude,
                            o.hsiMatrix, shortOf(o.hsiVector));
         },
         "hsiVector", 3, 2},
        {"ShouldKeepShortMagnetic",
         [](Outputs& o) {
             H2::ShouldKeepMeasurement(shortOf(kTriple), kTriple, kTriple, kTriple, 1, o.gravity,
                                       o.deltaTheta);
         },
         "currentMagneticMeasurement", 3, 2},
        {"ShouldKeepShortAcceleration",
         [](Outputs& o) {
             H2::ShouldKeepMeasurement(kTriple, shortOf(kTriple), kTriple, kTriple, 1, o.gravity,
                                       o.deltaTheta);
         },
         "currentAccelerationMeasurement", 3, 2},
        {"ShouldKeepShortGyro",
         [](Outputs& o) {
             H2::ShouldKeepMeasurement(kTriple, kTriple, shortOf(kTriple), kTriple, 1, o.gravity,
                                       o.deltaTheta);
         },
         "currentGyroMeasurement", 3, 2},
        {"ShouldKeepShortYpr",
         [](Outputs& o) {
             H2::ShouldKeepMeasurement(kTriple, kTriple, kTriple, shortOf(kTriple), 1, o.gravity,
                                       o.deltaTheta);
         },
         "currentYpr", 3, 2},
        {"ShouldKeepShortGravity",
         [](Outputs& o) {
             H2::ShouldKeepMeasurement(kTriple, kTriple, kTriple, kTriple, 1, shortOf(o.gravity),
                                       o.deltaTheta);
         },
         "gravityVector", 3, 2},
        {"ShouldKeepNoDeltaTheta",
         [](Outputs& o) {
             // One element less than one leaves an empty array, the smallest case of missing room.
             H2::ShouldKeepMeasurement(kTriple, kTriple, kTriple, kTriple, 1, o.gravity,
                                       shortOf(o.deltaTheta));
         },
         "deltaTheta", 1, 0},
        {"InitializeShortX0", [](Outputs& o) { H3::Initialize(shortOf(o.x0), o.p0); }, "x0", 13,
         12},
        {"InitializeShortP0", [](Outputs& o) { H3::Initialize(o.x0, shortOf(o.p0)); }, "p0", 169,
         168},
        {"GravityShortYpr",
         [](Outputs& o) { H3::ComputeGravityFromYpr(shortOf(kTriple), o.gravity); }, "ypr", 3,
         2},
        {"GravityShortOutput",
         [](Outputs& o) { H3::ComputeGravityFromYpr(kTriple, shortOf(o.gravity)); }, "gravity",
         3, 2},
        {"FilterStepShortMagnetic",
         [](Outputs& o) { H3::RunFilterStep(shortOf(kTriple), kTriple, kState, o.p0, o.x0); },
         "magneticMeasurement", 3, 2},
        {"FilterStepShortGravity",
         [](Outputs& o) { H3::RunFilterStep(kTriple, shortOf(kTriple), kState, o.p0, o.x0); },
         "gravityMeasurement", 3, 2},
        {"FilterStepShortState",
         [](Outputs& o) { H3::RunFilterStep(kTriple, kTriple, shortOf(kState), o.p0, o.x0); },
         "x0", 13, 12},
        {"FilterStepShortCovariance",
         [](Outputs& o) { H3::RunFilterStep(kTriple, kTriple, kState, shortOf(o.p0), o.x0); },
         "pkm", 169, 168},
        {"FilterStepShortUpdatedState",
         [](Outputs& o) { H3::RunFilterStep(kTriple, kTriple, kState, o.p0, shortOf(o.x0)); },
         "updatedX", 13, 12},
        {"ExtractShortState",
         [](Outputs& o) { H3::ExtractHsi(shortOf(kState), o.matrix, o.vector); }, "x0", 13, 12},
    };
}

// Prints the name only; the stored call has no readable form.
void PrintTo(const CheckCase& c, std::ostream* stream) { *stream << c.name; }

class ArgumentCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ArgumentCheckTest, ThrowsOutOfRangeNamingTheCountsAndWritesNothing) {
    const CheckCase& c = GetParam();
    Outputs outputs;
    try {
        // Expected to throw. If it returns, the failure is recorded and the outputs are still
        // compared below, which shows whether anything was written as well.
        c.call(outputs);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        const std::string message = error.what();
        EXPECT_THAT(message, HasSubstr(std::string(c.parameter) + " needs "));
        // The leading space keeps the 3 of a needed 13 from matching, and stopping at "element"
        // accepts both the singular and the plural.
        EXPECT_THAT(message, HasSubstr(" " + std::to_string(c.needed) + " element"));
        EXPECT_THAT(message, HasSubstr("got " + std::to_string(c.given)));
    }
    EXPECT_EQ(outputs.bits(), Outputs().bits());
}

INSTANTIATE_TEST_SUITE_P(Methods, ArgumentCheckTest, ::testing::ValuesIn(checkCases()),
                         [](const ::testing::TestParamInfo<CheckCase>& row) {
                             return std::string(row.param.name);
                         });

/// Zero-filled address space for count objects of type T that is never
/// touched: the layer must reject such a set by its size alone.
template <class T>
class UntouchedRegion {
public:
    // The byte count follows from the element count. The pages are reserved without backing memory
    // and are read-only, so a write to them would fault.
    explicit UntouchedRegion(std::size_t count) : count_(count), bytes_(count * sizeof(T)) {
        void* address =
            mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Turns the failure value of mmap into a null pointer, so mapped() and the destructor need
        // to test for one value only.
        address_ = address == MAP_FAILED ? nullptr : address;
    }
    ~UntouchedRegion() {
        if (address_ != nullptr) {
            munmap(address_, bytes_);
        }
    }
    // The object owns its mapping. A copy would unmap the same addresses a second time.
    UntouchedRegion(const UntouchedRegion&) = delete;
    UntouchedRegion& operator=(const UntouchedRegion&) = delete;

    bool mapped() const { return address_ != nullptr; }
    // Valid only while this object lives and only if mapped() is true; otherwise the span would
    // pair a null pointer with a count above zero.
    std::span<const T> span() const { return {static_cast<const T*>(address_), count_}; }

private:
    std::size_t count_;
    std::size_t bytes_;
    void* address_ = nullptr;
};

TEST(MeasurementCountTest, SetBeyondThirtyTwoBitElementCountThrowsLengthError) {
    // 3·N must fit the wrapper's int32_t element count.
    constexpr std::size_t kFirstTooMany = static_cast<std::size_t>(INT32_MAX) / 3 + 1;
    // INT32_MAX / 3 is 715827882, and three times that, 2147483646, still fits. One more gives
    // 715827883 measurements with 2147483649 elements, just beyond the limit of 2147483647.
    const UntouchedRegion<Vector3> readings(kFirstTooMany);
    // The same count as the readings, so a mismatch between the two cannot be the reason for the
    // exception.
    const UntouchedRegion<YawPitchRoll> attitudes(kFirstTooMany);
    // Being unable to reserve this much address space says nothing about the layer, so the test is
    // skipped and not failed.
    if (!readings.mapped() || !attitudes.mapped()) {
        GTEST_SKIP() << "cannot reserve address space for the oversized set";
    }
    // The lambdas refer to the two regions by reference, which is fine because they are called
    // before the test returns.
    const std::vector<std::function<void(Outputs&)>> calls = {
        [&](Outputs& o) {
            H3::BulkProcess(kState, readings.span(), attitudes.span(), o.matrix, o.vector,
                            kLogLatitude, kLogLongitude);
        },
        [&](Outputs& o) {
            H3::BulkProcess(readings.span(), attitudes.span(), kLogLatitude, kLogLongitude,
                            o.matrix, o.vector, 2);
        },
        [&](Outputs& o) {
            H2::ComputeHsi(readings.span(), attitudes.span(), kLogLatitude, kLogLongitude,
                           o.hsiMatrix, o.hsiVector);
        },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        Outputs outputs;
        try {
            calls[i](outputs);
            ADD_FAILURE() << "no exception";
        } catch (const std::length_error& error) {
            // std::length_error and std::out_of_range are separate branches of std::logic_error,
            // so this handler does not accept the exception type used for short arguments.
            EXPECT_THAT(error.what(), HasSubstr("magneticMeasurements"));
            EXPECT_THAT(error.what(), HasSubstr(std::to_string(kFirstTooMany)));
        }
        // The size has to be checked before any output is written, just as with the short
        // arguments above.
        EXPECT_EQ(outputs.bits(), Outputs().bits());
    }
}

}  // namespace
}  // namespace thulcara::interface_test
