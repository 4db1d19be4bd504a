// The opt-in fused multiply-add evaluation of the bulk fit: its normal
// equations and its fitted states agree with the exact path to rounding, on
// every lane width the processor has, on generated sets and recorded logs.
#include "bulk3d/normal_equations_fma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bulk3d/bulk_calibration3d.h"
#include "bulk3d/normal_equations.h"
#include "models/attitude.h"
#include "runtime/dynamic_array.h"
#include "tests/bulk3d/synthetic_measurements.h"

namespace thulcara {
namespace {

constexpr int kN = 13;

// The lane widths to test here: those the processor has, and 0 (the exact
// fallback a processor without fused multiply-add takes).
std::vector<int> availableLanes() {
    std::vector<int> lanes{0};
    const int widest = fusedMultiplyAddLanes();
    if (widest >= 4) lanes.push_back(4);
    if (widest >= 8) lanes.push_back(8);
    return lanes;
}

double largestMagnitude(const double* values, int count) {
    double largest = 0.0;
    for (int k = 0; k < count; ++k) largest = std::max(largest, std::fabs(values[k]));
    return largest;
}

// Counts around the lane widths and the 128-reading blocks, and a NaN or
// infinite reading (which spoils the same entries on both paths, column 12
// included, whose magnitude rows only add their NaNs). Tolerance: 1e-13 of
// the largest entry of the matrix (right side); the partial sums differ from
// the exact sums by a few ulp of the sum of the terms' magnitudes.
TEST(NormalEquationsFma, AgreesWithTheExactAccumulationToRounding) {
    struct Case {
        const char* name;
        std::int32_t count;
        double spoiled;             // the value of reading 140's x component, 0 to keep it
        double reference = 0.5;     // reference intensity b (gauss)
    };
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {{"0 readings", 0, 0.0},        {"1 reading", 1, 0.0},
                          {"3 readings", 3, 0.0},        {"7 readings", 7, 0.0},
                          {"8 readings", 8, 0.0},        {"9 readings", 9, 0.0},
                          // around the ends of the kernels' blocks of 96 readings
                          {"95 readings", 95, 0.0},      {"96 readings", 96, 0.0},
                          {"97 readings", 97, 0.0},      {"193 readings", 193, 0.0},
                          {"127 readings", 127, 0.0},    {"128 readings", 128, 0.0},
                          {"129 readings", 129, 0.0},    {"1001 readings", 1001, 0.0},
                          {"NaN reading", 300, kNaN},    {"infinite reading", 300, kInfinity},
                          // b² overflows: only the magnitude rows' residuals are
                          // infinite, so their 0 in column 12 makes the right
                          // side's last entry NaN on both paths.
                          {"infinite b squared", 300, 0.0, 1e200}};
    const double state[kN] = {1.1, 0.9, 1.05, 0.03, -0.02, 0.04, 0.06, -0.01, 0.07,
                              0.2, -0.1, 0.05, -0.8};
    constexpr double kTolerance = 1e-13;
    for (const Case& c : cases) {
        testing::MeasurementSet set;
        testing::generateMeasurements(set, c.count, testing::typicalDistortion(), 52.5, 13.3,
                                      0.01, 11);
        if (c.spoiled != 0.0) set.magnetic[140] = c.spoiled;
        RealArrayOwner gravity(2);
        ASSERT_TRUE(gravity && buildGravityDirections(set.yprRecord, c.count, gravity.get()));
        double exact[kN * kN];
        double exactSide[kN];
        const double exactCost = accumulateNormalEquations(state, set.magneticRecord, gravity.get(),
                                                           c.reference, exact, exactSide);
        for (int lanes : availableLanes()) {
            double fused[kN * kN];
            double fusedSide[kN];
            const double fusedCost = accumulateNormalEquationsFmaWith(
                lanes, state, set.magneticRecord, gravity.get(), c.reference, fused, fusedSide);
            const double matrixScale = largestMagnitude(exact, kN * kN);
            const double sideScale = largestMagnitude(exactSide, kN);
            const auto agree = [&](double a, double b, double scale) {
                if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
                return a == b || std::fabs(a - b) <= kTolerance * scale;
            };
            EXPECT_TRUE(agree(exactCost, fusedCost, std::fabs(exactCost)))
                << c.name << ", " << lanes << " lanes: cost " << fusedCost << " vs " << exactCost;
            for (int k = 0; k < kN * kN; ++k) {
                EXPECT_TRUE(agree(exact[k], fused[k], matrixScale))
                    << c.name << ", " << lanes << " lanes, matrix element " << k << ": "
                    << fused[k] << " vs " << exact[k];
            }
            for (int k = 0; k < kN; ++k) {
                EXPECT_TRUE(agree(exactSide[k], fusedSide[k], sideScale))
                    << c.name << ", " << lanes << " lanes, right side " << k << ": "
                    << fusedSide[k] << " vs " << exactSide[k];
            }
        }
    }
}

// Largest difference of two fitted states relative to the largest magnitude
// of their group: S elements to the largest |S|, h to the largest |h|, the
// vertical component to itself.
double stateDifference(const double* a, const double* b) {
    const auto group = [&](int first, int count) {
        const double scale = largestMagnitude(b + first, count);
        double largest = 0.0;
        for (int k = first; k < first + count; ++k)
            largest = std::max(largest, std::fabs(a[k] - b[k]) / scale);
        return largest;
    };
    return std::max({group(0, 9), group(9, 3), group(12, 1)});
}

void expectFitsAgree(const testing::MeasurementSet& set, double latitude, double longitude,
                     const std::string& name) {
    double x0[kN];
    buildInitialState3d(set.magneticRecord, latitude, longitude, 2, x0);
    const Bulk3dFit exact = fitBulk3d(x0, set.magneticRecord, set.yprRecord, latitude, longitude,
                                      NormalEquationsEvaluation::kFused);
    const Bulk3dFit fused = fitBulk3d(x0, set.magneticRecord, set.yprRecord, latitude, longitude,
                                      NormalEquationsEvaluation::kFusedMultiplyAdd);
    ASSERT_TRUE(exact.completed && fused.completed) << name;
    EXPECT_EQ(fused.iterations, exact.iterations) << name;
    EXPECT_LE(stateDifference(fused.state, exact.state), 1e-12) << name;
}

// The fitted state within 1e-12 relative of the exact path's: generated sets
// in µT (a unit far from the reference, so the fit iterates) and the two
// recorded logs.
TEST(NormalEquationsFma, FitAgreesWithTheExactPath) {
    for (std::int32_t count : {200, 5000}) {
        testing::MeasurementSet set;
        testing::Distortion microtesla = testing::typicalDistortion();
        for (double& s : microtesla.softIron) s *= 0.01;
        for (double& h : microtesla.hardIron) h *= 100.0;
        testing::generateMeasurements(set, count, microtesla, 52.5, 13.3, 0.005, 3);
        expectFitsAgree(set, 52.5, 13.3, "generated, " + std::to_string(count) + " readings");
    }
    for (const char* log : {"broad-02-slow-rotation.csv", "broad-05-slow-rotation-breaks.csv"}) {
        testing::MeasurementSet set;
        ASSERT_TRUE(testing::loadRecordedLog(
            set, std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + log));
        expectFitsAgree(set, 52.51, 13.33, log);
    }
}

}  // namespace
}  // namespace thulcara
