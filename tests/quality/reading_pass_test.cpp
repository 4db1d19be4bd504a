// The quality report's passes over the readings: the arc cosine of the
// lanes against std::acos, the covariance assembled from moment sums against
// the sums over the Jacobian rows themselves, the histogram median against a
// plain selection, and the one-pass figures against two-pass ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bulk3d/reading_model.h"
#include "models/attitude.h"
#include "quality/lanes.h"
#include "quality/perpendicular_frame.h"
#include "quality/reading_pass.h"
#include "quality/uncertainty_model.h"
#include "tests/quality/quality_test_support.h"
#include "thulcara/quality.hpp"

namespace thulcara {
namespace {

using testing::inverse3;

constexpr std::array<double, 9> kDistortion{1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.04, 0.03, 1.05};
constexpr Vec3 kHardIron{0.08, -0.05, 0.12};

std::int64_t unitsApart(double a, double b) {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? x - y : y - x;
}

TEST(LaneArcCosine, WithinTwoUnitsInTheLastPlaceAndOneFemtoradianOfStdAcos) {
    // A dense grid over [−1, 1] plus the neighbourhoods of ±1 and ±1/2, where
    // the two formulas meet and where the square root's argument is smallest.
    std::vector<double> xs;
    constexpr int kSteps = 400000;
    for (int i = 0; i <= kSteps; ++i) xs.push_back(-1.0 + 2.0 * i / kSteps);
    for (double edge : {1.0, -1.0, 0.5, -0.5}) {
        double inward = edge;
        double outward = edge;
        for (int i = 0; i < 2000; ++i) {
            xs.push_back(inward);
            inward = std::nextafter(inward, 0.0);
            if (std::fabs(edge) < 1.0) {
                outward = std::nextafter(outward, 2.0 * edge);
                xs.push_back(outward);
            }
        }
    }
    std::int64_t worstUnits = 0;
    double worstRadians = 0.0;
    for (std::size_t i = 0; i < xs.size(); i += quality::kLanes) {
        quality::Lanes x = quality::splat(0.0);
        for (int l = 0; l < quality::kLanes && i + l < xs.size(); ++l) x[l] = std::clamp(xs[i + l], -1.0, 1.0);
        const quality::Lanes r = quality::arcCosine(x);
        for (int l = 0; l < quality::kLanes; ++l) {
            const double expected = std::acos(x[l]);
            worstUnits = std::max(worstUnits, unitsApart(r[l], expected));
            worstRadians = std::max(worstRadians, std::fabs(r[l] - expected));
        }
    }
    EXPECT_LE(worstUnits, 2);
    EXPECT_LE(worstRadians, 1e-15);
    EXPECT_EQ(quality::arcCosine(1.0), 0.0);
    EXPECT_EQ(quality::arcCosine(0.0), std::acos(0.0));
    EXPECT_TRUE(std::isnan(quality::arcCosine(std::nan(""))));
}

/// The covariance's blocks summed over the Jacobian rows one reading at a
/// time, as the fit evaluates them.
struct DirectBlocks {
    std::vector<double> magnitude, vertical, cross;
};
DirectBlocks directBlocks(const HardSoftIron& c, const std::vector<Vec3>& readings,
                          const std::vector<Vec3>& gravity, double reference) {
    constexpr std::size_t p = quality::kBulkParameters;
    double state[p] = {};
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t k = 0; k < 3; ++k) state[quality::kBulkSoftIronIndex[r][k]] = c.softIron[3 * r + k];
        state[9 + r] = c.hardIron[r];
    }
    DirectBlocks b{std::vector<double>(p * p), std::vector<double>(p * p), std::vector<double>(p * p)};
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Vec3& g = gravity[i];
        const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const double up[3] = {g[0] / length, g[1] / length, g[2] / length};
        double residuals[2];
        double m[p];
        double v[p];
        evaluateReading(state, readings[i].data(), up, reference * reference, residuals, m, v);
        for (std::size_t r = 0; r < p; ++r) {
            for (std::size_t k = 0; k < p; ++k) {
                b.magnitude[r * p + k] += m[r] * m[k];
                b.vertical[r * p + k] += v[r] * v[k];
                b.cross[r * p + k] += m[r] * v[k] + v[r] * m[k];
            }
        }
    }
    return b;
}

TEST(ReadingPass, MomentSumsGiveTheJacobianBlocksOfTheRows) {
    // 1001 readings: the last block of eight is a partial one.
    const testing::SiteField site = testing::siteField(52.51, 13.33);
    const testing::NoisyLog log = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                                                    testing::sphereAttitudes(1001), 0.003, 0.01, 5);
    const HardSoftIron c{inverse3(kDistortion), kHardIron};
    quality::PassRequest request;
    request.readings = log.readings.data();
    request.gravity = log.gravity.data();
    request.count = log.readings.size();
    request.moments = true;
    request.softIron = c.softIron;
    request.hardIron = c.hardIron;
    request.reference = site.intensity;
    quality::sampleShifts(log.readings, log.gravity.data(), request);
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    // The assembled covariance against the one from the direct blocks, with
    // the same residual variances: the blocks are sums of positive and
    // negative terms near 1, assembled through S⁻¹, so they agree to rounding.
    const ParameterUncertainty fromSums = quality::bulkUncertaintyFromSums(
        c, sums.moments, log.readings.size(), log.gravity, site.intensity, site.inclinationDegrees);
    ASSERT_TRUE(fromSums.computed);
    const DirectBlocks direct = directBlocks(c, log.readings, log.gravity, site.intensity);
    constexpr std::size_t p = quality::kBulkParameters;
    std::vector<double> normal(p * p);
    for (std::size_t i = 0; i < p * p; ++i) normal[i] = direct.magnitude[i] + direct.vertical[i];
    std::vector<double> inverse;
    ASSERT_TRUE(quality::invertSymmetric(normal, p, inverse));
    // Residual variances straight from the residuals.
    double vertical = 0.0;
    for (std::size_t i = 0; i < log.readings.size(); ++i) {
        Vec3 v{};
        const Vec3 d{log.readings[i][0] - c.hardIron[0], log.readings[i][1] - c.hardIron[1],
                     log.readings[i][2] - c.hardIron[2]};
        for (std::size_t r = 0; r < 3; ++r) v[r] = c.softIron[3 * r] * d[0] + c.softIron[3 * r + 1] * d[1] + c.softIron[3 * r + 2] * d[2];
        const Vec3& g = log.gravity[i];
        vertical += (v[0] * g[0] + v[1] * g[1] + v[2] * g[2]) / std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    }
    const double n = static_cast<double>(log.readings.size());
    vertical /= n;
    double aa = 0.0, bb = 0.0, ab = 0.0;
    for (std::size_t i = 0; i < log.readings.size(); ++i) {
        Vec3 v{};
        const Vec3 d{log.readings[i][0] - c.hardIron[0], log.readings[i][1] - c.hardIron[1],
                     log.readings[i][2] - c.hardIron[2]};
        for (std::size_t r = 0; r < 3; ++r) v[r] = c.softIron[3 * r] * d[0] + c.softIron[3 * r + 1] * d[1] + c.softIron[3 * r + 2] * d[2];
        const Vec3& g = log.gravity[i];
        const double gl = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const double rm = site.intensity * site.intensity - (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const double rv = vertical - (v[0] * g[0] + v[1] * g[1] + v[2] * g[2]) / gl;
        aa += rm * rm;
        bb += rv * rv;
        ab += rm * rv;
    }
    const double dof = 2.0 * n / (2.0 * n - static_cast<double>(p));
    std::vector<double> middle(p * p);
    for (std::size_t i = 0; i < p * p; ++i) {
        middle[i] = aa / n * dof * direct.magnitude[i] + bb / n * dof * direct.vertical[i] +
                    ab / n * dof * direct.cross[i];
    }
    std::vector<double> covariance(p * p, 0.0);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t k = 0; k < p; ++k)
                for (std::size_t l = 0; l < p; ++l)
                    covariance[i * p + l] += inverse[i * p + j] * middle[j * p + k] * inverse[k * p + l];
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            // Relative to the entries' own scale: the geometric mean of the two variances.
            const double scale = std::sqrt(covariance[i * p + i] * covariance[j * p + j]);
            EXPECT_NEAR(fromSums.covariance[i * p + j], covariance[i * p + j], 1e-9 * scale)
                << "entry " << i << ", " << j;
        }
    }
}

std::vector<Vec3> scaledByMagnitude(const std::vector<double>& magnitudes) {
    std::vector<Vec3> readings;
    for (std::size_t i = 0; i < magnitudes.size(); ++i) {
        // Directions that vary, magnitudes as given.
        const double a = 0.7 * static_cast<double>(i);
        readings.push_back({magnitudes[i] * std::cos(a) * 0.6, magnitudes[i] * std::sin(a) * 0.6,
                            magnitudes[i] * 0.8});
    }
    return readings;
}

struct MedianCase {
    std::string name;
    std::vector<double> magnitudes;
};

void PrintTo(const MedianCase& c, std::ostream* os) { *os << c.name; }

class HistogramMedianTest : public ::testing::TestWithParam<MedianCase> {};

TEST_P(HistogramMedianTest, SameValueAsASelectionOverEveryMagnitude) {
    const std::vector<Vec3> readings = scaledByMagnitude(GetParam().magnitudes);
    std::vector<double> magnitudes;
    for (const Vec3& m : readings) magnitudes.push_back(std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]));
    quality::PassRequest request;
    request.readings = readings.data();
    request.count = readings.size();
    request.raw = true;
    quality::sampleShifts(readings, nullptr, request);
    request.histogramLow = 0.5 * request.rawShift;
    request.histogramScale = request.rawShift > 0.0 ? quality::kMagnitudeBuckets / request.rawShift : 0.0;
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    const double expected = quality::medianOf(magnitudes);
    quality::CentreReadings atCentre;
    const double got = quality::medianMagnitude(readings, sums.histogram, request.histogramLow,
                                                request.histogramScale, Vec3{}, atCentre);
    // The same from the magnitudes the sums pass kept near the median.
    quality::medianWindow(readings, request);
    quality::PassSums windowed;
    quality::sumReadings(request, windowed);
    quality::CentreReadings windowedAtCentre;
    const double fromKept =
        quality::medianMagnitude(readings, windowed, request, Vec3{}, windowedAtCentre);
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got));
        EXPECT_TRUE(std::isnan(fromKept));
    } else {
        EXPECT_EQ(got, expected);  // bit for bit: the same values are selected
        EXPECT_EQ(fromKept, expected);
    }
}

std::vector<double> spread(std::size_t n, double centre, double width) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) {
        v.push_back(centre + width * std::sin(1.3 * static_cast<double>(i) * static_cast<double>(i)));
    }
    return v;
}

std::vector<double> with(std::vector<double> v, std::initializer_list<std::pair<std::size_t, double>> set) {
    for (const auto& [i, x] : set) v[i] = x;
    return v;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaNValue = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, HistogramMedianTest,
    ::testing::Values(
        MedianCase{"OddCountNarrowSpread", spread(2001, 0.5, 0.01)},
        MedianCase{"EvenCountNarrowSpread", spread(2000, 0.5, 0.01)},
        MedianCase{"WideSpreadReachingTheOpenEnds", spread(999, 50.0, 45.0)},
        MedianCase{"AllEqual", std::vector<double>(100, 3.0)},
        MedianCase{"OutliersAndNonFinite",
                   with(spread(301, 1.0, 0.02), {{3, 1e9}, {5, 0.0}, {8, kInf}, {13, kNaNValue}})},
        MedianCase{"MostlyOutliers", with(std::vector<double>(40, 1e6), {{0, 1.0}, {1, 1.1}})},
        MedianCase{"NoFiniteValue", std::vector<double>(9, kNaNValue)},
        MedianCase{"One", std::vector<double>{0.25}}),
    [](const ::testing::TestParamInfo<MedianCase>& c) { return c.param.name; });

TEST(HistogramMedian, KeptMagnitudesFindTheReadingsAtTheCentre) {
    // 2001 readings about the origin, a few of them exactly at a centre c:
    // at c far from the others' magnitudes (its bucket holds only them) and
    // at the origin (no reading's magnitude is 0 but theirs); found by a scan
    // of every reading, or among those kept near a hard iron next to c.
    for (const Vec3 centre : {Vec3{0.0, 0.0, 0.0}, Vec3{0.2, -0.1, 0.3}})
    for (const bool keptNear : {false, true}) {
        std::vector<Vec3> readings = scaledByMagnitude(spread(2001, 0.5, 0.01));
        for (const std::size_t i : {std::size_t{7}, std::size_t{1500}}) readings[i] = centre;
        quality::PassRequest request;
        request.readings = readings.data();
        request.count = readings.size();
        request.raw = true;
        request.calibrated = keptNear;
        request.softIron = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
        request.hardIron = {centre[0] + 0.01, centre[1], centre[2]};
        request.nearCentre = keptNear ? 0.1 : 0.0;
        quality::sampleShifts(readings, nullptr, request);
        request.histogramLow = 0.5 * request.rawShift;
        request.histogramScale = quality::kMagnitudeBuckets / request.rawShift;
        quality::medianWindow(readings, request);
        quality::PassSums sums;
        quality::sumReadings(request, sums);
        quality::CentreReadings kept;
        quality::CentreReadings scanned;
        EXPECT_EQ(quality::medianMagnitude(readings, sums, request, centre, kept),
                  quality::medianMagnitude(readings, sums.histogram, request.histogramLow,
                                           request.histogramScale, centre, scanned));
        EXPECT_EQ(kept.count, 2u);
        EXPECT_EQ(kept.sum, scanned.sum);
        EXPECT_EQ(kept.squares, scanned.squares);
        EXPECT_LT(sums.candidates.size(), readings.size() / 2);  // a window, not every reading
        EXPECT_EQ(sums.nearCentre.size(), keptNear ? 2u : 0u);
    }
}

TEST(ReadingPass, CalibratedScatterFromTheRawOneMatchesTheOneSummedOverV) {
    // A hard iron of a tenth and of three times the field, two readings
    // exactly at it (v = 0: no direction) and one not finite; those at it
    // found among the readings kept near it, and by a look at every reading.
    const testing::SiteField site = testing::siteField(52.51, 13.33);
    for (const double hardIronScale : {1.0, 30.0})
    for (const double nearCentre : {0.0, 0.1}) {
        const Vec3 h{kHardIron[0] * hardIronScale, kHardIron[1] * hardIronScale,
                     kHardIron[2] * hardIronScale};
        testing::NoisyLog log = testing::noisyLog(kDistortion, h, site.northEastDown,
                                                  testing::sphereAttitudes(1001), 0.003, 0.01, 9);
        log.readings[10] = h;
        log.readings[600] = h;
        log.readings[33] = {std::numeric_limits<double>::infinity(), 0.0, 0.0};
        quality::PassRequest request;
        request.readings = log.readings.data();
        request.gravity = log.gravity.data();
        request.count = log.readings.size();
        request.calibrated = true;
        request.softIron = inverse3(kDistortion);
        request.hardIron = h;
        request.nearCentre = nearCentre;
        quality::sampleShifts(log.readings, log.gravity.data(), request);
        quality::PassSums summedOverV;
        quality::sumReadings(request, summedOverV);  // raw figures not asked for: v's own sums
        request.raw = true;
        quality::PassSums fromRaw;
        quality::sumReadings(request, fromRaw);
        const quality::FigureSums& a = fromRaw.calibrated;
        const quality::FigureSums& b = summedOverV.calibrated;
        EXPECT_EQ(a.points, b.points);
        EXPECT_EQ(a.points, log.readings.size() - 3);
        // Relative to Σ|v|² (about n·B²): the raw sums about the origin lose
        // |h|²/B² times the rounding of v's own.
        const double scale = b.pointSquares[0] + b.pointSquares[3] + b.pointSquares[5];
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(a.pointSum[k], b.pointSum[k], 1e-9 * scale) << k;
        }
        for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_NEAR(a.pointSquares[k], b.pointSquares[k], 1e-9 * scale) << k;
        }
        EXPECT_EQ(a.smallest, b.smallest);  // the rest per reading either way
        EXPECT_EQ(a.finite, b.finite);
    }
}

TEST(CoverageBins, EightAtATimeGiveTheBinsOfOneAtATime) {
    // Directions on the axes and the bin edges (atan2's cases), a zero and
    // a non-finite point, then a path over the sphere that never fills every
    // bin (each reading counts) and 3 short of a whole block; raw (scaled)
    // and calibrated points, heading frames level and tilted.
    const testing::SiteField site = testing::siteField(52.51, 13.33);
    testing::NoisyLog log = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                                              testing::sphereAttitudes(1021), 0.003, 0.01, 4);
    std::vector<Vec3> edges;
    for (int k = 0; k < 72; ++k) {
        const double a = testing::kPi * static_cast<double>(k) / 36.0;  // every 5 degrees
        edges.push_back({std::cos(a), std::sin(a), 0.3 * static_cast<double>(k % 7 - 3)});
    }
    edges.push_back({0.0, 0.0, 0.0});
    edges.push_back({std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0});
    edges.push_back({0.0, 0.0, -2.0});
    for (const std::vector<Vec3>* points : {&edges, &log.readings})
    for (const bool calibrated : {false, true})
    for (const Vec3 up : {Vec3{0.0, 0.0, 1.0}, Vec3{0.6, 0.0, 0.8}}) {
        quality::BinRequest request;
        request.calibrated = calibrated;
        request.scale = 1.7;
        request.softIron = inverse3(kDistortion);
        request.hardIron = kHardIron;
        request.centre = calibrated ? Vec3{} : Vec3{0.02, -0.01, 0.0};
        const auto [east, north] = quality::perpendicularFrame(up);
        request.east = east;
        request.north = north;
        const quality::BinResult lanes = quality::binReadings(*points, request);
        const quality::BinResult one = quality::binReadingsOneByOne(*points, request);
        EXPECT_EQ(lanes.sphereCoverage, one.sphereCoverage) << points->size() << calibrated;
        EXPECT_EQ(lanes.headingCoverage, one.headingCoverage) << points->size() << calibrated;
        // Two sets in one pass: each as on its own (the other set fills its
        // bins, or not, at another reading).
        quality::BinRequest other = request;
        other.calibrated = !calibrated;
        const std::array<quality::BinResult, 2> both = quality::binReadings(*points, other, request);
        const quality::BinResult alone = quality::binReadingsOneByOne(*points, other);
        EXPECT_EQ(both[0].sphereCoverage, alone.sphereCoverage) << points->size() << calibrated;
        EXPECT_EQ(both[0].headingCoverage, alone.headingCoverage) << points->size() << calibrated;
        EXPECT_EQ(both[1].sphereCoverage, one.sphereCoverage) << points->size() << calibrated;
        EXPECT_EQ(both[1].headingCoverage, one.headingCoverage) << points->size() << calibrated;
    }
}

TEST(CoverageBins, LanesNotCertainOfTheRoundingGoOneByOne) {
    // About the origin, unscaled, one group at a time (a bin filled by one
    // point would hide another's): lengths beyond 1e±100, directions within
    // 1e-200 of the vertical or with a heading within 1e-6 of it, and both
    // sides of the heading bound (1e-9). The lanes leave them to the
    // one-by-one bins, which give the bins of binReadingsOneByOne.
    const auto group = [](double planar, double vertical, bool scaled) {
        std::vector<Vec3> points;
        for (int k = 0; k < 43; ++k) {
            const double a = 0.37 + 0.61 * static_cast<double>(k);
            const double scale = scaled ? std::pow(10.0, 30.0 * static_cast<double>(k % 9 - 4)) : 1.0;
            points.push_back({planar * std::cos(a) * scale, planar * std::sin(a) * scale, vertical * scale});
        }
        return points;
    };
    const std::vector<Vec3> groups[] = {group(1.0, 0.2, true), group(1e-7, 1.0, false),
                                        group(1e-201, -1.0, false), group(1.0000001e-9, -1.0, false),
                                        group(0.9999999e-9, 1.0, false)};
    quality::BinRequest request;
    const auto [east, north] = quality::perpendicularFrame(Vec3{0.0, 0.0, 1.0});
    request.east = east;
    request.north = north;
    for (const std::vector<Vec3>& points : groups) {
        const quality::BinResult lanes = quality::binReadings(points, request);
        const quality::BinResult one = quality::binReadingsOneByOne(points, request);
        EXPECT_EQ(lanes.sphereCoverage, one.sphereCoverage) << points[0][0] << " " << points[0][2];
        EXPECT_EQ(lanes.headingCoverage, one.headingCoverage) << points[0][0] << " " << points[0][2];
    }
}

TEST(CoverageBins, AKindWhoseBinsFillFirstStopsAloneTheOtherGoesOn) {
    // First every heading bin (a level ring: the poles' sphere bins stay
    // empty, as on a recorded log), then points at the poles; and first
    // every sphere bin (twelve headings of 36), then the other headings.
    // The later points change only the kind that is still open.
    const auto direction = [](double azimuth, double z) {
        const double r = std::sqrt(1.0 - z * z);
        return Vec3{r * std::cos(azimuth), r * std::sin(azimuth), z};
    };
    std::vector<Vec3> headingsFirst;
    for (int k = 0; k < 96; ++k) {
        headingsFirst.push_back(direction(testing::kPi * (k % 36 + 0.5) / 18.0, 0.1));
    }
    for (int k = 0; k < 40; ++k) headingsFirst.push_back(direction(0.4 * k, k % 2 == 0 ? 0.95 : -0.95));
    std::vector<Vec3> sphereFirst;
    for (int k = 0; k < 96; ++k) {
        const int sector = k % 12;
        const int band = (k / 12) % 6;
        sphereFirst.push_back(
            direction(testing::kPi * (sector + 0.5) / 6.0 - testing::kPi, (band + 0.5) / 3.0 - 1.0));
    }
    for (int k = 0; k < 40; ++k) sphereFirst.push_back(direction(testing::kPi * (k % 36 + 0.25) / 18.0, 0.0));
    quality::BinRequest request;
    const auto [east, north] = quality::perpendicularFrame(Vec3{0.0, 0.0, 1.0});
    request.east = east;
    request.north = north;
    for (const std::vector<Vec3>* points : {&headingsFirst, &sphereFirst}) {
        const quality::BinResult lanes = quality::binReadings(*points, request);
        const quality::BinResult one = quality::binReadingsOneByOne(*points, request);
        EXPECT_EQ(lanes.sphereCoverage, one.sphereCoverage);
        EXPECT_EQ(lanes.headingCoverage, one.headingCoverage);
        EXPECT_EQ(one.headingCoverage, 1.0);
    }
    // The ring fills 12 of the 72 sphere bins; the poles' points add theirs.
    EXPECT_GT(quality::binReadingsOneByOne(headingsFirst, request).sphereCoverage, 12.0 / 72.0);
    EXPECT_EQ(quality::binReadingsOneByOne(sphereFirst, request).sphereCoverage, 1.0);
}

TEST(CoverageBins, PointsBesideEveryEdgeTakeTheBinsOfOneAtATime) {
    // A block of a point at a bin edge plus an offset (on either side, inside
    // and outside the lanes' margin) and a block well inside the bin above
    // the edge: one filled bin or two tells on which side the point fell.
    // Every sector and heading edge (5° apart covers both), every band edge,
    // level and tilted heading frames.
    const auto blocks = [](const Vec3& near, const Vec3& inside) {
        std::vector<Vec3> points(8, near);
        points.insert(points.end(), 8, inside);
        return points;
    };
    const double offsets[] = {-1e-4, -1e-6, -1e-9, -1e-12, 0.0, 1e-12, 1e-9, 1e-6, 1e-4};
    for (const Vec3 up : {Vec3{0.0, 0.0, 1.0}, Vec3{0.6, 0.0, 0.8}}) {
        quality::BinRequest request;
        const auto [east, north] = quality::perpendicularFrame(up);
        request.east = east;
        request.north = north;
        const auto check = [&](const std::vector<Vec3>& points, const char* what, double edge, double offset) {
            const quality::BinResult lanes = quality::binReadings(points, request);
            const quality::BinResult one = quality::binReadingsOneByOne(points, request);
            EXPECT_EQ(lanes.sphereCoverage, one.sphereCoverage) << what << " " << edge << " " << offset;
            EXPECT_EQ(lanes.headingCoverage, one.headingCoverage) << what << " " << edge << " " << offset;
        };
        for (int k = 0; k < 72; ++k) {
            const double a = testing::kPi * static_cast<double>(k) / 36.0 - testing::kPi;
            for (const double offset : offsets) {
                const auto sector = [&](double b) { return Vec3{std::cos(b), std::sin(b), 0.3}; };
                check(blocks(sector(a + offset), sector(a + 0.02)), "sector", a, offset);
                const auto heading = [&](double b) {
                    Vec3 d;
                    for (std::size_t j = 0; j < 3; ++j) {
                        d[j] = std::cos(b) * request.east[j] + std::sin(b) * request.north[j] +
                               0.4 * up[j];
                    }
                    return d;
                };
                check(blocks(heading(a + offset), heading(a + 0.02)), "heading", a, offset);
            }
        }
        for (int k = 1; k < kSphereBands; ++k) {
            const double edge = 2.0 * k / kSphereBands - 1.0;
            for (const double offset : offsets) {
                const auto band = [](double z) {
                    const double r = std::sqrt(1.0 - z * z);
                    return Vec3{r * std::cos(0.4), r * std::sin(0.4), z};
                };
                check(blocks(band(edge + offset), band(edge + 0.02)), "band", edge, offset);
            }
        }
    }
}

TEST(ReadingPass, OnePassFiguresMatchTwoPassOnes) {
    const testing::SiteField site = testing::siteField(52.51, 13.33);
    const testing::NoisyLog log = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                                                    testing::sphereAttitudes(997), 0.01, 0.02, 3);
    const QualityFigures q = measureQuality(log.readings, log.gravity, site.intensity, kHardIron);
    double squares = 0.0, worst = 0.0;
    std::vector<double> angles;
    for (std::size_t i = 0; i < log.readings.size(); ++i) {
        const Vec3& f = log.readings[i];
        const Vec3& g = log.gravity[i];
        const double fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        const double gl = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const double e = (fl - site.intensity) / site.intensity;
        squares += e * e;
        worst = std::max(worst, std::fabs(e));
        angles.push_back(std::acos((f[0] * g[0] + f[1] * g[1] + f[2] * g[2]) / (fl * gl)) * 180.0 / testing::kPi);
    }
    double mean = 0.0;
    for (double a : angles) mean += a;
    mean /= static_cast<double>(angles.size());
    double deviation = 0.0;
    for (double a : angles) deviation += (a - mean) * (a - mean);
    const double n = static_cast<double>(angles.size());
    EXPECT_NEAR(q.magnitudeRms, std::sqrt(squares / n), 1e-12 * std::sqrt(squares / n));
    EXPECT_NEAR(q.magnitudeWorst, worst, 1e-13);
    EXPECT_NEAR(q.angleMeanDegrees, mean, 1e-11);
    EXPECT_NEAR(q.angleSpreadDegrees, std::sqrt(deviation / n), 1e-9 * std::sqrt(deviation / n));
}

}  // namespace
}  // namespace thulcara

namespace thulcara {
namespace {

TEST(HeadingGrid, SameMatricesAsTheAttitudeMatrixOfEachAngle) {
    const std::vector<Vec3> attitudes = testing::sphereAttitudes(200);
    std::vector<Vec3> gravity;
    for (const Vec3& a : attitudes) gravity.push_back(testing::gravityUp(a));
    const std::vector<std::array<double, 9>> grid = quality::headingGrid(gravity);
    ASSERT_EQ(grid.size(), quality::kHeadingGridTilts * quality::kHeadingGridHeadings);
    const std::size_t stride = gravity.size() / quality::kHeadingGridTilts;
    for (std::size_t t = 0; t < quality::kHeadingGridTilts; ++t) {
        const Vec3& g = gravity[t * stride];
        const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        for (std::size_t k = 0; k < quality::kHeadingGridHeadings; ++k) {
            const double ypr[3] = {6.283185307179586 * static_cast<double>(k) / quality::kHeadingGridHeadings,
                                   std::asin(std::fmax(-1.0, std::fmin(1.0, g[0] / length))),
                                   std::atan2(-g[1], -g[2])};
            double expected[9];
            buildAttitudeMatrix(ypr, expected);
            for (std::size_t e = 0; e < 9; ++e) {
                EXPECT_EQ(grid[t * quality::kHeadingGridHeadings + k][e], expected[e]);  // bit for bit
            }
        }
    }
}

/// Σ over every attitude of the grid of gᵀ·Cov·g (gridHeadingVariance's
/// definition), attitude by attitude.
double directGridVariance(const std::vector<std::array<double, 9>>& grid,
                          const quality::GridVarianceRequest& rq) {
    const std::size_t p = rq.parameters;
    double total = 0.0;
    for (const std::array<double, 9>& c : grid) {
        const Vec3 b{c[0] * rq.field[0] + c[6] * rq.field[2], c[1] * rq.field[0] + c[7] * rq.field[2],
                     c[2] * rq.field[0] + c[8] * rq.field[2]};
        const Vec3 east{c[3], c[4], c[5]};
        Vec3 d{};
        for (std::size_t r = 0; r < 3; ++r) {
            d[r] = rq.inverse[3 * r] * b[0] + rq.inverse[3 * r + 1] * b[1] + rq.inverse[3 * r + 2] * b[2];
        }
        std::vector<double> g(p, 0.0);
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < 3; ++k) g[rq.index[j][k]] += east[j] * d[k] / rq.horizontal;
        for (std::size_t k = 0; k < 3; ++k) {
            g[rq.hardIronOffset + k] = -(east[0] * rq.softIron[k] + east[1] * rq.softIron[3 + k] +
                                         east[2] * rq.softIron[6 + k]) / rq.horizontal;
        }
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) total += g[i] * rq.covariance[i * p + j] * g[j];
    }
    return total;
}

TEST(HeadingGrid, DifferencesByTiltLanesAreThoseOfEveryAttitude) {
    // 200 tilts (32 on the grid) and 5 (a partial block of eight): the lanes
    // against each attitude matrix of headingGrid with std::atan2.
    const std::array<double, 9> softIron{1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.04, 0.03, 1.05};
    HardSoftIron other{{1.08, 0.06, -0.02, 0.03, 0.97, 0.05, -0.03, 0.02, 1.04}, {0.01, -0.02, 0.015}};
    for (const int count : {200, 5}) {
        std::vector<Vec3> gravity;
        for (const Vec3& a : testing::sphereAttitudes(count)) gravity.push_back(testing::gravityUp(a));
        const std::vector<quality::HeadingTilt> tilts = quality::headingTilts(gravity);
        quality::GridDifferenceRequest request;
        request.tilts = tilts.data();
        request.count = tilts.size();
        request.inverse = testing::inverse3(softIron);
        request.referenceHardIron = {0.02, -0.01, 0.03};
        request.other = other;
        request.field = {0.19, 0.0, 0.45};
        double squares = 0.0;
        double largest = 0.0;
        quality::gridHeadingDifferences(request, squares, largest);
        double expectedSquares = 0.0;
        double expectedLargest = 0.0;
        for (const std::array<double, 9>& c : quality::headingGrid(gravity)) {
            Vec3 v{};
            Vec3 m{};
            for (std::size_t r = 0; r < 3; ++r) {
                for (std::size_t k = 0; k < 3; ++k) {
                    m[r] += request.inverse[3 * r + k] * (c[k] * request.field[0] + c[6 + k] * request.field[2]);
                }
                m[r] += request.referenceHardIron[r] - other.hardIron[r];
            }
            for (std::size_t r = 0; r < 3; ++r)
                for (std::size_t k = 0; k < 3; ++k) v[r] += other.softIron[3 * r + k] * m[k];
            const double north = c[0] * v[0] + c[1] * v[1] + c[2] * v[2];
            const double east = c[3] * v[0] + c[4] * v[1] + c[5] * v[2];
            const double degrees = std::fabs(std::atan2(east, north)) * 180.0 / testing::kPi;
            expectedSquares += degrees * degrees;
            expectedLargest = std::max(expectedLargest, degrees);
        }
        EXPECT_NEAR(squares, expectedSquares, 1e-12 * expectedSquares) << count << " tilts";
        EXPECT_NEAR(largest, expectedLargest, 1e-12 * expectedLargest) << count << " tilts";
        EXPECT_GT(expectedLargest, 0.1);  // the two calibrations differ
    }
    // A NaN difference anywhere is the largest.
    other.softIron[4] = std::numeric_limits<double>::quiet_NaN();
    const std::vector<quality::HeadingTilt> level = quality::headingTilts(std::vector<Vec3>{{0.0, 0.0, 1.0}});
    quality::GridDifferenceRequest request;
    request.tilts = level.data();
    request.count = level.size();
    request.inverse = testing::inverse3(softIron);
    request.other = other;
    request.field = {0.19, 0.0, 0.45};
    double squares = 0.0;
    double largest = 0.0;
    quality::gridHeadingDifferences(request, squares, largest);
    EXPECT_TRUE(std::isnan(largest));
}

TEST(HeadingGrid, VarianceByHarmonicsIsTheSumOverEveryHeading) {
    // 200 tilts of a path over the sphere (32 of them on the grid) and 5: a
    // partial block of eight. Both parameter layouts.
    const std::array<double, 9> softIron{1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.04, 0.03, 1.05};
    for (const int count : {200, 5})
    for (const std::size_t p : {quality::kBulkParameters, quality::kEllipsoidParameters}) {
        std::vector<Vec3> gravity;
        for (const Vec3& a : testing::sphereAttitudes(count)) gravity.push_back(testing::gravityUp(a));
        // A covariance LLᵀ with L lower triangular of mixed entries.
        std::vector<double> lower(p * p, 0.0);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j <= i; ++j) lower[i * p + j] = std::sin(1.7 * static_cast<double>(i * p + j + 1));
        std::vector<double> covariance(p * p, 0.0);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j)
                for (std::size_t k = 0; k < p; ++k) covariance[i * p + j] += lower[i * p + k] * lower[j * p + k];
        const std::vector<quality::HeadingTilt> tilts = quality::headingTilts(gravity);
        quality::GridVarianceRequest request;
        request.tilts = tilts.data();
        request.count = tilts.size();
        request.inverse = testing::inverse3(softIron);
        request.softIron = softIron;
        request.covariance = covariance.data();
        request.parameters = p;
        request.index = p == quality::kBulkParameters ? quality::kBulkSoftIronIndex
                                                      : quality::kEllipsoidSoftIronIndex;
        request.hardIronOffset = p == quality::kBulkParameters ? 9 : 6;
        request.field = {0.19, 0.0, 0.45};
        request.horizontal = 0.19;
        const double expected = directGridVariance(quality::headingGrid(gravity), request);
        EXPECT_NEAR(quality::gridHeadingVariance(request), expected, 1e-12 * expected)
            << count << " tilts, " << p << " parameters";
    }
}

}  // namespace
}  // namespace thulcara
