// Shared pieces of the bad-input tables: awkward values, the outcome classes
// a row can assert, and generated measurement sets. Guarded output arrays
// and wrappers come from the fuzz harnesses' support header, so that both
// check writes beyond the outputs the same way.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace thulcara::bad_input {

using fuzz::GuardedArray;
using fuzz::GuardedResult;
using fuzz::MeasurementSets;
using fuzz::Wrapper;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kDenormal = std::numeric_limits<double>::denorm_min();
inline constexpr double kHuge = 1e300;

/// What a row asserts about every element of an output.
enum class Outcome {
    kAllFinite,       // every element finite
    kAllNaN,          // every element NaN
    kAllNonFinite,    // every element NaN or infinite
    kAllZero,         // every element +0.0 or -0.0
    kUnspecified,  // only: written, guards intact, repeatable bit for bit
};

inline const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kAllFinite: return "finite";
        case Outcome::kAllNaN: return "NaN";
        case Outcome::kAllNonFinite: return "non-finite";
        case Outcome::kAllZero: return "zero";
        case Outcome::kUnspecified: return "unspecified";
    }
    return "?";
}

inline ::testing::AssertionResult hasOutcome(const double* values, std::size_t count,
                                             Outcome outcome) {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        const bool ok = outcome == Outcome::kAllFinite      ? std::isfinite(v)
                        : outcome == Outcome::kAllNaN       ? std::isnan(v)
                        : outcome == Outcome::kAllNonFinite ? !std::isfinite(v)
                        : outcome == Outcome::kAllZero      ? v == 0.0
                                                         : true;
        if (!ok) {
            return ::testing::AssertionFailure()
                   << "element " << i << " = " << v << ", expected " << outcomeName(outcome);
        }
    }
    return ::testing::AssertionSuccess();
}

/// Column-major N×3 magnetic set and R×3 attitude set (radians).
struct Sets {
    std::size_t readings = 0;
    std::size_t attitudeRows = 0;
    std::vector<double> magnetic;
    std::vector<double> attitude;

    double& mag(std::size_t i, int k) { return magnetic[i + readings * k]; }
    double& ypr(std::size_t i, int k) { return attitude[i + attitudeRows * k]; }
};

/// Field in the local-level frame (µT-like magnitudes, north and down).
inline constexpr double kFieldNorth = 19.0;
inline constexpr double kFieldDown = 45.0;

/// Readings raw = A·C·f + h of a sensor at the given attitudes, with a fixed
/// mild distortion A and offset h. `planar` turns the sensor once about the
/// vertical at a small constant tilt (the 2D use); otherwise attitudes vary
/// over pitch and roll as well (the 3D use).
inline Sets generatedSets(std::size_t readings, bool planar, std::size_t extraAttitudeRows = 0) {
    static constexpr double kDistortion[9] = {1.05, 0.02, -0.01, 0.03, 0.97, 0.015,
                                              -0.02, 0.01, 1.02};  // column-major
    static constexpr double kOffset[3] = {12.0, -7.5, 3.25};
    Sets sets;
    sets.readings = readings;
    sets.attitudeRows = readings + extraAttitudeRows;
    sets.magnetic.assign(3 * readings, 0.0);
    sets.attitude.assign(3 * sets.attitudeRows, kNaN);  // extra rows: never read
    for (std::size_t i = 0; i < readings; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(readings);
        const double yaw = 6.283185307179586 * t;
        // The planar set wobbles by about a degree, as a hand-held turn does.
        const double pitch = planar ? 0.05 + 0.02 * std::sin(3.0 * 6.283185307179586 * t)
                                    : 0.9 * std::sin(5.0 * 6.283185307179586 * t);
        const double roll = planar ? -0.03 + 0.02 * std::cos(2.0 * 6.283185307179586 * t)
                                   : 1.2 * std::cos(3.0 * 6.283185307179586 * t);
        sets.ypr(i, 0) = yaw;
        sets.ypr(i, 1) = pitch;
        sets.ypr(i, 2) = roll;
        const auto body = fuzz::rotateToBody(yaw, pitch, roll, {kFieldNorth, 0.0, kFieldDown});
        for (int k = 0; k < 3; ++k) {
            sets.mag(i, k) = kDistortion[k] * body[0] + kDistortion[k + 3] * body[1] +
                             kDistortion[k + 6] * body[2] + kOffset[k];
        }
    }
    return sets;
}

/// Runs `calibrate(magneticRecord, attitudeRecord, result)` and checks what
/// holds for every input: all 12 outputs written, guards intact, the sets
/// and their records untouched, and a second call gives the same bits.
template <class Calibrate>
GuardedResult runChecked(Calibrate&& calibrate, Sets& sets) {
    const Sets before = sets;
    GuardedResult first;
    GuardedResult second;
    for (GuardedResult* result : {&first, &second}) {
        Wrapper magnetic(sets.magnetic.data(), sets.readings, 3);
        Wrapper attitude(sets.attitude.data(), sets.attitudeRows, 3);
        calibrate(magnetic.get(), attitude.get(), *result);
        EXPECT_TRUE(result->matrix.guardsIntact()) << "written beyond hsiMatrix";
        EXPECT_TRUE(result->vector.guardsIntact()) << "written beyond hsiVector";
        EXPECT_TRUE(result->matrix.allWritten()) << "hsiMatrix not completely written";
        EXPECT_TRUE(result->vector.allWritten()) << "hsiVector not completely written";
        EXPECT_EQ(magnetic.get()->elements, sets.magnetic.data());
        EXPECT_EQ(magnetic.get()->extents[0], static_cast<std::int32_t>(sets.readings));
        EXPECT_EQ(attitude.get()->extents[0], static_cast<std::int32_t>(sets.attitudeRows));
        EXPECT_EQ(attitude.get()->ownsElements, 0);
    }
    EXPECT_TRUE(fuzz::sameBits(before.magnetic.data(), sets.magnetic.data(), sets.magnetic.size()))
        << "magnetic measurements modified";
    EXPECT_TRUE(fuzz::sameBits(before.attitude.data(), sets.attitude.data(), sets.attitude.size()))
        << "attitude measurements modified";
    EXPECT_TRUE(first.sameBitsAs(second)) << "a repeated call gave different bits";
    return first;
}

/// Rows print as their name in test listings and failures.
template <class Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

/// gtest parameter names: the row's name.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

}  // namespace thulcara::bad_input
