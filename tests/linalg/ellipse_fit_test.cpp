#include "linalg/ellipse_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <ostream>

#include "linalg/ellipse_fit_support.h"
#include "models/attitude.h"
#include "runtime/dynamic_array.h"

namespace thulcara {
namespace {

constexpr double kUlp = 2.220446049250313e-16;
constexpr double kPi = 3.14159265358979323846;

// One-dimensional wrapper over a vector of coordinates.
struct Coordinates {
    std::vector<double> values;
    emxArray_real_T* record = nullptr;
    explicit Coordinates(std::vector<double> v) : values(std::move(v)) {
        record = emxCreateWrapper_real_T(values.data(), 1, static_cast<std::int32_t>(values.size()));
        // Present it as a one-dimensional record of N elements.
        record->dimensionCount = 1;
        record->extents[0] = static_cast<std::int32_t>(values.size());
    }
    ~Coordinates() { emxDestroyArray_real_T(record); }
    Coordinates(const Coordinates&) = delete;
    Coordinates& operator=(const Coordinates&) = delete;
};

struct Fit {
    int rows = -1;
    int columns = -1;
    std::vector<std::array<double, 6>> candidates;
};

Fit fit(const std::vector<double>& x, const std::vector<double>& y) {
    Coordinates cx(x);
    Coordinates cy(y);
    RealArrayOwner out(2);
    fitEllipse(cx.record, cy.record, out.get());
    Fit result;
    result.rows = out->extents[0];
    result.columns = out->extents[1];
    for (int j = 0; j < result.columns; ++j) {
        std::array<double, 6> c{};
        for (int i = 0; i < 6; ++i) {
            c[i] = out->elements[i + 6 * j];
        }
        result.candidates.push_back(c);
    }
    return result;
}

// Centre and semi-axes (larger first) of the ellipse A x² + B xy + C y² +
// D x + E y + F = 0.
struct Geometry {
    double cx;
    double cy;
    double major;
    double minor;
};

Geometry geometryOf(const std::array<double, 6>& k) {
    const double a = k[0];
    const double b = k[1];
    const double c = k[2];
    const double d = k[3];
    const double e = k[4];
    const double f = k[5];
    const double det = 4.0 * a * c - b * b;
    const double cx = (b * e - 2.0 * c * d) / det;
    const double cy = (b * d - 2.0 * a * e) / det;
    const double atCentre = f + 0.5 * (d * cx + e * cy);
    const double mean = 0.5 * (a + c);
    const double radius = std::hypot(0.5 * (a - c), 0.5 * b);
    const double l1 = mean + radius;
    const double l2 = mean - radius;
    const double s1 = std::sqrt(-atCentre / l1);
    const double s2 = std::sqrt(-atCentre / l2);
    return Geometry{cx, cy, std::max(s1, s2), std::min(s1, s2)};
}

struct Points {
    std::vector<double> x;
    std::vector<double> y;
};

Points sampleEllipse(double cx, double cy, double a, double b, double angle, int count, double arc = 2.0 * kPi,
                     double jitter = 0.0) {
    Points p;
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> offset(-0.5, 0.5);
    for (int k = 0; k < count; ++k) {
        // jitter moves each parameter value by up to that fraction of the spacing.
        const double t = arc * (k + jitter * offset(rng)) / count;
        const double u = a * std::cos(t);
        const double v = b * std::sin(t);
        p.x.push_back(cx + std::cos(angle) * u - std::sin(angle) * v);
        p.y.push_back(cy + std::sin(angle) * u + std::cos(angle) * v);
    }
    return p;
}

TEST(EllipseFitCases, CircleAboutOneMinusOne) {
    const Points p = sampleEllipse(1.0, -1.0, 2.0, 2.0, 0.0, 12);
    const Fit f = fit(p.x, p.y);
    ASSERT_EQ(f.rows, 6);
    ASSERT_EQ(f.columns, 1);
    const std::array<double, 6>& k = f.candidates[0];
    // (A, B, C) has unit length and the column is proportional to
    // (1, 0, 1, −2, 2, −2): the circle (x − 1)² + (y + 1)² = 4.
    EXPECT_NEAR(std::hypot(std::hypot(k[0], k[1]), k[2]), 1.0, 8 * kUlp);
    const double tolerance = 1e-12;  // conditioning of the 12-point fit
    EXPECT_NEAR(k[2] / k[0], 1.0, tolerance);
    EXPECT_NEAR(k[1] / k[0], 0.0, tolerance);
    EXPECT_NEAR(k[3] / k[0], -2.0, tolerance);
    EXPECT_NEAR(k[4] / k[0], 2.0, tolerance);
    EXPECT_NEAR(k[5] / k[0], -2.0, tolerance);
}

TEST(EllipseFitCases, TenPointsOnAnAxisAlignedEllipse) {
    const Points p = sampleEllipse(0.0, 0.0, 3.0, 2.0, 0.0, 10);
    const Fit f = fit(p.x, p.y);
    ASSERT_EQ(f.columns, 1);
    const std::array<double, 6>& k = f.candidates[0];
    const double tolerance = 1e-12;
    EXPECT_NEAR(k[0] / k[2], 4.0 / 9.0, tolerance);
    EXPECT_NEAR(k[5] / k[2], -4.0, tolerance);
    EXPECT_NEAR(k[1] / k[2], 0.0, tolerance);
    EXPECT_NEAR(k[3] / k[2], 0.0, tolerance);
    EXPECT_NEAR(k[4] / k[2], 0.0, tolerance);
}

TEST(EllipseFitCases, EmptyInputGivesSixByZero) {
    const Fit f = fit({}, {});
    EXPECT_EQ(f.rows, 6);
    EXPECT_EQ(f.columns, 0);
}

TEST(EllipseFitCases, CollinearPointsWithAnExactZeroPivotGiveSixByZero) {
    const Fit f = fit({1.0, 2.0, 3.0}, {1.0, 2.0, 3.0});
    EXPECT_EQ(f.rows, 6);
    EXPECT_EQ(f.columns, 0);
}

TEST(EllipseFitCases, ShorterSecondCoordinateIsNotReadPastItsEnd) {
    // Twelve x values but only ten y values: only the ten complete points count.
    Points p = sampleEllipse(0.0, 0.0, 3.0, 2.0, 0.0, 10);
    std::vector<double> x = p.x;
    x.push_back(100.0);
    x.push_back(-100.0);
    const Fit f = fit(x, p.y);
    ASSERT_EQ(f.columns, 1);
    EXPECT_NEAR(f.candidates[0][0] / f.candidates[0][2], 4.0 / 9.0, 1e-12);
}

TEST(EllipseFitCases, OutputStorageIsReusedAndResized) {
    const Points p = sampleEllipse(0.5, 0.25, 3.0, 1.0, 0.3, 20);
    Coordinates cx(p.x);
    Coordinates cy(p.y);
    RealArrayOwner out(2);
    fitEllipse(cx.record, cy.record, out.get());
    ASSERT_EQ(out->extents[1], 1);
    const std::int32_t capacity = out->capacity;
    Coordinates empty(std::vector<double>{});
    fitEllipse(empty.record, empty.record, out.get());
    EXPECT_EQ(out->extents[0], 6);
    EXPECT_EQ(out->extents[1], 0);
    EXPECT_EQ(out->capacity, capacity);  // never shrunk
}

TEST(EllipseFitCases, DesignMatricesBeyondTheArrayLimitGiveSixByZero) {
    // Records that claim 400 million points (1.2e9 design-matrix elements,
    // beyond the 2^30 limit) over a small buffer: the fit must give up
    // before it reads a coordinate.
    std::vector<double> buffer(4, 1.0);
    emxArray_real_T* x = emxCreateWrapper_real_T(buffer.data(), 1, 4);
    emxArray_real_T* y = emxCreateWrapper_real_T(buffer.data(), 1, 4);
    x->extents[1] = 400000000;
    y->extents[1] = 400000000;
    RealArrayOwner out(2);
    fitEllipse(x, y, out.get());
    EXPECT_EQ(out->extents[0], 6);
    EXPECT_EQ(out->extents[1], 0);
    emxDestroyArray_real_T(x);
    emxDestroyArray_real_T(y);
}

struct KnownEllipse {
    const char* name;
    double cx;
    double cy;
    double a;
    double b;
    double angle;
    double arc;
    double noise;      // standard deviation added to each coordinate
    double tolerance;  // on centre and axes, absolute
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const KnownEllipse& c, std::ostream* os) { *os << c.name; }

class EllipseFitRecovery : public ::testing::TestWithParam<KnownEllipse> {};

TEST_P(EllipseFitRecovery, ReproducesCentreAndAxes) {
    const KnownEllipse& e = GetParam();
    Points p = sampleEllipse(e.cx, e.cy, e.a, e.b, e.angle, 200, e.arc, 0.8);
    std::mt19937_64 rng(1234);
    std::normal_distribution<double> noise(0.0, e.noise > 0.0 ? e.noise : 1.0);
    if (e.noise > 0.0) {
        for (std::size_t k = 0; k < p.x.size(); ++k) {
            p.x[k] += noise(rng);
            p.y[k] += noise(rng);
        }
    }
    const Fit f = fit(p.x, p.y);
    ASSERT_EQ(f.columns, 1);
    const Geometry g = geometryOf(f.candidates[0]);
    EXPECT_NEAR(g.cx, e.cx, e.tolerance);
    EXPECT_NEAR(g.cy, e.cy, e.tolerance);
    EXPECT_NEAR(g.major, std::max(e.a, e.b), e.tolerance);
    EXPECT_NEAR(g.minor, std::min(e.a, e.b), e.tolerance);
    // (A, B, C) is the real part of a unit complex vector.
    const std::array<double, 6>& k = f.candidates[0];
    EXPECT_LE(std::hypot(std::hypot(k[0], k[1]), k[2]), 1.0 + 8 * kUlp);
}

// Evenly spaced points on a whole ellipse give a reduced scatter matrix with
// a double eigenvalue; the complex solver may return any unit-phase basis of
// that eigenspace, so a second column can pass the ellipse test. The fitted
// ellipse is still among the candidates, in the solver's order.
TEST(EllipseFitCases, DoubleEigenvalueMayAddACandidate) {
    const Points p = sampleEllipse(3.0, -2.0, 5.0, 2.0, 0.6, 200);
    const Fit f = fit(p.x, p.y);
    ASSERT_GE(f.columns, 1);
    ASSERT_LE(f.columns, 3);
    int matches = 0;
    for (const auto& k : f.candidates) {
        const Geometry g = geometryOf(k);
        if (std::fabs(g.cx - 3.0) < 1e-9 && std::fabs(g.cy + 2.0) < 1e-9 && std::fabs(g.major - 5.0) < 1e-9 &&
            std::fabs(g.minor - 2.0) < 1e-9) {
            ++matches;
        }
    }
    EXPECT_EQ(matches, 1);
}

// Exact points are reproduced to rounding amplified by the conditioning of
// the scatter matrices (about 1e-9 here); noisy points to a few times the
// noise divided by the square root of the point count.
INSTANTIATE_TEST_SUITE_P(
    Cases, EllipseFitRecovery,
    ::testing::Values(KnownEllipse{"rotated_exact", 3.0, -2.0, 5.0, 2.0, 0.6, 2.0 * kPi, 0.0, 1e-9},
                      KnownEllipse{"magnetometer_scale_exact", 18.0, -7.5, 22.0, 19.0, -1.1, 2.0 * kPi, 0.0, 1e-8},
                      KnownEllipse{"half_arc_exact", -1.0, 4.0, 3.0, 1.5, 0.2, kPi, 0.0, 1e-8},
                      KnownEllipse{"rotated_noisy", 3.0, -2.0, 5.0, 2.0, 0.6, 2.0 * kPi, 0.01, 0.01},
                      KnownEllipse{"magnetometer_scale_noisy", 18.0, -7.5, 22.0, 19.0, -1.1, 2.0 * kPi, 0.2, 0.2}),
    [](const ::testing::TestParamInfo<KnownEllipse>& row) { return std::string(row.param.name); });

// Real sensor noise on a full turn: the horizontal field of a recorded log,
// in north-east axes, turned through a full circle of headings and then
// distorted by a known soft-iron matrix and offset.
TEST(EllipseFitRecordedData, RecoversAKnownDistortionUnderRealNoise) {
    std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/broad-02-slow-rotation.csv");
    ASSERT_TRUE(file) << "recorded log missing";
    std::string line;
    std::getline(file, line);
    std::vector<std::array<double, 2>> horizontal;
    while (std::getline(file, line)) {
        std::stringstream fields(line);
        std::array<double, 13> v{};
        for (double& value : v) {
            std::string cell;
            std::getline(fields, cell, ',');
            value = std::stod(cell);
        }
        const double ypr[3] = {v[10], v[11], v[12]};
        double c[9];
        buildAttitudeMatrix(ypr, c);
        // m_ned = Cᵀ·m_sensor (C column-major maps north-east-down to sensor).
        double north = 0.0;
        double east = 0.0;
        for (int i = 0; i < 3; ++i) {
            north += c[i + 3 * 0] * v[1 + i];
            east += c[i + 3 * 1] * v[1 + i];
        }
        horizontal.push_back({north, east});
    }
    ASSERT_GT(horizontal.size(), 1000U);
    double meanRadius = 0.0;
    for (const auto& h : horizontal) {
        meanRadius += std::hypot(h[0], h[1]);
    }
    meanRadius /= static_cast<double>(horizontal.size());

    // Heading k of the full turn applied to sample k.
    const double s[4] = {1.3, 0.2, 0.2, 0.8};  // symmetric soft-iron, column-major
    const double offset[2] = {12.0, -7.0};
    std::vector<double> x;
    std::vector<double> y;
    const auto count = static_cast<double>(horizontal.size());
    for (std::size_t k = 0; k < horizontal.size(); ++k) {
        const double heading = 2.0 * kPi * static_cast<double>(k) / count;
        const double u = std::cos(heading) * horizontal[k][0] - std::sin(heading) * horizontal[k][1];
        const double w = std::sin(heading) * horizontal[k][0] + std::cos(heading) * horizontal[k][1];
        x.push_back(offset[0] + s[0] * u + s[2] * w);
        y.push_back(offset[1] + s[1] * u + s[3] * w);
    }
    const Fit f = fit(x, y);
    ASSERT_EQ(f.columns, 1);
    const Geometry g = geometryOf(f.candidates[0]);
    // Eigenvalues of the symmetric soft-iron matrix scale the mean circle.
    const double mean = 0.5 * (s[0] + s[3]);
    const double spread = std::hypot(0.5 * (s[0] - s[3]), s[1]);
    // The log's field magnitude varies by about 2 %: allow 3 % of the radius.
    const double tolerance = 0.03 * meanRadius;
    EXPECT_NEAR(g.cx, offset[0], tolerance);
    EXPECT_NEAR(g.cy, offset[1], tolerance);
    EXPECT_NEAR(g.major, (mean + spread) * meanRadius, tolerance);
    EXPECT_NEAR(g.minor, (mean - spread) * meanRadius, tolerance);
}

TEST(EllipseFitSupport, Invert3x3GivesTheInverseForEveryPivotOrder) {
    // Column-major matrices whose largest first-column entry is in row 1, 2
    // or 3, with and without the second exchange.
    const std::array<std::array<double, 9>, 6> cases{{
        {4, 1, 2, 1, 3, 0.5, 2, 1, 5},
        {1, 4, 2, 3, 1, 0.5, 1, 2, 5},
        {1, 2, 4, 3, 1, 0.5, 1, 2, 5},
        {4, 1, 2, 1, 0.1, 3, 2, 1, 5},
        {1, 4, 2, 0.1, 1, 3, 1, 2, 5},
        {2, 2, 2, 1, 3, 0, 0, 1, 4},  // ties keep the earlier row
    }};
    for (const auto& x : cases) {
        double y[9];
        invert3x3(x.data(), y);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) {
                    sum += x[i + 3 * k] * y[k + 3 * j];
                }
                EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 32 * kUlp) << i << "," << j;
            }
        }
    }
}

TEST(EllipseFitSupport, Invert3x3OfASingularMatrixIsNotFinite) {
    const double x[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    double y[9];
    invert3x3(x, y);
    bool allFinite = true;
    for (const double v : y) {
        allFinite = allFinite && std::isfinite(v);
    }
    EXPECT_FALSE(allFinite);
}

TEST(EllipseFitSupport, SquareElementsResizesAndSquares) {
    Coordinates in(std::vector<double>{-3.0, 0.5, 0.0});
    RealArrayOwner out(1);
    ASSERT_TRUE(squareElements(in.record, out.get()));
    ASSERT_EQ(out->extents[0], 3);
    EXPECT_EQ(out->elements[0], 9.0);
    EXPECT_EQ(out->elements[1], 0.25);
    EXPECT_EQ(out->elements[2], 0.0);
}

}  // namespace
}  // namespace thulcara
