// Bad input at the bulk calibrations: the 3D fit with a start state, the 3D
// fit with each kind of start method, and the 2D calibration. Every row asserts the
// documented outcome, that all 12 outputs were written and nothing beyond
// them, that the measurement sets and their records are untouched, and that
// a second call gives the same bits.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/bad_input_support.h"
#include "thulcara/hsi.h"

namespace thulcara::bad_input {
namespace {

using bad_input::PrintTo;

constexpr double kLatitude = 52.5;
constexpr double kLongitude = 13.3;

// A plausible start for the 3D fit: readings are in µT-like units and the
// reference field in gauss, so S starts near 1/100.
constexpr double kStart[13] = {0.02, 0.02, 0.02, 0, 0, 0, 0, 0, 0, 12.0, -7.5, 3.25, -0.9};

/// One bulk entry point, called on wrappers of a measurement set.
struct BulkEntryPoint {
    const char* name;
    std::function<void(const emxArray_real_T*, const emxArray_real_T*, double, double,
                       GuardedResult&)>
        call;
    bool planar;  // the entry point expects turns about the vertical
};

const std::vector<BulkEntryPoint>& bulkEntryPoints() {
    static const std::vector<BulkEntryPoint> kEntryPoints = {
        {"FromState",
         [](const emxArray_real_T* m, const emxArray_real_T* a, double lat, double lon,
            GuardedResult& r) {
             TCHSI3DBULK_process_x0(kStart, m, a, lat, lon, r.matrix.data(), r.vector.data());
         },
         false},
        {"Method1",
         [](const emxArray_real_T* m, const emxArray_real_T* a, double lat, double lon,
            GuardedResult& r) {
             TCHSI3DBULK_process(m, a, lat, lon, 1, r.matrix.data(), r.vector.data());
         },
         false},
        {"Method2",
         [](const emxArray_real_T* m, const emxArray_real_T* a, double lat, double lon,
            GuardedResult& r) {
             TCHSI3DBULK_process(m, a, lat, lon, 2, r.matrix.data(), r.vector.data());
         },
         false},
        {"OtherMethod",
         [](const emxArray_real_T* m, const emxArray_real_T* a, double lat, double lon,
            GuardedResult& r) {
             TCHSI3DBULK_process(m, a, lat, lon, std::numeric_limits<std::int32_t>::min(),
                                 r.matrix.data(), r.vector.data());
         },
         false},
        {"TwoD",
         [](const emxArray_real_T* m, const emxArray_real_T* a, double lat, double lon,
            GuardedResult& r) {
             TCHSI2D_bulkProcess(m, a, lat, lon, r.matrix.data(), r.vector.data());
         },
         true},
    };
    return kEntryPoints;
}

/// A row: how to build the input from a generated set, and the documented
/// outcome for each entry point (indexed as bulkEntryPoints()).
struct BulkRow {
    const char* name;
    std::size_t readings;
    std::function<void(Sets&)> corrupt;
    double latitude;
    double longitude;
    std::array<Outcome, 5> outcome;
};

class BulkBadInput
    : public ::testing::TestWithParam<std::tuple<BulkRow, std::size_t>> {};

TEST_P(BulkBadInput, GivesDocumentedOutcomeAndWritesOnlyItsOutputs) {
    // Plain references rather than a structured binding: clang 14 cannot
    // capture a binding in the lambda below.
    const BulkRow& row = std::get<0>(GetParam());
    const std::size_t entryIndex = std::get<1>(GetParam());
    const BulkEntryPoint& entry = bulkEntryPoints()[entryIndex];
    Sets sets = generatedSets(row.readings, entry.planar, 3);
    if (row.corrupt) row.corrupt(sets);
    const GuardedResult result = runChecked(
        [&](const emxArray_real_T* m, const emxArray_real_T* a, GuardedResult& r) {
            entry.call(m, a, row.latitude, row.longitude, r);
        },
        sets);
    const Outcome outcome = row.outcome[entryIndex];
    EXPECT_TRUE(hasOutcome(result.matrix.data(), 9, outcome)) << "hsiMatrix";
    EXPECT_TRUE(hasOutcome(result.vector.data(), 3, outcome)) << "hsiVector";
}

constexpr Outcome kFinite = Outcome::kAllFinite;
constexpr Outcome kNaNOut = Outcome::kAllNaN;
constexpr Outcome kNonFinite = Outcome::kAllNonFinite;
constexpr Outcome kAny = Outcome::kUnspecified;
constexpr Outcome kZero = Outcome::kAllZero;
// The first four entry points are the 3D fits, the last the 2D calibration.
constexpr std::array<Outcome, 5> all(Outcome o) { return {o, o, o, o, o}; }
// An unrecognised method starts from all zeros, which every step keeps, so
// any finite set at a finite location gives the zero matrix and vector.
constexpr std::array<Outcome, 5> expect(Outcome threeD, Outcome twoD) {
    return {threeD, threeD, threeD, kZero, twoD};
}

void setMagnetic(Sets& s, std::size_t i, int k, double v) { s.mag(i, k) = v; }

const BulkRow kBulkRows[] = {
    {"Generic", 40, nullptr, kLatitude, kLongitude, expect(kFinite, kFinite)},
    {"NaNReading", 40, [](Sets& s) { setMagnetic(s, 5, 1, kNaN); }, kLatitude, kLongitude,
     all(kNaNOut)},
    {"PlusInfinityReading", 40, [](Sets& s) { setMagnetic(s, 5, 0, kInf); }, kLatitude,
     kLongitude, all(kNonFinite)},
    {"MinusInfinityReading", 40, [](Sets& s) { setMagnetic(s, 39, 2, -kInf); }, kLatitude,
     kLongitude, all(kNonFinite)},
    {"NaNYaw", 40, [](Sets& s) { s.ypr(3, 0) = kNaN; }, kLatitude, kLongitude, all(kNaNOut)},
    {"InfinitePitch", 40, [](Sets& s) { s.ypr(3, 1) = kInf; }, kLatitude, kLongitude,
     all(kNaNOut)},
    {"NaNLatitude", 40, nullptr, kNaN, kLongitude, all(kNaNOut)},
    {"InfiniteLongitude", 40, nullptr, kLatitude, -kInf, all(kNaNOut)},
    {"HugeLocation", 40, nullptr, kHuge, -kHuge, expect(kFinite, kFinite)},
    // 2D: a ring far narrower than the 0.1-unit sampling margin, or no
    // horizontal part at all, cannot be fitted: NaN everywhere.
    {"DenormalReadings", 40,
     [](Sets& s) {
         for (double& v : s.magnetic) v = v > 0 ? kDenormal : -kDenormal;
     },
     kLatitude, kLongitude, expect(kAny, kNaNOut)},
    {"HugeReading", 40, [](Sets& s) { setMagnetic(s, 7, 0, kHuge); }, kLatitude, kLongitude,
     expect(kAny, kAny)},
    {"MinusHugeReadings", 40,
     [](Sets& s) {
         for (double& v : s.magnetic) v = -kHuge;
     },
     kLatitude, kLongitude, expect(kAny, kAny)},
    // Fewer than 7 readings (3D), one reading, identical or collinear
    // readings (2D: fewer than three distinct points or points on a line)
    // leave the fits singular in exact arithmetic; rounding residues then
    // give meaningless, very large or non-finite values. Nothing is
    // promised beyond the checks every row makes.
    {"OneReading", 1, nullptr, kLatitude, kLongitude, expect(kAny, kAny)},
    {"SixReadings", 6, nullptr, kLatitude, kLongitude, expect(kAny, kFinite)},
    {"SevenReadings", 7, nullptr, kLatitude, kLongitude, expect(kAny, kFinite)},
    {"IdenticalReadings", 40,
     [](Sets& s) {
         for (std::size_t i = 0; i < s.readings; ++i)
             for (int k = 0; k < 3; ++k) {
                 s.mag(i, k) = s.mag(0, k);
                 s.ypr(i, k) = s.ypr(0, k);
             }
     },
     kLatitude, kLongitude, expect(kAny, kAny)},
    {"CollinearReadings", 40,
     [](Sets& s) {
         for (std::size_t i = 0; i < s.readings; ++i)
             for (int k = 0; k < 3; ++k) s.mag(i, k) = static_cast<double>(i) * (k + 1.0);
     },
     kLatitude, kLongitude, expect(kAny, kAny)},
    // A swing back and forth instead of a turn: the horizontal parts lie on
    // one line through the origin, the vertical parts vary.
    {"CollinearHorizontalParts", 40,
     [](Sets& s) {
         for (std::size_t i = 0; i < s.readings; ++i) s.mag(i, 1) = -0.5 * s.mag(i, 0);
     },
     kLatitude, kLongitude, expect(kAny, kAny)},
    {"ExactlyLevel", 40,
     [](Sets& s) {
         for (std::size_t i = 0; i < s.readings; ++i) s.ypr(i, 1) = s.ypr(i, 2) = 0.0;
     },
     kLatitude, kLongitude, expect(kAny, kAny)},
    {"AllZeroReadings", 40,
     [](Sets& s) {
         for (double& v : s.magnetic) v = 0.0;
     },
     kLatitude, kLongitude, expect(kAny, kNaNOut)},
};

std::string bulkName(const ::testing::TestParamInfo<std::tuple<BulkRow, std::size_t>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           bulkEntryPoints()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkBadInput,
                         ::testing::Combine(::testing::ValuesIn(kBulkRows),
                                            ::testing::Range<std::size_t>(0, bulkEntryPoints().size())),
                         bulkName);


class BulkEntryPointProperty : public ::testing::TestWithParam<std::size_t> {};

// Rows of the attitude set beyond N are never read: NaN there changes no bit.
TEST_P(BulkEntryPointProperty, AttitudeRowsBeyondTheReadingsAreNotRead) {
    const BulkEntryPoint& entry = bulkEntryPoints()[GetParam()];
    Sets tall = generatedSets(30, entry.planar, 7);
    Sets exact = generatedSets(30, entry.planar, 0);
    const auto call = [&](const emxArray_real_T* m, const emxArray_real_T* a, GuardedResult& r) {
        entry.call(m, a, kLatitude, kLongitude, r);
    };
    const GuardedResult fromTall = runChecked(call, tall);
    const GuardedResult fromExact = runChecked(call, exact);
    EXPECT_TRUE(fromTall.sameBitsAs(fromExact));
    EXPECT_TRUE(hasOutcome(fromTall.matrix.data(), 9, Outcome::kAllFinite));
}

// Attitude enters only through the gravity direction, which no finite yaw
// changes: changing every yaw changes no bit of the result.
TEST_P(BulkEntryPointProperty, YawOnlyChangesLeaveTheResultBitIdentical) {
    const BulkEntryPoint& entry = bulkEntryPoints()[GetParam()];
    Sets original = generatedSets(30, entry.planar, 0);
    Sets turned = original;
    for (std::size_t i = 0; i < turned.readings; ++i) {
        turned.ypr(i, 0) = -3.0 * turned.ypr(i, 0) + 1e5;
    }
    const auto call = [&](const emxArray_real_T* m, const emxArray_real_T* a, GuardedResult& r) {
        entry.call(m, a, kLatitude, kLongitude, r);
    };
    EXPECT_TRUE(runChecked(call, original).sameBitsAs(runChecked(call, turned)));
}

std::string entryName(const ::testing::TestParamInfo<std::size_t>& info) {
    return bulkEntryPoints()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, BulkEntryPointProperty,
                         ::testing::Range<std::size_t>(0, bulkEntryPoints().size()), entryName);

// With no readings no iteration runs and the 3D outputs are the start
// state: the given one, the identity with a zero mid-range (method 2), the
// scaled identity of the reference field (method 1), or all zeros. The 2D
// calibration has nothing to fit: NaN everywhere.
TEST(BulkBadInput, EmptySetsGiveTheStartStateIn3dAndNaNIn2d) {
    static constexpr int kColumnMajorSource[9] = {0, 5, 7, 3, 1, 8, 4, 6, 2};
    GuardedResult results[5];
    for (std::size_t e = 0; e < 5; ++e) {
        Sets empty = generatedSets(0, false, 2);
        results[e] = runChecked(
            [&](const emxArray_real_T* m, const emxArray_real_T* a, GuardedResult& r) {
                bulkEntryPoints()[e].call(m, a, kLatitude, kLongitude, r);
            },
            empty);
    }
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fuzz::bitsOf(results[0].matrix[i]), fuzz::bitsOf(kStart[kColumnMajorSource[i]]));
        const bool diagonal = i % 4 == 0;
        EXPECT_EQ(results[2].matrix[i], diagonal ? 1.0 : 0.0);
        EXPECT_EQ(results[3].matrix[i], 0.0);
        if (diagonal) {
            EXPECT_EQ(fuzz::bitsOf(results[1].matrix[i]), fuzz::bitsOf(results[1].matrix[0]));
            EXPECT_GT(results[1].matrix[i], 0.0);
            EXPECT_TRUE(std::isfinite(results[1].matrix[i]));
        } else {
            EXPECT_EQ(results[1].matrix[i], 0.0);
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fuzz::bitsOf(results[0].vector[i]), fuzz::bitsOf(kStart[9 + i]));
        for (std::size_t e = 1; e < 4; ++e) EXPECT_EQ(results[e].vector[i], 0.0);
    }
    EXPECT_TRUE(hasOutcome(results[4].matrix.data(), 9, Outcome::kAllNaN));
    EXPECT_TRUE(hasOutcome(results[4].vector.data(), 3, Outcome::kAllNaN));
}

}  // namespace
}  // namespace thulcara::bad_input
