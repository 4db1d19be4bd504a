// Bad input at the fixed-size entry points: gravity, the sequential filter
// and its extraction, and the measurement selection. Every row asserts the
// documented outcome and that nothing beyond the outputs was written.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/bad_input_support.h"
#include "thulcara/hsi.h"

namespace thulcara::bad_input {
namespace {

using bad_input::PrintTo;

// ---- gravity ---------------------------------------------------------------

struct GravityRow {
    // Becomes the gtest parameter name through rowName, so it must be unique within its table and
    // hold nothing but letters, digits and underscores.
    const char* name;
    std::array<double, 3> ypr;
    // Expected class of each component: yaw or pitch non-finite spoils all
    // three (full product); roll only the two components that use it.
    std::array<Outcome, 3> outcome;
};

// The plain TEST further down shares this suite name without using the fixture. The two do not
// collide, because gtest registers the parameterized rows under the prefix "Rows/".
class GravityBadInput : public ::testing::TestWithParam<GravityRow> {};

// One-letter aliases keep a row's three expectations readable as a column pattern, such as {F, N,
// N} for a NaN roll.
constexpr Outcome F = Outcome::kAllFinite;
constexpr Outcome N = Outcome::kAllNaN;

// A unit vector from correctly rounded sines and cosines: |g|² = 1 within a
// few ulps.
constexpr double kUnitLengthTolerance = 8 * std::numeric_limits<double>::epsilon();

// Runs one attitude through the gravity function into a guarded three-element array, then
// classifies the components one by one. Rows that expect a fully finite result must also have unit
// length.
TEST_P(GravityBadInput, GivesDocumentedComponentsAndWritesOnlyThree) {
    const GravityRow& row = GetParam();
    GuardedArray gravity(3);
    TCHSI_computeGravityFromYpr(row.ypr.data(), gravity.data());
    EXPECT_TRUE(gravity.guardsIntact());
    // ASSERT, not EXPECT: the checks below read the elements, which would mean nothing if the call
    // had left one unwritten.
    ASSERT_TRUE(gravity.allWritten());
    for (int k = 0; k < 3; ++k) {
        // Components are checked as arrays of length 1 because their classes can differ within a
        // row: NaNRoll expects component 0 finite and components 1 and 2 NaN.
        EXPECT_TRUE(hasOutcome(gravity.data() + k, 1, row.outcome[k])) << "component " << k;
    }
    // The length is checked just for the all-finite rows, as NaN components have none. This is
    // what gives HugeAngles its force: at 1e300 the result must still be a direction, not merely
    // finite.
    if (row.outcome == std::array<Outcome, 3>{F, F, F}) {
        const double length2 =
            gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2];
        EXPECT_NEAR(length2, 1.0, kUnitLengthTolerance);
    }
}

// Infinite angles are listed as NaN rather than non-finite because the sine and cosine of an
// infinity are NaN. Huge angles stay finite, since the sine and cosine of a finite number lie
// between -1 and 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, GravityBadInput,
    ::testing::Values(GravityRow{"NaNYaw", {kNaN, 0.1, 0.2}, {N, N, N}},
                      GravityRow{"NaNPitch", {0.3, kNaN, 0.2}, {N, N, N}},
                      GravityRow{"NaNRoll", {0.3, 0.1, kNaN}, {F, N, N}},
                      GravityRow{"PlusInfinityYaw", {kInf, 0.1, 0.2}, {N, N, N}},
                      GravityRow{"MinusInfinityPitch", {0.3, -kInf, 0.2}, {N, N, N}},
                      GravityRow{"PlusInfinityRoll", {0.3, 0.1, kInf}, {F, N, N}},
                      GravityRow{"DenormalAngles", {kDenormal, -kDenormal, kDenormal}, {F, F, F}},
                      GravityRow{"HugeAngles", {kHuge, -kHuge, kHuge}, {F, F, F}},
                      GravityRow{"AllZero", {0.0, 0.0, 0.0}, {F, F, F}}),
    rowName<GravityRow>);

// Attitude enters the calibrations only through gravity, and gravity does
// not depend on a finite yaw: bit for bit, whatever the yaw's size.
TEST(GravityBadInput, YawOnlyChangesLeaveGravityBitIdentical) {
    const double pitch = -0.4;
    const double roll = 1.1;
    // The reference yaw is +0.0, so the -0.0 entry in the loop also checks that the sign of a zero
    // yaw does not reach the result.
    const double reference[3] = {0.0, pitch, roll};
    double expected[3];
    TCHSI_computeGravityFromYpr(reference, expected);
    for (double yaw : {-0.0, 0.3, -2.5, 3.141592653589793, 1e6, -1e300, kDenormal,
                       std::numeric_limits<double>::max()}) {
        const double ypr[3] = {yaw, pitch, roll};
        double gravity[3];
        TCHSI_computeGravityFromYpr(ypr, gravity);
        // Compares bits, not values: a component that changed from +0.0 to -0.0 would pass an
        // ordinary comparison but fails here.
        EXPECT_TRUE(fuzz::sameBits(gravity, expected, 3)) << "yaw " << yaw;
    }
}

// ---- sequential filter -----------------------------------------------------

struct FilterRow {
    const char* name;
    std::array<double, 3> magnetic;
    std::array<double, 3> gravity;
    // Index into the 13-element state. TCHSI_extractHsi takes the matrix from elements 0 to 8 and
    // the vector from 9 to 11, so the NaNHardIron row with index 10 spoils the second vector
    // element.
    int stateIndex;        // -1: initial state unchanged
    double stateValue;
    // Index into the 13×13 covariance stored as 169 elements. The rows use diagonal entries, which
    // sit at 14·i in either storage order: 0 is the first, 14 the second and 168 = 14·12 the last.
    int covarianceIndex;   // -1: initial covariance unchanged
    double covarianceValue;
    // One class for all 13 updated elements; a row cannot describe a state that is partly NaN.
    Outcome state;
    Outcome covariance;
};

class FilterBadInput : public ::testing::TestWithParam<FilterRow> {};

constexpr std::array<double, 3> kReading = {2.0, 0.5, -1.0};
constexpr std::array<double, 3> kUp = {0.0, 0.0, -1.0};

// Starts from the library's initial state and covariance, overwrites at most one element of each,
// and runs a single step twice: first with a separate output state, then in place. Both runs must
// agree bit for bit.
TEST_P(FilterBadInput, StepGivesDocumentedOutcomeAndWritesOnlyItsOutputs) {
    const FilterRow& row = GetParam();
    std::vector<double> state(13);
    std::vector<double> covariance(169);
    TCHSI3DSEQ_initialize(state.data(), covariance.data());
    if (row.stateIndex >= 0) state[row.stateIndex] = row.stateValue;
    if (row.covarianceIndex >= 0) covariance[row.covarianceIndex] = row.covarianceValue;
    // Reference copy for the check that the step leaves its input state alone when the output is a
    // separate array.
    const std::vector<double> stateBefore = state;

    // The covariance is input and output at once, so the array starts with the row's values. The
    // step works on this array and leaves the vector holding the starting values for the in-place
    // run.
    GuardedArray pkm(169, covariance.data());
    GuardedArray updated(13);
    TCHSI3DSEQ_runFilterStep(row.magnetic.data(), row.gravity.data(), state.data(), pkm.data(),
                             updated.data());
    EXPECT_TRUE(pkm.guardsIntact());
    EXPECT_TRUE(updated.guardsIntact());
    ASSERT_TRUE(updated.allWritten());
    // A bit comparison is needed here: the NaNSoftIron row, among others, puts a NaN into the
    // state, and NaN never compares equal to itself.
    EXPECT_TRUE(fuzz::sameBits(stateBefore.data(), state.data(), 13)) << "x0 modified";
    EXPECT_TRUE(hasOutcome(updated.data(), 13, row.state)) << "state";
    EXPECT_TRUE(hasOutcome(pkm.data(), 169, row.covariance)) << "covariance";

    // The same step in place (updatedX == x0) gives the same bits.
    GuardedArray inPlaceState(13, state.data());
    // Seeded from the covariance before the first step, not from pkm, which that step has already
    // advanced.
    GuardedArray inPlaceCovariance(169, covariance.data());
    // The same pointer serves as input and output state. A step that read an input element after
    // storing the output over it would give different bits from the first run.
    TCHSI3DSEQ_runFilterStep(row.magnetic.data(), row.gravity.data(), inPlaceState.data(),
                             inPlaceCovariance.data(), inPlaceState.data());
    EXPECT_TRUE(inPlaceState.guardsIntact());
    EXPECT_TRUE(inPlaceCovariance.guardsIntact());
    // For rows marked U this is the real check on the numbers: their class accepts anything, but
    // both runs must still produce the same bits.
    EXPECT_TRUE(fuzz::sameBits(inPlaceState.data(), updated.data(), 13));
    EXPECT_TRUE(fuzz::sameBits(inPlaceCovariance.data(), pkm.data(), 169));
}

constexpr Outcome U = Outcome::kUnspecified;

// After the two input vectors come two index and value pairs, then the expected state and
// covariance. "-1, 0, -1, 0, N, N" therefore means that neither initial array is altered and that
// both outputs must be entirely NaN.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilterBadInput,
    ::testing::Values(
        FilterRow{"NaNReading", {kNaN, 0.5, -1.0}, kUp, -1, 0, -1, 0, N, N},
        FilterRow{"PlusInfinityReading", {2.0, kInf, -1.0}, kUp, -1, 0, -1, 0, N, N},
        FilterRow{"MinusInfinityReading", {2.0, 0.5, -kInf}, kUp, -1, 0, -1, 0, N, N},
        FilterRow{"NaNGravity", kReading, {0.0, kNaN, -1.0}, -1, 0, -1, 0, N, N},
        FilterRow{"InfiniteGravity", kReading, {0.0, 0.0, -kInf}, -1, 0, -1, 0, N, N},
        FilterRow{"NaNSoftIron", kReading, kUp, 0, kNaN, -1, 0, N, N},
        FilterRow{"NaNHardIron", kReading, kUp, 10, kNaN, -1, 0, N, N},
        // Element 12 enters only the second innovation, not the Jacobian: the
        // state goes NaN, the covariance stays finite.
        FilterRow{"NaNDotProductElement", kReading, kUp, 12, kNaN, -1, 0, N, F},
        FilterRow{"NaNCovariance", kReading, kUp, -1, 0, 14, kNaN, N, N},
        FilterRow{"InfiniteCovariance", kReading, kUp, -1, 0, 0, kInf, N, N},
        FilterRow{"DenormalReading", {kDenormal, -kDenormal, kDenormal}, kUp, -1, 0, -1, 0, F, F},
        FilterRow{"DenormalGravity", kReading, {kDenormal, kDenormal, -kDenormal}, -1, 0, -1, 0, F,
                  F},
        FilterRow{"HugeReading", {kHuge, -kHuge, kHuge}, kUp, -1, 0, -1, 0, U, U},
        FilterRow{"AllZeroReadingAndGravity", {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, -1, 0, -1, 0, F,
                  F},
        FilterRow{"ReadingEqualToOffset", {0.0, 0.0, 0.0}, kUp, -1, 0, -1, 0, F, F},
        // A corrupted (indefinite) covariance may make the 2×2 solve divide
        // by zero; whatever comes out, nothing beyond the outputs is written.
        FilterRow{"NegativeVariance", kReading, kUp, -1, 0, 168, -1.0, U, U}),
    rowName<FilterRow>);

// Sharpens the NaNDotProductElement row, which asks just for a finite covariance: here it must
// have the same bits as the one from an unspoiled state.
TEST(FilterBadInput, CovarianceDoesNotDependOnTheDotProductElement) {
    std::vector<double> state(13);
    std::vector<double> covariance(169);
    TCHSI3DSEQ_initialize(state.data(), covariance.data());
    std::vector<double> nanState = state;
    nanState[12] = kNaN;
    // Each run needs its own copy, because the step overwrites the covariance it is given.
    std::vector<double> p1 = covariance;
    std::vector<double> p2 = covariance;
    double x1[13];
    double x2[13];
    TCHSI3DSEQ_runFilterStep(kReading.data(), kUp.data(), state.data(), p1.data(), x1);
    TCHSI3DSEQ_runFilterStep(kReading.data(), kUp.data(), nanState.data(), p2.data(), x2);
    EXPECT_TRUE(fuzz::sameBits(p1.data(), p2.data(), 169));
}

// Stricter than the AllZeroReadingAndGravity row, which accepts any finite state: without a signal
// the step must not move the state by a single bit.
TEST(FilterBadInput, ZeroReadingAndGravityLeaveTheInitialStateBitIdentical) {
    std::vector<double> state(13);
    std::vector<double> covariance(169);
    TCHSI3DSEQ_initialize(state.data(), covariance.data());
    const double zero[3] = {0.0, 0.0, 0.0};
    double updated[13];
    TCHSI3DSEQ_runFilterStep(zero, zero, state.data(), covariance.data(), updated);
    EXPECT_TRUE(fuzz::sameBits(updated, state.data(), 13));
}

// The arrays get no starting values, so allWritten covers the zero entries as well. An initializer
// that stored just the nonzero elements and relied on cleared memory would fail.
TEST(FilterBadInput, InitializeWritesExactlyStateAndCovariance) {
    GuardedArray x0(13);
    GuardedArray p0(169);
    TCHSI3DSEQ_initialize(x0.data(), p0.data());
    EXPECT_TRUE(x0.guardsIntact());
    EXPECT_TRUE(p0.guardsIntact());
    EXPECT_TRUE(x0.allWritten());
    EXPECT_TRUE(p0.allWritten());
    EXPECT_TRUE(hasOutcome(x0.data(), 13, Outcome::kAllFinite));
    EXPECT_TRUE(hasOutcome(p0.data(), 169, Outcome::kAllFinite));
}

// Extraction is a copy: every bit pattern, NaN payloads and signed zeros
// included, arrives unchanged in its row-major place.
TEST(FilterBadInput, ExtractHsiCopiesEveryBitPattern) {
    // A quiet NaN whose low bits differ from those of kNaN, so a copy that replaced NaNs with a
    // standard one would be noticed.
    const double payloadNaN = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'1234});
    // The nine elements that go to the matrix all have different bit patterns, as do the three for
    // the vector, so two swapped places cannot cancel out. Element 12 is not extracted.
    const double state[13] = {kNaN, -kInf, kInf, -0.0, kDenormal, -kDenormal, kHuge, -kHuge,
                              payloadNaN, std::numeric_limits<double>::max(), -0.0, 0.0, kNaN};
    // Entry i names the state element expected at row-major place i. The diagonal places 0, 4 and
    // 8 come from elements 0, 1 and 2; the off-diagonal places take elements 3 to 8 row by row.
    // For example, matrix[7], in row 2 and column 1, must equal state[8].
    static constexpr int kRowMajorSource[9] = {0, 3, 4, 5, 1, 6, 7, 8, 2};
    GuardedArray matrix(9);
    GuardedArray vector(3);
    TCHSI_extractHsi(state, matrix.data(), vector.data());
    EXPECT_TRUE(matrix.guardsIntact());
    EXPECT_TRUE(vector.guardsIntact());
    for (int i = 0; i < 9; ++i) {
        // Comparing doubles directly would reject equal NaNs and accept a zero with the wrong
        // sign.
        EXPECT_EQ(fuzz::bitsOf(matrix[i]), fuzz::bitsOf(state[kRowMajorSource[i]])) << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fuzz::bitsOf(vector[i]), fuzz::bitsOf(state[9 + i])) << i;
    }
}

// ---- measurement selection -------------------------------------------------

enum class GravityEffect { kUnchanged, kFinite, kNaN };
// A later sample that is kept resets the turn, hence kPlusZero; kFinite stands for a turn that was
// advanced but not reset.
enum class TurnEffect { kUnchanged, kPlusZero, kFinite, kNaN };

struct SelectionRow {
    const char* name;
    std::array<double, 9> measurement;  // magnetic, acceleration, rate (rad/s)
    std::array<double, 3> yprDegrees;
    // Selects the path: 0 takes the first-sample path with its stillness test, a positive count
    // takes the tilt and turn tests, and a negative one is dropped.
    std::int32_t collected;
    // Value before the call; the function may replace it, and the kUnchanged check compares
    // against this copy.
    std::array<double, 3> gravity;
    double turn;
    std::int32_t sampleRate;
    std::uint32_t keep;
    GravityEffect gravityEffect;
    TurnEffect turnEffect;
};

class SelectionBadInput : public ::testing::TestWithParam<SelectionRow> {};

// Makes one selection call on a row's inputs, then checks the returned decision, the guards, and
// separately what happened to the gravity and to the turn.
TEST_P(SelectionBadInput, GivesDocumentedResultAndWritesOnlyItsOutputs) {
    const SelectionRow& row = GetParam();
    const std::vector<double> measurement(row.measurement.begin(), row.measurement.end());
    const std::vector<double> ypr(row.yprDegrees.begin(), row.yprDegrees.end());
    // Gravity and turn are read and written by the call, so both start with the row's values. That
    // is why allWritten is not asked for and effects are judged against the row instead.
    GuardedArray gravity(3, row.gravity.data());
    GuardedArray turn(1, &row.turn);
    const std::uint32_t keep = TCHSI2D_shouldKeepMeasurement(
        measurement.data(), ypr.data(), row.collected, gravity.data(), turn.data(),
        row.sampleRate);
    EXPECT_EQ(keep, row.keep);
    EXPECT_TRUE(gravity.guardsIntact());
    EXPECT_TRUE(turn.guardsIntact());
    switch (row.gravityEffect) {
        case GravityEffect::kUnchanged:
            // Has to compare bits because LaterNaNGravity expects a gravity containing NaN to be
            // left as it was.
            EXPECT_TRUE(fuzz::sameBits(gravity.data(), row.gravity.data(), 3));
            break;
        case GravityEffect::kFinite:
            // In the FirstDenormalRate row the old gravity is all NaN, so a finite result also
            // proves that a first sample replaces it instead of averaging with it.
            EXPECT_TRUE(hasOutcome(gravity.data(), 3, Outcome::kAllFinite));
            break;
        case GravityEffect::kNaN:
            EXPECT_TRUE(hasOutcome(gravity.data(), 3, Outcome::kAllNaN));
            break;
    }
    switch (row.turnEffect) {
        case TurnEffect::kUnchanged:
            // Means the same bits, not that no write took place. In LaterDenormalRate the added
            // turn is far too small to alter 0.01, so the stored sum equals the old value.
            EXPECT_EQ(fuzz::bitsOf(turn[0]), fuzz::bitsOf(row.turn));
            break;
        case TurnEffect::kPlusZero:
            // +0.0 is the double with no bit set, so -0.0, which has its sign bit set, fails.
            EXPECT_EQ(fuzz::bitsOf(turn[0]), 0u);
            break;
        case TurnEffect::kFinite:
            EXPECT_TRUE(std::isfinite(turn[0]));
            // Finite alone would also hold if the turn had been left alone; differing from the
            // row's value shows that it advanced. In NegativeSampleRate the period is 1/-50 =
            // -0.02 s, so the turn leaves 0.0 in the negative direction.
            EXPECT_NE(fuzz::bitsOf(turn[0]), fuzz::bitsOf(row.turn));
            break;
        case TurnEffect::kNaN:
            EXPECT_TRUE(std::isnan(turn[0]));
            break;
    }
}

// About 0.06 degrees per second: not zero, yet still enough for a first sample to count as still.
constexpr double kSlowRate = 0.001;  // rad/s, below one degree per second
constexpr std::array<double, 3> kLevel = {0.0, 0.0, 0.0};
// Matches the level attitude kLevel, so later rows that use both pass the tilt test and go on to
// the turn, where their bad rate, sample rate or count takes effect.
constexpr std::array<double, 3> kLevelGravity = {0.0, 0.0, -1.0};

// Fills elements 0 to 5 with a fixed ordinary magnetic and acceleration reading and puts the rate
// in 6 to 8, so a row built with it varies nothing but the rate. FirstNaNMagneticAndAcceleration
// spells out all nine values instead.
constexpr std::array<double, 9> rates(double x, double y, double z) {
    return {30.0, -4.0, 40.0, 0.0, 0.0, 9.81, x, y, z};
}

using GE = GravityEffect;
using TE = TurnEffect;

// The last four columns are the sample rate, the expected decision and the two effects. An
// infinite or huge rate on a later sample exceeds the turn limit, so the sample is kept and the
// turn reset; a NaN turn fails the comparison, so the sample is dropped and the NaN stays stored.
INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionBadInput,
    ::testing::Values(
        // First sample (none kept yet): a NaN or infinite rate norm fails the
        // stillness test and nothing is written.
        SelectionRow{"FirstNaNRate", rates(kNaN, 0, 0), kLevel, 0, kLevelGravity, 0.5, 50, 0,
                     GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"FirstInfiniteRate", rates(0, -kInf, 0), kLevel, 0, kLevelGravity, 0.5, 50,
                     0, GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"FirstHugeRate", rates(0, 0, kHuge), kLevel, 0, kLevelGravity, 0.5, 50, 0,
                     GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"FirstDenormalRate", rates(kDenormal, kDenormal, 0), kLevel, 0,
                     {kNaN, kNaN, kNaN}, 0.5, 50, 1, GE::kFinite, TE::kUnchanged},
        SelectionRow{"FirstAllZero", rates(0, 0, 0), kLevel, 0, {0, 0, 0}, 0.0, 50, 1,
                     GE::kFinite, TE::kUnchanged},
        // The gravity direction is the full product, so a NaN yaw spoils it.
        SelectionRow{"FirstNaNYaw", rates(kSlowRate, 0, 0), {kNaN, 1.0, 2.0}, 0, kLevelGravity,
                     0.5, 50, 1, GE::kNaN, TE::kUnchanged},
        SelectionRow{"FirstHugeAngles", rates(kSlowRate, 0, 0), {kHuge, -kHuge, kHuge}, 0,
                     kLevelGravity, 0.5, 50, 1, GE::kFinite, TE::kUnchanged},
        SelectionRow{"FirstNaNMagneticAndAcceleration",
                     {kNaN, kNaN, kNaN, kInf, -kInf, kNaN, kSlowRate, 0, 0}, kLevel, 0,
                     kLevelGravity, 0.5, 50, 1, GE::kFinite, TE::kUnchanged},
        // Later samples: a NaN tilt fails the tilt test; nothing is written.
        SelectionRow{"LaterNaNPitch", rates(0, 0, 0.5), {10.0, kNaN, 0.0}, 5, kLevelGravity, 0.01,
                     50, 0, GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"LaterInfiniteRoll", rates(0, 0, 0.5), {10.0, 0.0, kInf}, 5, kLevelGravity,
                     0.01, 50, 0, GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"LaterNaNGravity", rates(0, 0, 0.5), kLevel, 5, {kNaN, 0.0, -1.0}, 0.01, 50,
                     0, GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"LaterZeroGravity", rates(0, 0, 0.5), kLevel, 5, {0.0, 0.0, 0.0}, 0.01, 50,
                     0, GE::kUnchanged, TE::kUnchanged},
        // Past the tilt test the mean and the turn are written, non-finite or not.
        SelectionRow{"LaterNaNTurn", rates(0, 0, 0.5), kLevel, 5, kLevelGravity, kNaN, 50, 0,
                     GE::kFinite, TE::kNaN},
        SelectionRow{"LaterNaNRate", rates(0, 0, kNaN), kLevel, 5, kLevelGravity, 0.01, 50, 0,
                     GE::kFinite, TE::kNaN},
        SelectionRow{"LaterInfiniteRate", rates(0, 0, -kInf), kLevel, 5, kLevelGravity, 0.01, 50,
                     1, GE::kFinite, TE::kPlusZero},
        SelectionRow{"LaterHugeRate", rates(0, 0, kHuge), kLevel, 5, kLevelGravity, 0.01, 50, 1,
                     GE::kFinite, TE::kPlusZero},
        SelectionRow{"LaterDenormalRate", rates(0, 0, kDenormal), kLevel, 5, kLevelGravity, 0.01,
                     50, 0, GE::kFinite, TE::kUnchanged},
        // Sample rates: 0 makes the period infinite (a turn keeps, no turn
        // gives 0·∞ = NaN); a negative rate turns the accumulation backwards.
        SelectionRow{"ZeroSampleRateTurning", rates(0, 0, 0.5), kLevel, 5, kLevelGravity, 0.0, 0,
                     1, GE::kFinite, TE::kPlusZero},
        SelectionRow{"ZeroSampleRateStill", rates(0, 0, 0), kLevel, 5, kLevelGravity, 0.0, 0, 0,
                     GE::kFinite, TE::kNaN},
        SelectionRow{"NegativeSampleRate", rates(0, 0, 0.5), kLevel, 5, kLevelGravity, 0.0, -50,
                     0, GE::kFinite, TE::kFinite},
        SelectionRow{"SmallestSampleRate", rates(0, 0, 0.5), kLevel, 5, kLevelGravity, 0.0,
                     std::numeric_limits<std::int32_t>::min(), 0, GE::kFinite, TE::kFinite},
        // Counts: the largest saturates the divisor; a negative one (never a
        // real count) is dropped before anything is written.
        SelectionRow{"LargestCount", rates(0, 0, 0.5), kLevel,
                     std::numeric_limits<std::int32_t>::max(), kLevelGravity, 0.0, 50, 0,
                     GE::kFinite, TE::kFinite},
        SelectionRow{"NegativeCount", rates(0, 0, 0.5), kLevel, -1, kLevelGravity, 0.0, 50, 0,
                     GE::kUnchanged, TE::kUnchanged},
        SelectionRow{"SmallestCount", rates(0, 0, 0.5), kLevel,
                     std::numeric_limits<std::int32_t>::min(), kLevelGravity, 0.0, 50, 0,
                     GE::kUnchanged, TE::kUnchanged}),
    rowName<SelectionRow>);

}  // namespace
}  // namespace thulcara::bad_input
