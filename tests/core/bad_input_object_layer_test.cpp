// Bad values through the object layer. Past its length checks the layer only
// copies: every object-layer method must give, bit for bit, what its entry
// point gives on the same values (NaN payloads, signed zeros and infinities
// included), and write nothing beyond the elements it documents.
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/bad_input_support.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara::bad_input {
namespace {

using bad_input::PrintTo;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibration2d;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;
using Thulcara::Maths::Kinematics::YawPitchRoll;
using Thulcara::Maths::LinearAlgebra::Matrix;
using Thulcara::Maths::LinearAlgebra::Vector3;

// Both bulk suites use this longitude unchanged, while the latitude is only the default that
// NaNLatitude and HugeLatitude replace, so a bad location enters through the latitude alone.
constexpr double kLatitude = 52.5;
constexpr double kLongitude = 13.3;
// Elements 0 to 2 are the matrix diagonal, 3 to 8 its off-diagonal part and 9 to 11 the vector, as
// the empty-set bulk test reads them. The values all differ from the zero and identity starts, so
// a layer that dropped the given state would show in the bits.
constexpr double kStart[13] = {0.02, 0.02, 0.02, 0, 0, 0, 0, 0, 0, 12.0, -7.5, 3.25, -0.9};
// Marks host storage beyond the documented outputs.
const double kBeyond = std::bit_cast<double>(fuzz::kGuardBits);

// Turns the column-major set into one object per reading: the three components of reading i lie
// s.readings apart. With 40 readings, reading 5 comes from elements 5, 45 and 85. Call it after
// the row's corruption, because it copies the values as they are then.
std::vector<Vector3> readingsOf(const Sets& s) {
    std::vector<Vector3> out;
    for (std::size_t i = 0; i < s.readings; ++i) {
        out.emplace_back(s.magnetic[i], s.magnetic[i + s.readings],
                         s.magnetic[i + 2 * s.readings]);
    }
    return out;
}

// The stride is the set's full attitudeRows, not the rows argument, which only limits how many are
// copied. With 42 attitude rows, attitude 3 comes from elements 3, 45 and 87 however many are
// asked for. rows must not exceed attitudeRows, or the first column would run into the second.
std::vector<YawPitchRoll> attitudesOf(const Sets& s, std::size_t rows) {
    std::vector<YawPitchRoll> out;
    for (std::size_t i = 0; i < rows; ++i) {
        out.emplace_back(s.attitude[i], s.attitude[i + s.attitudeRows],
                         s.attitude[i + 2 * s.attitudeRows]);
    }
    return out;
}

// The layer's copy rule: native element k is (k mod 3, k div 3).
std::array<double, 9> nativeOrderOf(const Matrix& m) {
    std::array<double, 9> out{};
    // k runs down the columns, so k = 5 gives row 5 % 3 = 2 and column 5 / 3 = 1. Swapping the two
    // would compare against the transpose.
    for (std::size_t k = 0; k < 9; ++k) out[k] = m(k % 3, k / 3);
    return out;
}

::testing::AssertionResult sameBits(const double* a, const double* b, std::size_t count) {
    // Comparing bits rather than values lets a NaN match a NaN of the same payload, which == would
    // reject, and tells 0.0 from -0.0, which == would accept. It stops at the first difference and
    // reports that element.
    for (std::size_t i = 0; i < count; ++i) {
        if (fuzz::bitsOf(a[i]) != fuzz::bitsOf(b[i])) {
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- bulk calibrations -----------------------------------------------------

struct LayerRow {
    // A row carries no expected outcome, unlike the rows of the bulk bad-input tests: the entry
    // point's own result on the same values is the reference, so even inputs with meaningless
    // results can be listed.
    const char* name;
    std::size_t readings;
    // Changes the generated set in place before either side reads it. It may be empty, as with
    // nullptr in the table, so test it before calling: calling an empty std::function throws
    // std::bad_function_call.
    std::function<void(Sets&)> corrupt;
    double latitude;
};

class BulkObjectLayerBadInput
    : public ::testing::TestWithParam<std::tuple<LayerRow, int>> {};

// Method 0 is the start-state overload; 1, 2 and 7 pick the start by number.
TEST_P(BulkObjectLayerBadInput, BulkProcessGivesTheEntryPointsBits) {
    const auto& [row, method] = GetParam();
    // The last argument asks for two attitude rows beyond the readings, which gives this test its
    // surplus attitudes. The corruption has to come before the object vectors are built, since
    // those are copies and the wrappers below look at the set itself.
    Sets sets = generatedSets(row.readings, false, 2);
    if (row.corrupt) row.corrupt(sets);
    // The layer accepts more attitudes than readings and reads only the first N.
    const std::vector<Vector3> readings = readingsOf(sets);
    const std::vector<YawPitchRoll> attitudes = attitudesOf(sets, sets.attitudeRows);

    // Each output element starts with the guard bits, so one the layer failed to write would keep
    // them and differ from the native result instead of passing as a plausible zero.
    Matrix matrix(Vector3(kBeyond, kBeyond, kBeyond), Vector3(kBeyond, kBeyond, kBeyond),
                  Vector3(kBeyond, kBeyond, kBeyond));
    Vector3 vector(kBeyond, kBeyond, kBeyond);
    GuardedResult native;
    Wrapper magnetic(sets.magnetic.data(), sets.readings, 3);
    Wrapper attitude(sets.attitude.data(), sets.attitudeRows, 3);
    // Zero is only this test's tag for the overload that takes kStart and is not passed on as a
    // method number. The two overloads also order their arguments differently: here the location
    // follows the outputs, in the other it comes before them.
    if (method == 0) {
        HardSoftIronCalibration3d::BulkProcess(kStart, readings, attitudes, matrix, vector,
                                               row.latitude, kLongitude);
        TCHSI3DBULK_process_x0(kStart, magnetic.get(), attitude.get(), row.latitude, kLongitude,
                               native.matrix.data(), native.vector.data());
    } else {
        // The number has to reach the entry point unchanged. 7 is neither of the two start
        // methods, so it covers a value the layer might be tempted to reject or replace.
        HardSoftIronCalibration3d::BulkProcess(readings, attitudes, row.latitude, kLongitude,
                                               matrix, vector, method);
        TCHSI3DBULK_process(magnetic.get(), attitude.get(), row.latitude, kLongitude, method,
                            native.matrix.data(), native.vector.data());
    }
    native.verify();
    const std::array<double, 9> layerMatrix = nativeOrderOf(matrix);
    const std::array<double, 3> layerVector = {vector[0], vector[1], vector[2]};
    EXPECT_TRUE(sameBits(layerMatrix.data(), native.matrix.data(), 9)) << "hsiMatrix";
    EXPECT_TRUE(sameBits(layerVector.data(), native.vector.data(), 3)) << "hsiVector";
}

class ComputeHsiObjectLayerBadInput : public ::testing::TestWithParam<LayerRow> {};

TEST_P(ComputeHsiObjectLayerBadInput, GivesTheEntryPointsBitsAndWritesTwelveElements) {
    const LayerRow& row = GetParam();
    // The 2D calibration expects turns about the vertical, hence the planar set. No surplus
    // attitude rows are asked for here, so the first sets.readings attitudes are the whole
    // attitude set.
    Sets sets = generatedSets(row.readings, true, 0);
    if (row.corrupt) row.corrupt(sets);
    const std::vector<Vector3> readings = readingsOf(sets);
    const std::vector<YawPitchRoll> attitudes = attitudesOf(sets, sets.readings);

    // Two host cells past each documented output.
    std::vector<double> hsiMatrix(11, kBeyond);
    // Three documented elements plus two guard cells. The oversized vectors also need the layer to
    // accept hosts longer than its outputs.
    std::vector<double> hsiVector(5, kBeyond);
    HardSoftIronCalibration2d::ComputeHsi(readings, attitudes, row.latitude, kLongitude,
                                          hsiMatrix, hsiVector);
    GuardedResult native;
    Wrapper magnetic(sets.magnetic.data(), sets.readings, 3);
    Wrapper attitude(sets.attitude.data(), sets.attitudeRows, 3);
    TCHSI2D_bulkProcess(magnetic.get(), attitude.get(), row.latitude, kLongitude,
                        native.matrix.data(), native.vector.data());
    native.verify();
    // The host matrix is a flat vector here, not a Matrix object, so it is compared element for
    // element with the native column-major result and needs no nativeOrderOf.
    EXPECT_TRUE(sameBits(hsiMatrix.data(), native.matrix.data(), 9)) << "hsiMatrix";
    EXPECT_TRUE(sameBits(hsiVector.data(), native.vector.data(), 3)) << "hsiVector";
    for (std::size_t i = 9; i < hsiMatrix.size(); ++i) {
        EXPECT_EQ(fuzz::bitsOf(hsiMatrix[i]), fuzz::kGuardBits) << i;
    }
    for (std::size_t i = 3; i < hsiVector.size(); ++i) {
        EXPECT_EQ(fuzz::bitsOf(hsiVector[i]), fuzz::kGuardBits) << i;
    }
}

// Touches the magnetic readings only and leaves the attitudes as generated. Called with 0.0 and
// -0.0 it gives sets that are equal by value but differ in their sign bits.
void setAll(Sets& s, double v) {
    for (double& m : s.magnetic) m = v;
}

// Both bulk suites run these rows, once on general sets for four methods and once on planar sets.
// A row that corrupts a fixed index needs more readings than that index: HugeReading writes
// reading 7, so at least 8.
const LayerRow kLayerRows[] = {
    {"NaNReading", 40, [](Sets& s) { s.mag(5, 1) = kNaN; }, kLatitude},
    {"PlusInfinityReading", 40, [](Sets& s) { s.mag(5, 0) = kInf; }, kLatitude},
    {"NaNYaw", 40, [](Sets& s) { s.ypr(3, 0) = kNaN; }, kLatitude},
    {"MinusInfinityPitch", 40, [](Sets& s) { s.ypr(3, 1) = -kInf; }, kLatitude},
    {"NaNLatitude", 40, nullptr, kNaN},
    {"HugeLatitude", 40, nullptr, -kHuge},
    {"DenormalReadings", 40,
     [](Sets& s) {
         // Keeps the sign of positive and negative readings while shrinking their size; a zero
         // reading would become -kDenormal, since the test is v > 0.
         for (double& v : s.magnetic) v = v > 0 ? kDenormal : -kDenormal;
     },
     kLatitude},
    {"HugeReading", 40, [](Sets& s) { s.mag(7, 2) = kHuge; }, kLatitude},
    {"OneReading", 1, nullptr, kLatitude},
    {"SixReadings", 6, nullptr, kLatitude},
    {"IdenticalReadings", 40,
     [](Sets& s) {
         // Only the readings are made equal and the attitudes still vary, unlike the row of the
         // same name in the bulk tests, which copies the angles too. Reading 0 is copied onto
         // itself, so the source stays intact throughout.
         for (std::size_t i = 0; i < s.readings; ++i)
             for (int k = 0; k < 3; ++k) s.mag(i, k) = s.mag(0, k);
     },
     kLatitude},
    {"AllZeroReadings", 40, [](Sets& s) { setAll(s, 0.0); }, kLatitude},
    {"MinusZeroReadings", 40, [](Sets& s) { setAll(s, -0.0); }, kLatitude},
};

// Test names must be unique within a suite and hold only letters, digits and underscores, so the
// method joins the row name, as in OneReading_FromState or OneReading_Method7.
std::string layerName(const ::testing::TestParamInfo<std::tuple<LayerRow, int>>& info) {
    const int method = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" +
           (method == 0 ? std::string("FromState") : "Method" + std::to_string(method));
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkObjectLayerBadInput,
                         ::testing::Combine(::testing::ValuesIn(kLayerRows),
                                            ::testing::Values(0, 1, 2, 7)),
                         layerName);
INSTANTIATE_TEST_SUITE_P(Rows, ComputeHsiObjectLayerBadInput, ::testing::ValuesIn(kLayerRows),
                         rowName<LayerRow>);

// ---- fixed-size methods ----------------------------------------------------

struct StepRow {
    const char* name;
    std::array<double, 3> magnetic;
    std::array<double, 3> gravity;
    // An index of 0 to 12 replaces that element after initialisation; the vector's last two cells
    // are guards and must not be chosen.
    int stateIndex;  // -1: initial state
    double stateValue;
    // Index into the 13 × 13 covariance, 0 to 168. The last diagonal element is 12 + 13 * 12 =
    // 168, the one NegativeVariance sets.
    int covarianceIndex;  // -1: initial covariance
    double covarianceValue;
};

class FilterObjectLayerBadInput : public ::testing::TestWithParam<StepRow> {};

// RunFilterStep (separate and in place) and ExtractHsi against the entry points.
TEST_P(FilterObjectLayerBadInput, StepAndExtractionGiveTheEntryPointsBits) {
    const StepRow& row = GetParam();
    std::vector<double> state(13 + 2, kBeyond);
    std::vector<double> covariance(169 + 2, kBeyond);
    HardSoftIronCalibration3d::Initialize(state, covariance);
    EXPECT_EQ(fuzz::bitsOf(state[13]), fuzz::kGuardBits);
    EXPECT_EQ(fuzz::bitsOf(covariance[169]), fuzz::kGuardBits);
    // The overrides must follow Initialize, which would otherwise write over them, and precede the
    // copies below, so that all three filter runs start from the same values.
    if (row.stateIndex >= 0) state[row.stateIndex] = row.stateValue;
    if (row.covarianceIndex >= 0) covariance[row.covarianceIndex] = row.covarianceValue;

    // A filter step updates the covariance in place, so each run needs its own copy. The native
    // copy drops the two guard cells and holds exactly 169 elements.
    std::vector<double> nativeCovariance(covariance.begin(), covariance.begin() + 169);
    double nativeState[13];
    TCHSI3DSEQ_runFilterStep(row.magnetic.data(), row.gravity.data(), state.data(),
                             nativeCovariance.data(), nativeState);

    std::vector<double> layerCovariance = covariance;
    std::vector<double> updated(13 + 2, kBeyond);
    HardSoftIronCalibration3d::RunFilterStep(row.magnetic, row.gravity, state, layerCovariance,
                                             updated);
    EXPECT_TRUE(sameBits(updated.data(), nativeState, 13)) << "updatedX";
    EXPECT_TRUE(sameBits(layerCovariance.data(), nativeCovariance.data(), 169)) << "pkm";
    EXPECT_EQ(fuzz::bitsOf(updated[13]), fuzz::kGuardBits);
    EXPECT_EQ(fuzz::bitsOf(layerCovariance[169]), fuzz::kGuardBits);

    // The same vector now serves as input state and as output, so a layer that wrote results
    // before it had finished reading would differ from the separate run. The covariance is taken
    // from the untouched original, not from layerCovariance, which has already been stepped.
    std::vector<double> inPlace = state;
    std::vector<double> inPlaceCovariance = covariance;
    HardSoftIronCalibration3d::RunFilterStep(row.magnetic, row.gravity, inPlace,
                                             inPlaceCovariance, inPlace);
    EXPECT_TRUE(sameBits(inPlace.data(), nativeState, 13)) << "in place";

    Matrix matrix;
    Vector3 vector;
    // Each side extracts from its own updated state. The checks above do not stop the test, so a
    // state mismatch may show up again here.
    HardSoftIronCalibration3d::ExtractHsi(updated, matrix, vector);
    double nativeMatrix[9];
    double nativeVector[3];
    TCHSI_extractHsi(nativeState, nativeMatrix, nativeVector);
    const std::array<double, 9> layerMatrix = nativeOrderOf(matrix);
    const std::array<double, 3> layerVector = {vector[0], vector[1], vector[2]};
    EXPECT_TRUE(sameBits(layerMatrix.data(), nativeMatrix, 9)) << "extracted matrix";
    EXPECT_TRUE(sameBits(layerVector.data(), nativeVector, 3)) << "extracted vector";
}

constexpr std::array<double, 3> kReading = {2.0, 0.5, -1.0};
constexpr std::array<double, 3> kUp = {0.0, 0.0, -1.0};

INSTANTIATE_TEST_SUITE_P(
    Rows, FilterObjectLayerBadInput,
    ::testing::Values(StepRow{"Plain", kReading, kUp, -1, 0, -1, 0},
                      StepRow{"NaNReading", {kNaN, 0.5, -1.0}, kUp, -1, 0, -1, 0},
                      StepRow{"InfiniteGravity", kReading, {0.0, 0.0, -kInf}, -1, 0, -1, 0},
                      StepRow{"NaNDotProductElement", kReading, kUp, 12, kNaN, -1, 0},
                      StepRow{"InfiniteCovariance", kReading, kUp, -1, 0, 0, kInf},
                      StepRow{"DenormalReading", {kDenormal, -kDenormal, kDenormal}, kUp, -1, 0,
                              -1, 0},
                      StepRow{"HugeReading", {kHuge, -kHuge, kHuge}, kUp, -1, 0, -1, 0},
                      StepRow{"AllZero", {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, -1, 0, -1, 0},
                      StepRow{"NegativeVariance", kReading, kUp, -1, 0, 168, -1.0}),
    rowName<StepRow>);

struct AttitudeRow {
    const char* name;
    std::array<double, 3> angles;
};

class GravityObjectLayerBadInput : public ::testing::TestWithParam<AttitudeRow> {};

TEST_P(GravityObjectLayerBadInput, GivesTheEntryPointsBitsInThreeElements) {
    const AttitudeRow& row = GetParam();
    // Two cells beyond the three documented elements keep the guard bits, and both are checked
    // below.
    std::vector<double> gravity(5, kBeyond);
    HardSoftIronCalibration3d::ComputeGravityFromYpr(row.angles, gravity);
    double native[3];
    TCHSI_computeGravityFromYpr(row.angles.data(), native);
    EXPECT_TRUE(sameBits(gravity.data(), native, 3));
    EXPECT_EQ(fuzz::bitsOf(gravity[3]), fuzz::kGuardBits);
    EXPECT_EQ(fuzz::bitsOf(gravity[4]), fuzz::kGuardBits);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GravityObjectLayerBadInput,
    ::testing::Values(AttitudeRow{"NaNYaw", {kNaN, 0.1, 0.2}},
                      AttitudeRow{"InfinitePitch", {0.3, kInf, 0.2}},
                      AttitudeRow{"NaNRoll", {0.3, 0.1, kNaN}},
                      AttitudeRow{"DenormalAngles", {kDenormal, -kDenormal, kDenormal}},
                      AttitudeRow{"HugeAngles", {kHuge, -kHuge, kHuge}}),
    rowName<AttitudeRow>);

struct SelectionLayerRow {
    const char* name;
    std::array<double, 9> measurement;  // magnetic, acceleration, rate (rad/s)
    std::array<double, 3> yprDegrees;
    // The table uses 0 for the First rows and 5 for the Later ones, and adds the largest int and
    // -1 to show that extreme counts pass through the layer unaltered.
    int collected;
    std::array<double, 3> gravity;
    double turn;
};

class SelectionObjectLayerBadInput : public ::testing::TestWithParam<SelectionLayerRow> {};

// The layer fixes the sample rate at 50 per second and always writes the
// turn back (with its unchanged value when the entry point leaves it).
TEST_P(SelectionObjectLayerBadInput, GivesTheEntryPointsResultAndBits) {
    const SelectionLayerRow& row = GetParam();
    const std::array<double, 3> magnetic = {row.measurement[0], row.measurement[1],
                                            row.measurement[2]};
    const std::array<double, 3> acceleration = {row.measurement[3], row.measurement[4],
                                                row.measurement[5]};
    const std::array<double, 3> rate = {row.measurement[6], row.measurement[7],
                                        row.measurement[8]};
    // Gravity and turn are read as well as written, so they start from the row's values rather
    // than from guard bits. Only the one cell after each is a guard.
    std::vector<double> gravity = {row.gravity[0], row.gravity[1], row.gravity[2], kBeyond};
    std::vector<double> turn = {row.turn, kBeyond};
    const bool keep = HardSoftIronCalibration2d::ShouldKeepMeasurement(
        magnetic, acceleration, rate, row.yprDegrees, row.collected, gravity, turn);

    // The native side starts from the same gravity and turn, so elements the entry point leaves
    // alone still have to match.
    std::array<double, 3> nativeGravity = row.gravity;
    double nativeTurn = row.turn;
    const std::uint32_t nativeKeep = TCHSI2D_shouldKeepMeasurement(
        row.measurement.data(), row.yprDegrees.data(), row.collected, nativeGravity.data(),
        &nativeTurn, 50);
    EXPECT_EQ(keep, nativeKeep != 0);
    EXPECT_TRUE(sameBits(gravity.data(), nativeGravity.data(), 3)) << "gravityVector";
    EXPECT_EQ(fuzz::bitsOf(turn[0]), fuzz::bitsOf(nativeTurn)) << "deltaTheta";
    EXPECT_EQ(fuzz::bitsOf(gravity[3]), fuzz::kGuardBits);
    EXPECT_EQ(fuzz::bitsOf(turn[1]), fuzz::kGuardBits);
}

// Fixes the magnetic and acceleration parts, so the rows built from it differ only in their rates
// within the measurement.
constexpr std::array<double, 9> rates(double x, double y, double z) {
    return {30.0, -4.0, 40.0, 0.0, 0.0, 9.81, x, y, z};
}
constexpr std::array<double, 3> kLevel = {0.0, 0.0, 0.0};
constexpr std::array<double, 3> kLevelGravity = {0.0, 0.0, -1.0};

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionObjectLayerBadInput,
    ::testing::Values(
        SelectionLayerRow{"FirstNaNRate", rates(kNaN, 0, 0), kLevel, 0, kLevelGravity, 0.5},
        SelectionLayerRow{"FirstNaNYaw", rates(0.001, 0, 0), {kNaN, 1.0, 2.0}, 0, kLevelGravity,
                          0.5},
        SelectionLayerRow{"LaterNaNPitch", rates(0, 0, 0.5), {10.0, kNaN, 0.0}, 5, kLevelGravity,
                          0.01},
        SelectionLayerRow{"LaterNaNTurn", rates(0, 0, 0.5), kLevel, 5, kLevelGravity, kNaN},
        SelectionLayerRow{"LaterInfiniteRate", rates(0, 0, -kInf), kLevel, 5, kLevelGravity,
                          0.01},
        SelectionLayerRow{"LaterHugeRate", rates(0, 0, kHuge), kLevel, 5, kLevelGravity, 0.01},
        SelectionLayerRow{"LaterZeroGravity", rates(0, 0, 0.5), kLevel, 5, {0.0, 0.0, 0.0}, 0.01},
        SelectionLayerRow{"LargestCount", rates(0, 0, 0.5), kLevel,
                          std::numeric_limits<int>::max(), kLevelGravity, 0.0},
        SelectionLayerRow{"NegativeCount", rates(0, 0, 0.5), kLevel, -1, kLevelGravity, 0.0}),
    rowName<SelectionLayerRow>);

}  // namespace
}  // namespace thulcara::bad_input
