#include "calibration2d/initial_estimate2d.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <ostream>

#include "linalg/ellipse_fit.h"
#include "runtime/dynamic_array.h"
#include "turn_collection.h"

namespace thulcara {
namespace {

using namespace thulcara::testing;

constexpr double kEps = 2.220446049250313e-16;

TEST(ColumnMean3, AveragesEachColumnAndGivesNaNForNoRows) {
    std::vector<double> data = {1.0, 2.0, 4.0, -3.0, 0.5, 1.0, 1e300, 1e300, -1e300};
    Wrapper set(data, 3, 3);
    double mean[3];
    columnMean3(set.get(), mean);
    EXPECT_EQ(mean[0], 7.0 / 3.0);
    EXPECT_EQ(mean[1], -1.5 / 3.0);
    EXPECT_EQ(mean[2], 1e300 / 3.0);

    std::vector<double> none;
    Wrapper empty(none, 0, 3);
    columnMean3(empty.get(), mean);
    for (double m : mean) EXPECT_TRUE(std::isnan(m));
}

struct SpacingCase {
    const char* name;
    double a;
    double b;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const SpacingCase& c, std::ostream* os) { *os << c.name; }

class LinearSpacing : public ::testing::TestWithParam<SpacingCase> {};

// Endpoints exact; interior evenly spaced to a few ulps of the larger
// endpoint; finite and monotone also where b − a overflows.
TEST_P(LinearSpacing, HitsBothEndsAndSpacesEvenlyWithoutOverflow) {
    const SpacingCase& c = GetParam();
    std::vector<double> v(kConicSampleCount);
    linearSpacing(c.a, c.b, v.data());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.front()), std::bit_cast<std::uint64_t>(c.a));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.back()), std::bit_cast<std::uint64_t>(c.b));
    const double magnitude = std::max(std::fabs(c.a), std::fabs(c.b));
    for (int k = 1; k < kConicSampleCount; ++k) {
        ASSERT_TRUE(std::isfinite(v[k]));
        ASSERT_TRUE(c.b >= c.a ? v[k] >= v[k - 1] : v[k] <= v[k - 1]) << k;
        const double t = static_cast<double>(k) / 999.0;
        const double exact = c.a * (1.0 - t) + c.b * t;
        EXPECT_NEAR(v[k], exact, 8.0 * kEps * magnitude) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearSpacing,
    ::testing::Values(SpacingCase{"Increasing", -0.1, 42.1}, SpacingCase{"Decreasing", 3.0, -7.5},
                      SpacingCase{"OppositeSignsBeyondHalfTheRange", -1.7e308, 1.7e308},
                      SpacingCase{"LargeUpperEnd", 1.0e307, 1.6e308},
                      SpacingCase{"LargeNegativeStart", -1.7e308, 1.0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LinearSpacing, InteriorIsStartPlusMultipleOfTheStep) {
    std::vector<double> v(kConicSampleCount);
    const double a = -0.3;
    const double b = 17.9;
    linearSpacing(a, b, v.data());
    const double step = (b - a) / 999.0;
    for (int k = 1; k < kConicSampleCount - 1; ++k) {
        ASSERT_EQ(v[k], a + static_cast<double>(k) * step) << k;
    }
}

struct Estimate {
    bool ok;
    double state[13];
};

Estimate estimateFor(TurnCollection& turn, const ReferenceField& field) {
    Wrapper magnetic(turn.magnetic, turn.count, 3);
    Vec3 mean = {0.0, 0.0, 0.0};
    for (const Vec3& g : turn.up) {
        for (int k = 0; k < 3; ++k) mean[k] += g[k];
    }
    for (double& m : mean) m /= turn.count;
    Estimate e{};
    e.ok = estimateInitialState2d(magnetic.get(), static_cast<double>(turn.count), field.horizontal,
                                  field.vertical, field.total, mean.data(), e.state);
    return e;
}

// A level full turn of a uniformly scaled field: the horizontal parts lie on
// an exact circle, so the estimate is exact up to rounding and the 1000-point
// sampling (which meets the circle's ends only to within one abscissa step).
TEST(EstimateInitialState2d, LevelUniformTurnGivesScaleAndHardIron) {
    constexpr double k0 = 120.0;
    TurnPlan plan;
    plan.distortion = scaledIdentity(k0);
    plan.hardIron = {14.0, -9.0, 31.0};
    TurnCollection turn = makeTurn(plan);
    const ReferenceField field = referenceAt(kLatitude, kLongitude);
    const Estimate e = estimateFor(turn, field);
    ASSERT_TRUE(e.ok);

    // Sampling error: the radius of the sampled half circle is exact at every
    // point, so only rounding (relative 1e-12 covers a few thousand operations)
    // remains.
    const double tolerance = 1e-12;
    EXPECT_NEAR(e.state[0], 1.0 / k0, tolerance / k0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(e.state[9 + k], plan.hardIron[k], tolerance * k0) << k;
    }
    // Soft iron t·I exactly, element 12 the cosine of the field to the up axis.
    EXPECT_EQ(e.state[1], e.state[0]);
    EXPECT_EQ(e.state[2], e.state[0]);
    for (int k = 3; k < 9; ++k) EXPECT_EQ(std::bit_cast<std::uint64_t>(e.state[k]), 0u) << k;
    const double pair[2] = {field.horizontal, field.vertical};
    EXPECT_EQ(e.state[12], -(field.vertical / std::hypot(pair[0], pair[1])));
}

// A constant-tilt turn through a general distortion D: the raw readings lie on
// a planar ellipse centred on h + D·(Bv·down), and the estimate's horizontal
// part is that centre's, exact for noise-free data up to rounding.
TEST(EstimateInitialState2d, TiltedEstimateIsCentredOnTheRing) {
    TurnPlan plan;
    plan.pitch = 7.0 * kDegree;
    plan.roll = -4.0 * kDegree;
    plan.distortion = {110.0, 6.0, -3.0, 6.0, 92.0, 4.0, -3.0, 4.0, 101.0};
    plan.hardIron = {-20.0, 35.0, 12.0};
    TurnCollection turn = makeTurn(plan);
    const ReferenceField field = referenceAt(kLatitude, kLongitude);
    const Estimate e = estimateFor(turn, field);
    ASSERT_TRUE(e.ok);
    const Vec3 up = turn.up[0];
    const Vec3 down = {-up[0], -up[1], -up[2]};
    const Vec3 verticalImage = multiply(plan.distortion, down);
    Vec3 offset{};
    for (int k = 0; k < 3; ++k) {
        offset[k] = e.state[9 + k] - (plan.hardIron[k] + field.vertical * verticalImage[k]);
    }
    // Horizontal part of the error: rounding of a well-conditioned fit on data
    // of magnitude ~50 (1e-8 leaves a margin of four orders over what is seen).
    const double along = dot(offset, up);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(offset[k] - along * up[k], 0.0, 1e-8) << k;
    }
    EXPECT_GT(e.state[0], 0.0);
}

// Cases with nothing to estimate from: the estimate reports failure and
// leaves the state alone.
struct DegenerateCase {
    const char* name;
    std::vector<double> magnetic;  // n × 3 column-major
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class DegenerateEstimate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(DegenerateEstimate, ReportsFailureWithoutWritingTheState) {
    DegenerateCase c = GetParam();
    const std::int32_t n = static_cast<std::int32_t>(c.magnetic.size() / 3);
    Wrapper magnetic(c.magnetic, n, 3);
    const ReferenceField field = referenceAt(kLatitude, kLongitude);
    const double up[3] = {0.0, 0.0, -1.0};
    double state[13];
    for (double& s : state) s = 1234.5;
    EXPECT_FALSE(estimateInitialState2d(magnetic.get(), static_cast<double>(n), field.horizontal,
                                        field.vertical, field.total, up, state));
    for (double s : state) EXPECT_EQ(s, 1234.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DegenerateEstimate,
    ::testing::Values(
        DegenerateCase{"NoReadings", {}},
        // Every reading along the down direction (0, 0, 1).
        DegenerateCase{"NoHorizontalPart", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 40.0, -3.0, 12.0}},
        // Horizontal parts on one line through the origin: the fit has no ellipse.
        DegenerateCase{"CollinearHorizontalParts", {1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 5.0, 5.0, 5.0}},
        // Narrower than one step between sampled abscissae: the 0.1 margin
        // makes the step (2e-5 + 0.2)/999, ten times the ring's width.
        DegenerateCase{"RingNarrowerThanTheSamplingStep", ringReadings(24, 1.0e-5, 3.0e-5)}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The ring above is fitted fine; what fails is the sampling.
TEST(EstimateInitialState2d, NarrowRingIsAnEllipseForTheFit) {
    std::vector<double> m = ringReadings(24, 1.0e-5, 3.0e-5);
    RealArrayOwner x(1);
    RealArrayOwner y(1);
    RealArrayOwner coefficients(2);
    ASSERT_TRUE(resizeVector(x.get(), 24) && resizeVector(y.get(), 24));
    for (int i = 0; i < 24; ++i) {
        x->elements[i] = m[i];
        y->elements[i] = m[i + 24];
    }
    fitEllipse(x.get(), y.get(), coefficients.get());
    EXPECT_GE(coefficients->extents[1], 1);
}

}  // namespace
}  // namespace thulcara
