/*
 * Exercises the 3D bulk calibration from its start state to the mapped outputs. Data runs from a
 * column-major set of readings and attitudes, through a 13-element start state, into an iterative
 * fit whose final state is copied out as a soft-iron matrix S and a hard-iron vector h. The checks
 * compare results with a known synthetic distortion, with a second route that must give the same
 * bits, or with recorded logs. State elements 0 to 8 hold S with its diagonal first, 9 to 11 hold
 * h, and 12 starts at minus the vertical field under method 2.
 */
#include "bulk3d/bulk_calibration3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <ostream>

#include "models/attitude.h"
#include "models/reference_field.h"
#include "runtime/dynamic_array.h"
#include "tests/bulk3d/synthetic_measurements.h"
#include "thulcara/hsi.h"

namespace thulcara {
namespace {

using testing::Distortion;
using testing::MeasurementSet;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// State index of each element of S taken column by column. The state keeps the diagonal first and
// then the rest by rows, so column-major element 1 (row 1, column 0) is state 5, and element 3
// (row 0, column 1) is state 3.
constexpr int kStateOfColumnMajorS[9] = {0, 5, 7, 3, 1, 8, 4, 6, 2};
constexpr double kBerlinLatitude = 52.51;
constexpr double kBerlinLongitude = 13.33;

struct Calibration {
    std::array<double, 9> matrix;  // column-major
    std::array<double, 3> vector;
};

// Goes through the public entry point, so it covers the start state, the fit and the output
// mapping together. It cannot show the iteration count; fitByMethod() serves for that.
Calibration runMethod(const MeasurementSet& set, double latitude, double longitude,
                      std::int32_t method) {
    Calibration c{};
    TCHSI3DBULK_process(set.magneticRecord, set.yprRecord, latitude, longitude, method,
                        c.matrix.data(), c.vector.data());
    return c;
}

// Performs the two stages separately, which exposes the iteration count, the completion flag and
// all 13 state elements. Both stages must get the same location, since each of them takes the
// reference field into account.
Bulk3dFit fitByMethod(const MeasurementSet& set, double latitude, double longitude,
                      std::int32_t method) {
    double x0[13];
    buildInitialState3d(set.magneticRecord, latitude, longitude, method, x0);
    return fitBulk3d(x0, set.magneticRecord, set.yprRecord, latitude, longitude,
                     NormalEquationsEvaluation::kFused);
}

// Converts from the state's order to the row-major order of Distortion: state 5 is row-major
// element 3, which is row 1, column 0.
double trueSoftIron(const Distortion& truth, int stateIndex) {
    constexpr int kRowMajorOfState[9] = {0, 4, 8, 1, 2, 3, 5, 6, 7};
    return truth.softIron[kRowMajorOfState[stateIndex]];
}

// Length of the reference field vector; Recovery multiplies its hard-iron tolerance by it, because
// h has the dimension of a field whereas S does not in these sets.
double fieldIntensity(double latitude, double longitude) {
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(latitude, longitude, &horizontal, &vertical);
    return std::sqrt(horizontal * horizontal + vertical * vertical);
}

// Relative spread (standard deviation over mean) of |S·(m − h)| over a set;
// S column-major.
double magnitudeSpread(const MeasurementSet& set, const double* s, const double* h) {
    const std::size_t n = static_cast<std::size_t>(set.count);
    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double d[3];
        // Each axis fills a block of n values, so reading i of axis k lies at i + k * n.
        for (std::size_t k = 0; k < 3; ++k) d[k] = set.magnetic[i + k * n] - h[k];
        double length = 0.0;
        for (int r = 0; r < 3; ++r) {
            // With S column-major, the elements of row r are three apart: s[r], s[r + 3], s[r +
            // 6].
            const double v = s[r] * d[0] + s[r + 3] * d[1] + s[r + 6] * d[2];
            length += v * v;
        }
        length = std::sqrt(length);
        sum += length;
        sumOfSquares += length * length;
    }
    const double mean = sum / static_cast<double>(n);
    // The variance is the mean of the squares minus the square of the mean. Dividing by the mean
    // removes the unit, so raw microtesla readings can be compared with calibrated ones of a quite
    // different size.
    return std::sqrt(sumOfSquares / static_cast<double>(n) - mean * mean) / mean;
}

// ---- start states -----------------------------------------------------------

TEST(InitialState3d, MethodsAtTheEquatorAndPrimeMeridian) {
    MeasurementSet set;
    set.count = 3;
    // Three readings stored column by column: x is 0.1, 0.5, -0.3, y is 0.2, -0.2, 0.4 and z is
    // 0.3, 0.0, 0.1.
    set.magnetic = {0.1, 0.5, -0.3, 0.2, -0.2, 0.4, 0.3, 0.0, 0.1};
    set.ypr.assign(9, 0.0);
    set.wrap();
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(0.0, 0.0, &horizontal, &vertical);
    const double tol = 4 * kEps;  // a square root and a division of well-scaled values

    double x0[13];
    buildInitialState3d(set.magneticRecord, 0.0, 0.0, 1, x0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(x0[k], 0.15208439580341915, tol);
    // The off-diagonal soft iron and the hard iron are set rather than computed under method 1, so
    // they are compared exactly.
    for (int k = 3; k < 12; ++k) EXPECT_EQ(x0[k], 0.0);
    EXPECT_NEAR(x0[12], -0.1048340672544875, tol);

    buildInitialState3d(set.magneticRecord, 0.0, 0.0, 2, x0);
    // Method 2 starts from the identity and the mid-range of each axis: x gives (0.5 - 0.3) / 2 =
    // 0.1, y gives (0.4 - 0.2) / 2 = 0.1 and z gives (0.3 + 0.0) / 2 = 0.15.
    const double expected[13] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0.1, 0.1, 0.15, -vertical};
    for (int k = 0; k < 13; ++k) EXPECT_NEAR(x0[k], expected[k], tol) << "element " << k;

    // Method numbers other than 1 and 2 give an all-zero start. Comparing the bits demands
    // positive zeros, and the full run then has to return zeros too, since the fit does not move
    // away from an all-zero state.
    for (std::int32_t method : {7, 0, 3, -1}) {
        buildInitialState3d(set.magneticRecord, 0.0, 0.0, method, x0);
        for (int k = 0; k < 13; ++k) EXPECT_EQ(std::bit_cast<std::uint64_t>(x0[k]), 0u);
        const Calibration c = runMethod(set, 0.0, 0.0, method);
        for (double value : c.matrix) EXPECT_EQ(value, 0.0) << "method " << method;
        for (double value : c.vector) EXPECT_EQ(value, 0.0) << "method " << method;
    }
}

TEST(InitialState3d, MidRangeSkipsLaterNaNsButNotAFirstOne) {
    struct Case {
        const char* name;
        int nanIndex;  // element of the x column made NaN
        bool nanResult;
        double expected;
    };
    // Comparisons with NaN are false, so a later NaN replaces neither extreme and x becomes (0.1 -
    // 0.3) / 2 = -0.1. A NaN in first place is the initial value of both extremes, and nothing can
    // displace it.
    const Case cases[] = {{"NaN in the second reading", 1, false, -0.1},
                          {"NaN in the first reading", 0, true, 0.0}};
    for (const Case& c : cases) {
        MeasurementSet set;
        set.count = 3;
        set.magnetic = {0.1, 0.5, -0.3, 0.2, -0.2, 0.4, 0.3, 0.0, 0.1};
        set.magnetic[static_cast<std::size_t>(c.nanIndex)] = kNaN;
        set.ypr.assign(9, 0.0);
        set.wrap();
        double x0[13];
        buildInitialState3d(set.magneticRecord, 0.0, 0.0, 2, x0);
        if (c.nanResult) {
            EXPECT_TRUE(std::isnan(x0[9])) << c.name;
        } else {
            EXPECT_NEAR(x0[9], c.expected, 2 * kEps) << c.name;
        }
        // The y column has no NaN, so its mid-range must stay as it was: one bad axis does not
        // spread to the others.
        EXPECT_NEAR(x0[10], 0.1, 2 * kEps) << c.name;
    }
}

// The mid-range as the in-order scan computes it: min and max start at the
// first reading; a smaller reading replaces min, otherwise a larger one max.
double scannedMidRange(const std::vector<double>& column) {
    double low = column[0];
    double high = column[0];
    for (std::size_t i = 1; i < column.size(); ++i) {
        // Both comparisons are strict, so among equal readings the first one stays. That decides
        // the sign of a zero extreme, because -0.0 and 0.0 compare equal.
        if (column[i] < low) {
            low = column[i];
        } else if (column[i] > high) {
            high = column[i];
        }
    }
    return (high + low) * 0.5;
}

// Every length up to a few blocks of eight, with the extremes in every
// position: signed zeros as the extreme (the first zero's sign counts),
// NaNs first and later, infinities and equal readings keep the in-order
// scan's bits.
TEST(InitialState3d, MidRangeHasTheInOrderScansBits) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> pattern;  // repeated and rotated to each length
    };
    const Case cases[] = {
        {"mixed signs", {0.3, -1.5, 2.25, -0.75, 1.0, 0.125, -2.0}},
        {"zeros, negative first", {-0.0, 0.0, -0.0, 0.0, 0.5}},
        {"zeros, positive first", {0.0, -0.0, 0.0, -0.0, -0.5}},
        {"only zeros", {0.0, -0.0, -0.0}},
        {"zero maximum", {-1.0, -0.0, -2.0, 0.0}},
        {"NaN among readings", {1.0, kNaN, -3.0, 2.0}},
        {"NaN first", {kNaN, 1.0, -1.0}},
        {"infinities", {-inf, 1.0, inf, -2.0}},
        {"all equal", {7.5}},
    };
    for (const Case& c : cases) {
        // Lengths 1 to 27 combine no, one, two and three full blocks of eight with leftovers, and
        // every leftover length from 0 to 7 occurs.
        for (std::size_t count = 1; count <= 27; ++count) {
            for (std::size_t shift = 0; shift < c.pattern.size(); ++shift) {
                std::vector<double> column(count);
                for (std::size_t i = 0; i < count; ++i) {
                    // Each shift puts another element of the pattern first. With "NaN first" and a
                    // shift of 1 the column starts 1.0, -1.0, NaN, so the NaN turns into a later
                    // one.
                    column[i] = c.pattern[(i + shift) % c.pattern.size()];
                }
                MeasurementSet set;
                set.count = static_cast<std::int32_t>(count);
                set.magnetic.assign(3 * count, 1.0);
                // The pattern goes into the z column, whose mid-range is state element 11. The x
                // and y columns stay at 1.0, and the last check uses x to see that the columns are
                // kept apart.
                std::copy(column.begin(), column.end(), set.magnetic.begin() + 2 * count);
                set.ypr.assign(3 * count, 0.0);
                set.wrap();
                double x0[13];
                buildInitialState3d(set.magneticRecord, 0.0, 0.0, 2, x0);
                const double expected = scannedMidRange(column);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(x0[11]), std::bit_cast<std::uint64_t>(expected))
                    << c.name << ", " << count << " readings, rotated by " << shift;
                EXPECT_EQ(x0[9], 1.0);
            }
        }
    }
}

// A workspace's gravity directions are buildGravityDirections' bits (angles
// non-finite, zero and large among them) whether its storage is new, reused
// for fewer readings or grown; a fit lending it one gives the same state as
// one without.
TEST(Bulk3dWorkspace, GravityAndFitKeepTheirBitsAcrossReuse) {
    const double inf = std::numeric_limits<double>::infinity();
    MeasurementSet set;
    testing::generateMeasurements(set, 240, testing::typicalDistortion(), 52.5, 13.3, 0.005, 7);
    const double odd[] = {kNaN, inf, -inf, 0.0, -0.0, 1e6, -7e22};
    for (std::size_t i = 0; i < 7; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Puts the odd value in column k at row 10 * i + 3 * k, so no row gets two of them.
            // For i = 0 and 1 the rows are 0, 3, 6, 10, 13 and 16, which means that the pass over
            // 17 readings meets them as well.
            set.ypr[10 * i + static_cast<std::size_t>(k) * 240 + 3 * static_cast<std::size_t>(k)] =
                odd[(i + static_cast<std::size_t>(k)) % 7];
        }
    }
    // One workspace serves all the passes below and the later fits, so values left behind by one
    // use would show up in the next.
    Bulk3dWorkspace kept;
    // The passes take new storage, then a part of it, then no readings, then the full set again,
    // where the results of the shorter pass must not survive.
    for (std::int64_t count : {240, 17, 0, 240}) {
        const emxArray_real_T* built = kept.buildGravity(set.yprRecord, count);
        ASSERT_NE(built, nullptr);
        ASSERT_EQ(built->extents[0], count);
        RealArrayOwner reference(2);
        // The count may be below the 240 rows of the record: the first `count` rows are used while
        // the columns remain 240 apart in the source.
        ASSERT_TRUE(reference && buildGravityDirections(set.yprRecord, count, reference.get()));
        for (std::int64_t i = 0; i < 3 * count; ++i) {
            const double want = reference.get()->elements[i];
            const double got = built->elements[i];
            // NaNs are compared as a class because their sign and payload are not part of the
            // promise; everything else must match to the bit, signed zeros included.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << count << " readings, element " << i;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
                    << count << " readings, element " << i;
            }
        }
    }
    // A second set without odd angles is needed, since one NaN would end the fit after a single
    // iteration and leave nothing to compare.
    MeasurementSet clean;
    testing::generateMeasurements(clean, 300, testing::typicalDistortion(), 52.5, 13.3, 0.005, 8);
    double x0[13];
    buildInitialState3d(clean.magneticRecord, 52.5, 13.3, 2, x0);
    const Bulk3dFit alone = fitBulk3d(x0, clean.magneticRecord, clean.yprRecord, 52.5, 13.3,
                                      NormalEquationsEvaluation::kFused);
    // The first repeat asks for 300 readings after at most 240, and the second finds the workspace
    // already used for that size.
    for (int repeat = 0; repeat < 2; ++repeat) {
        const Bulk3dFit lent = fitBulk3d(x0, clean.magneticRecord, clean.yprRecord, 52.5, 13.3,
                                         NormalEquationsEvaluation::kFused, &kept);
        ASSERT_TRUE(lent.completed);
        EXPECT_EQ(lent.iterations, alone.iterations);
        for (int k = 0; k < 13; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(lent.state[k]),
                      std::bit_cast<std::uint64_t>(alone.state[k]))
                << "repeat " << repeat << ", element " << k;
        }
    }
}

// ---- the fit ----------------------------------------------------------------

TEST(BulkCalibration3d, EmptySetMapsTheStartStateInColumnMajorOrder) {
    MeasurementSet set;
    set.count = 0;
    set.wrap();
    double x0[13];
    // Each element holds its own index, so the output shows directly which state element landed
    // where. Element 12 appears in neither output.
    for (int k = 0; k < 13; ++k) x0[k] = k;
    Calibration c{};
    TCHSI3DBULK_process_x0(x0, set.magneticRecord, set.yprRecord, 10.0, 20.0, c.matrix.data(),
                           c.vector.data());
    const std::array<double, 9> matrix = {0, 5, 7, 3, 1, 8, 4, 6, 2};
    const std::array<double, 3> vector = {9, 10, 11};
    EXPECT_EQ(c.matrix, matrix);
    EXPECT_EQ(c.vector, vector);

    // Method 2 over no readings: identity and the empty set's mid-range, zero.
    const Calibration m = runMethod(set, 10.0, 20.0, 2);
    // The identity reads the same by rows and by columns, so this part checks the values and the
    // case above checks the order.
    const std::array<double, 9> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(m.matrix, identity);
    // Compares the bits so that a negative zero, which would pass an ordinary comparison, fails.
    for (double value : m.vector) EXPECT_EQ(std::bit_cast<std::uint64_t>(value), 0u);
}

TEST(BulkCalibration3d, OutputsAreTheFinalStateWithSoftIronColumnByColumn) {
    MeasurementSet set;
    testing::generateMeasurements(set, 40, testing::typicalDistortion(), 30.0, -60.0, 0.0, 5);
    const Bulk3dFit fit = fitByMethod(set, 30.0, -60.0, 2);
    ASSERT_TRUE(fit.completed);
    const Calibration c = runMethod(set, 30.0, -60.0, 2);
    // Exact equality is right here: the entry point and the two separate stages must do the same
    // arithmetic, and the mapping only copies elements.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(c.matrix[k], fit.state[kStateOfColumnMajorS[k]]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.vector[k], fit.state[9 + k]);
}

struct RecoveryCase {
    // Also serves as the GoogleTest parameter name, so it has to be unique and consist of letters,
    // digits or underscores.
    const char* name;
    std::int32_t count;
    double noiseFraction;
    double latitude, longitude;
    // For the noisy case of 2000 readings this is 10 * 0.005 * 0.0806, about 4e-3.
    double tolerance;  // on S elements; times the field intensity on h
    std::int32_t maxIterations;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

// Noise-free data: the loop stops once the cost before the last step is at
// most 1e-4·N, i.e. a relative error of the state of at most about
// sqrt(1e-4)/b² ≈ 4e-2 before that step; the last Gauss–Newton step of this
// zero-residual problem squares it, so 2e-3 bounds the result.
// Noisy data: about ten standard errors of a 13-parameter least-squares fit,
// noise·sqrt(13/N), each reading carrying 0.5 % noise of the field.
INSTANTIATE_TEST_SUITE_P(
    BulkCalibration3d, Recovery,
    ::testing::Values(
        RecoveryCase{"NoiseFreeTwelveReadings", 12, 0.0, 52.5, 13.3, 2e-3, 5},
        RecoveryCase{"NoiseFreeManyReadings", 2000, 0.0, -33.9, 151.2, 2e-3, 5},
        RecoveryCase{"HalfPercentNoise", 2000, 0.005, 52.5, 13.3,
                     10 * 0.005 * 0.0806, 8},  // sqrt(13/2000) = 0.0806
        RecoveryCase{"HalfPercentNoiseNearTheEquator", 5000, 0.005, 3.0, 100.0,
                     10 * 0.005 * 0.051, 8}),  // sqrt(13/5000) = 0.051
    [](const ::testing::TestParamInfo<RecoveryCase>& row) { return row.param.name; });

TEST_P(Recovery, MethodTwoRecoversTheDistortion) {
    const RecoveryCase& c = GetParam();
    const Distortion truth = testing::typicalDistortion();
    MeasurementSet set;
    // The fixed seed makes the readings repeatable, so the iteration limits in the table are exact
    // expectations and not matters of chance.
    testing::generateMeasurements(set, c.count, truth, c.latitude, c.longitude, c.noiseFraction,
                                  17);
    const Bulk3dFit fit = fitByMethod(set, c.latitude, c.longitude, 2);
    ASSERT_TRUE(fit.completed);
    EXPECT_GE(fit.iterations, 1);
    EXPECT_LE(fit.iterations, c.maxIterations);
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(fit.state[k], trueSoftIron(truth, k), c.tolerance) << "S element " << k;
    }
    const double intensity = fieldIntensity(c.latitude, c.longitude);
    for (int k = 0; k < 3; ++k) {
        // The table gives a relative tolerance, which the local field intensity turns into one in
        // the unit of h.
        EXPECT_NEAR(fit.state[9 + k], truth.hardIron[k], c.tolerance * intensity)
            << "h element " << k;
    }
}

// An all-zero state is a fixed point of the fit: it completes normally and hands the zeros back.
// This is also why an unsupported method number produces zeros in the start-state test.
TEST(BulkCalibration3d, AllZeroStartReturnsZerosAfterTwoIterations) {
    MeasurementSet set;
    testing::generateMeasurements(set, 30, testing::typicalDistortion(), 45.0, 7.0, 0.01, 8);
    const double zero[13] = {};
    const Bulk3dFit fit = fitBulk3d(zero, set.magneticRecord, set.yprRecord, 45.0, 7.0,
                                    NormalEquationsEvaluation::kFused);
    ASSERT_TRUE(fit.completed);
    EXPECT_EQ(fit.iterations, 2);
    for (double value : fit.state) EXPECT_EQ(value, 0.0);
}

TEST(BulkCalibration3d, NaNReadingEndsTheLoopWithNaNOutputs) {
    struct Case {
        const char* name;
        bool inAttitude;
        std::size_t element;
    };
    // Element 7 is the x value of reading 7. With 30 readings to a column, element 30 + 4 is the
    // pitch of reading 4.
    const Case cases[] = {{"magnetic", false, 7}, {"attitude pitch", true, 30 + 4}};
    for (const Case& c : cases) {
        MeasurementSet set;
        testing::generateMeasurements(set, 30, testing::typicalDistortion(), 45.0, 7.0, 0.0, 8);
        (c.inAttitude ? set.ypr : set.magnetic)[c.element] = kNaN;
        // The start state is written out by hand and is finite, so any NaN in the result must come
        // from the altered reading and not from a mid-range.
        double x0[13] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0.2, -0.1, 0.1, -0.4};
        const Bulk3dFit fit = fitBulk3d(x0, set.magneticRecord, set.yprRecord, 45.0, 7.0,
                                        NormalEquationsEvaluation::kFused);
        EXPECT_EQ(fit.iterations, 1) << c.name;
        Calibration out{};
        TCHSI3DBULK_process_x0(x0, set.magneticRecord, set.yprRecord, 45.0, 7.0,
                               out.matrix.data(), out.vector.data());
        // One bad reading out of 30 makes all twelve outputs NaN; the caller never gets a partly
        // usable calibration.
        for (double value : out.matrix) EXPECT_TRUE(std::isnan(value)) << c.name;
        for (double value : out.vector) EXPECT_TRUE(std::isnan(value)) << c.name;
    }
}

TEST(BulkCalibration3d, NonFiniteLocationGivesNaNWithEveryMethod) {
    MeasurementSet set;
    testing::generateMeasurements(set, 20, testing::typicalDistortion(), 45.0, 7.0, 0.0, 1);
    // Method 7 is included because its start state is zero and would otherwise yield zeros: a
    // location that is not finite takes precedence over an unsupported method.
    for (std::int32_t method : {1, 2, 7}) {
        const Calibration c = runMethod(set, kNaN, 7.0, method);
        for (double value : c.matrix) EXPECT_TRUE(std::isnan(value)) << "method " << method;
        for (double value : c.vector) EXPECT_TRUE(std::isnan(value)) << "method " << method;
    }
}

TEST(BulkCalibration3d, IterationCountStaysWithinTheLimitOnHardProblems) {
    // Too few readings, heavy noise, readings in raw counts with either start.
    struct Case {
        std::int32_t count;
        double noise;
        double unit;
        std::int32_t method;
    };
    // Three readings hold nine magnetic values, fewer than the 13 state elements, so the first
    // problem cannot determine a solution. The units up to 1e6 put the readings far from the scale
    // of the reference field.
    const Case cases[] = {{3, 0.3, 1.0, 1}, {6, 0.3, 1e4, 1}, {8, 0.3, 1e4, 2},
                          {20, 0.3, 1e4, 1}, {200, 0.0, 1e6, 2}, {50, 1.0, 1e2, 1}};
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 10; ++seed) {
            MeasurementSet set;
            testing::generateMeasurements(set, c.count, testing::typicalDistortion(), 52.5, 13.3,
                                          c.noise, seed);
            set.scale(c.unit);
            const Bulk3dFit fit = fitByMethod(set, 52.5, 13.3, c.method);
            ASSERT_TRUE(fit.completed);
            EXPECT_GE(fit.iterations, 1);
            // The limit itself is allowed: a hard problem may use up its iterations and still has
            // to be reported as completed.
            EXPECT_LE(fit.iterations, kBulkIterationLimit) << c.count << " readings, seed " << seed;
        }
    }
}

TEST(BulkCalibration3d, AttitudesAreReadWithTheirOwnRowCountAsStride) {
    MeasurementSet set;
    testing::generateMeasurements(set, 25, testing::typicalDistortion(), 40.0, 0.0, 0.002, 4);
    // The same attitudes followed by five rows of other attitudes per column.
    const std::size_t n = 25;
    const std::size_t rows = 30;
    std::vector<double> tall(3 * rows, 1.0);
    // The same angle sits at i + k * 30 in the tall array and at i + k * 25 in the original. Code
    // that used the number of readings as the stride would look for the first pitch at element 25
    // and find the filler 1.0.
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < n; ++i) tall[i + k * rows] = set.ypr[i + k * n];
    // The record is built on the vector's own storage, so `tall` has to stay alive and keep its
    // size until the record is destroyed.
    emxArray_real_T* tallRecord = emxCreateWrapper_real_T(tall.data(), 30, 3);
    const Calibration exact = runMethod(set, 40.0, 0.0, 2);
    Calibration padded{};
    TCHSI3DBULK_process(set.magneticRecord, tallRecord, 40.0, 0.0, 2, padded.matrix.data(),
                        padded.vector.data());
    emxDestroyArray_real_T(tallRecord);
    EXPECT_EQ(exact.matrix, padded.matrix);
    EXPECT_EQ(exact.vector, padded.vector);
}

TEST(BulkCalibration3d, RecordsTooSmallToReadGiveNaNWithoutReading) {
    MeasurementSet set;
    testing::generateMeasurements(set, 25, testing::typicalDistortion(), 40.0, 0.0, 0.0, 4);
    // Only the shape matters here: the first 72 values form 24 rows by 3 columns, one row short of
    // the 25 readings.
    std::vector<double> shortYpr(set.ypr.begin(), set.ypr.begin() + 3 * 24);
    emxArray_real_T* fewer = emxCreateWrapper_real_T(shortYpr.data(), 24, 3);
    emxArray_real_T* twoColumns = emxCreateWrapper_real_T(set.magnetic.data(), 25, 2);
    struct Case {
        const char* name;
        const emxArray_real_T* magnetic;
        const emxArray_real_T* ypr;
    };
    const Case cases[] = {{"attitudes with fewer rows", set.magneticRecord, fewer},
                          {"readings with two columns", twoColumns, set.yprRecord}};
    for (const Case& c : cases) {
        for (std::int32_t method : {1, 2}) {
            Calibration out{};
            TCHSI3DBULK_process(c.magnetic, c.ypr, 40.0, 0.0, method, out.matrix.data(),
                                out.vector.data());
            // The outputs start as zeros, so finding NaN shows that the call wrote them and did
            // not merely return early.
            for (double value : out.matrix) EXPECT_TRUE(std::isnan(value)) << c.name;
            for (double value : out.vector) EXPECT_TRUE(std::isnan(value)) << c.name;
        }
    }
    // The table above holds these pointers, so the records are destroyed after its last use; the
    // vectors they were built on belong to the test.
    emxDestroyArray_real_T(fewer);
    emxDestroyArray_real_T(twoColumns);
}

TEST(BulkCalibration3d, MillionReadingsAreCalibrated) {
    const Distortion truth = testing::typicalDistortion();
    MeasurementSet set;
    testing::generateMeasurements(set, 1000000, truth, 52.5, 13.3, 0.005, 99);
    const Bulk3dFit fit = fitByMethod(set, 52.5, 13.3, 2);
    ASSERT_TRUE(fit.completed);
    // The bound on iterations is the same as for the noisy sets of a few thousand readings: more
    // data must not cost more steps.
    EXPECT_LE(fit.iterations, 8);
    // Ten standard errors, 0.005·sqrt(13/10⁶) ≈ 1.8e-5 each, plus the 2e-3
    // bound of the early stop (see Recovery).
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(fit.state[k], trueSoftIron(truth, k), 2.2e-3);
    // The tolerance is used as it stands, without the factor of the field intensity that Recovery
    // applies to h.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(fit.state[9 + k], truth.hardIron[k], 2.2e-3);
}

TEST(BulkCalibration3d, FusedAndMaterialisedNormalEquationsGiveTheSameBits) {
    struct Case {
        const char* name;
        std::int32_t count;  // not a multiple of the block size, and below it
        double noise;
        double unit;
        std::int32_t method;
        bool nanReading;
    };
    const Case cases[] = {{"noisy, method 2", 1001, 0.005, 1.0, 2, false},
                          {"raw counts, method 1", 517, 0.01, 1e3, 1, false},
                          {"few readings", 9, 0.05, 100.0, 2, false},
                          {"NaN reading", 300, 0.005, 1.0, 2, true}};
    for (const Case& c : cases) {
        MeasurementSet set;
        testing::generateMeasurements(set, c.count, testing::typicalDistortion(), -20.0, 60.0,
                                      c.noise, 31);
        set.scale(c.unit);
        // Element 200 is the x value of reading 200, which exists only because this case has 300
        // readings.
        if (c.nanReading) set.magnetic[200] = kNaN;
        double x0[13];
        // Both evaluations start from the same 13 values, so a difference in the final bits can
        // come only from how the normal equations are formed.
        buildInitialState3d(set.magneticRecord, -20.0, 60.0, c.method, x0);
        const Bulk3dFit fused = fitBulk3d(x0, set.magneticRecord, set.yprRecord, -20.0, 60.0,
                                          NormalEquationsEvaluation::kFused);
        const Bulk3dFit plain = fitBulk3d(x0, set.magneticRecord, set.yprRecord, -20.0, 60.0,
                                          NormalEquationsEvaluation::kMaterialised);
        EXPECT_EQ(fused.iterations, plain.iterations) << c.name;
        for (int k = 0; k < 13; ++k) {
            // The NaN case is compared by its bits too, so the two evaluations must agree even on
            // the NaN they produce.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(fused.state[k]),
                      std::bit_cast<std::uint64_t>(plain.state[k]))
                << c.name << ", element " << k;
        }
    }
}

TEST(BulkCalibration3d, RowsReadInPlaceGiveTheBitsOfScaledColumnMajorCopies) {
    // fitBulk3dFromRows reads interleaved rows and forms k·m as it reads;
    // the entry points' path reads column-major copies holding k·m.
    struct Case {
        const char* name;
        std::int32_t count;
        double scale;
        std::int32_t method;
        bool nanReading;
    };
    // A factor such as 0.37 makes the products round. A path that subtracted h first and scaled
    // afterwards would round differently and fail, while the factor 1.0 isolates the change of
    // layout.
    const Case cases[] = {{"scaled, method 2", 1001, 0.37, 2, false},
                          {"unscaled, method 1", 517, 1.0, 1, false},
                          {"few readings", 9, 3.0, 2, false},
                          {"NaN reading", 300, 0.5, 2, true}};
    for (const Case& c : cases) {
        MeasurementSet set;
        testing::generateMeasurements(set, c.count, testing::typicalDistortion(), -20.0, 60.0,
                                      0.005, 17);
        if (c.nanReading) set.magnetic[200] = kNaN;
        const std::size_t n = static_cast<std::size_t>(c.count);
        double horizontal = 0.0;
        double vertical = 0.0;
        computeReferenceField(-20.0, 60.0, &horizontal, &vertical);
        // The gravity directions (column-major, as the entry points build them).
        RealArrayOwner gravity(2);
        // Both paths get their gravity directions from this one array, so the comparison concerns
        // the reading of the data and not the trigonometry.
        ASSERT_TRUE(buildGravityDirections(set.yprRecord, c.count, gravity.get()));
        std::vector<double> rowsMagnetic(3 * n);
        std::vector<double> rowsGravity(3 * n);
        MeasurementSet scaled;
        scaled.count = c.count;
        scaled.magnetic.resize(3 * n);
        scaled.ypr = set.ypr;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                // Moves reading i, axis k from i + n * k to 3 * i + k, which keeps the three
                // components of a reading side by side.
                rowsMagnetic[3 * i + k] = set.magnetic[i + n * k];
                rowsGravity[3 * i + k] = gravity.get()->elements[i + n * k];
                // The product is rounded once and stored. The row path has to form the same
                // product from the unscaled value, as rowsMagnetic holds the readings without the
                // factor.
                scaled.magnetic[i + n * k] = set.magnetic[i + n * k] * c.scale;
            }
        }
        scaled.wrap();
        double x0Columns[13];
        buildInitialState3dWithField(scaled.magneticRecord, horizontal, vertical, c.method, x0Columns);
        const Bulk3dFit columns = fitBulk3dFromGravity(x0Columns, scaled.magneticRecord, gravity.get(),
                                                       horizontal, vertical,
                                                       NormalEquationsEvaluation::kFused);
        MeasurementRows rows;
        // The rows carry bare pointers into the two vectors above, which must not be resized or
        // destroyed before the last call that takes `rows`.
        rows.magnetic = rowsMagnetic.data();
        rows.gravity = rowsGravity.data();
        rows.count = c.count;
        rows.scale = c.scale;
        double x0Rows[13];
        buildInitialState3dFromRows(rows, horizontal, vertical, c.method, x0Rows);
        const Bulk3dFit inPlace = fitBulk3dFromRows(x0Rows, rows, horizontal, vertical);
        ASSERT_TRUE(inPlace.completed) << c.name;
        EXPECT_EQ(inPlace.iterations, columns.iterations) << c.name;
        for (int k = 0; k < 13; ++k) {
            // The start states are compared as well, so that a difference in the mid-range is told
            // apart from one that arises in the fit.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(x0Rows[k]), std::bit_cast<std::uint64_t>(x0Columns[k]))
                << c.name << ", start element " << k;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(inPlace.state[k]),
                      std::bit_cast<std::uint64_t>(columns.state[k]))
                << c.name << ", element " << k;
        }
    }
}

// ---- recorded logs ----------------------------------------------------------

class RecordedLog : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on a log
        // that did not load.
        ASSERT_TRUE(testing::loadRecordedLog(
            set_, std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/broad-02-slow-rotation.csv"));
    }
    MeasurementSet set_;
};

TEST_F(RecordedLog, CalibrationNarrowsTheFieldMagnitudeSpread) {
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double zero[3] = {0, 0, 0};
    // The identity with a zero offset gives the spread of the readings as recorded, by the same
    // function that later measures the calibrated ones.
    const double raw = magnitudeSpread(set_, identity, zero);
    for (std::int32_t method : {1, 2}) {
        const Calibration c = runMethod(set_, kBerlinLatitude, kBerlinLongitude, method);
        const double calibrated = magnitudeSpread(set_, c.matrix.data(), c.vector.data());
        // Requires the spread to shrink by at least 5 %, for either start state.
        EXPECT_LT(calibrated, 0.95 * raw) << "method " << method << ", raw " << raw;
    }
}

TEST_F(RecordedLog, CalibrationDoesNotDependOnTheUnitOfTheReadings) {
    // The log is in µT; express it in gauss, µT and in units 1000× finer than
    // gauss. S scales by the inverse of the unit, h by the unit.
    struct Unit {
        const char* name;
        double perMicrotesla;
    };
    const Unit units[] = {{"gauss", 0.01}, {"microtesla", 1.0}, {"milligauss", 10.0}};
    const Calibration reference = runMethod(set_, kBerlinLatitude, kBerlinLongitude, 2);
    double norm = 0.0;
    // The largest element sets the scale for the tolerance on S; a tolerance relative to each
    // element would be far too strict for off-diagonal values near zero.
    for (double value : reference.matrix) norm = std::max(norm, std::fabs(value));
    // Each fit stops once an iteration improves the cost by at most 1e-4
    // gauss² over 8 589 readings, so fits from different starts agree to about
    // 1e-4 of the field, relative to the soft-iron scale and to the field
    // magnitude (about 50 µT) for the hard iron.
    const double relative = 1e-4;
    const double fieldMicrotesla = 50.0;
    for (const Unit& u : units) {
        MeasurementSet scaled;
        // The log is loaded afresh for each unit because scale() changes the set in place; reusing
        // one set would multiply the factors together.
        ASSERT_TRUE(testing::loadRecordedLog(
            scaled, std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/broad-02-slow-rotation.csv"));
        scaled.scale(u.perMicrotesla);
        const Bulk3dFit fit = fitByMethod(scaled, kBerlinLatitude, kBerlinLongitude, 2);
        EXPECT_GT(fit.iterations, 2) << u.name;  // really iterated, not stopped after one step
        const Calibration c = runMethod(scaled, kBerlinLatitude, kBerlinLongitude, 2);
        for (int k = 0; k < 9; ++k) {
            // Undoes the unit before comparing. In gauss the readings are 0.01 times as large, so
            // S comes out 100 times larger, and multiplying by 0.01 brings it back to the
            // microtesla result.
            EXPECT_NEAR(c.matrix[k] * u.perMicrotesla, reference.matrix[k], relative * norm)
                << u.name << " S element " << k;
        }
        for (int k = 0; k < 3; ++k) {
            // The hard iron scales with the readings, so here the factor is divided out. The
            // tolerance amounts to 1e-4 * 50 = 0.005 microtesla.
            EXPECT_NEAR(c.vector[k] / u.perMicrotesla, reference.vector[k],
                        relative * fieldMicrotesla)
                << u.name << " h element " << k;
        }
    }
}

}  // namespace
}  // namespace thulcara
