// The sums pass's intrinsics kernels, each forced (the AVX2 one runs on an
// AVX-512 processor too), and the pass as the processor runs it
// (sumReadings), against the portable lane code (the path of WebAssembly and
// of processors other than x86): the same bits in every sum, on generated logs
// with the values that take the pass's side branches and on a recorded one.
// A kernel the processor lacks (AVX-512 under valgrind) is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "quality/reading_pass.h"
#include "tests/quality/quality_test_support.h"
#include "tests/support/recorded_log.h"

namespace thulcara {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::array<double, 9> kDistortion{1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.04, 0.03, 1.05};
constexpr Vec3 kHardIron{0.08, -0.05, 0.12};

/// The same bits, or both NaN (a NaN's payload may come from either operand).
bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

#define EXPECT_SAME(a, b) EXPECT_PRED2(same, a, b) << #a

void expectSameFigures(const quality::FigureSums& a, const quality::FigureSums& b) {
    EXPECT_SAME(a.magnitudeSum, b.magnitudeSum);
    EXPECT_SAME(a.magnitudeSquares, b.magnitudeSquares);
    EXPECT_SAME(a.smallest, b.smallest);
    EXPECT_SAME(a.largest, b.largest);
    EXPECT_EQ(a.finite, b.finite);
    EXPECT_SAME(a.angleSum, b.angleSum);
    EXPECT_SAME(a.angleSquares, b.angleSquares);
    EXPECT_EQ(a.points, b.points);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_SAME(a.pointSum[k], b.pointSum[k]);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_SAME(a.pointSquares[k], b.pointSquares[k]);
}

void expectSameSums(const quality::PassSums& a, const quality::PassSums& b) {
    {
        SCOPED_TRACE("raw");
        expectSameFigures(a.raw, b.raw);
    }
    {
        SCOPED_TRACE("calibrated");
        expectSameFigures(a.calibrated, b.calibrated);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_SAME(a.upSum[k], b.upSum[k]);
        EXPECT_SAME(a.rawLow[k], b.rawLow[k]);
        EXPECT_SAME(a.rawHigh[k], b.rawHigh[k]);
    }
    EXPECT_EQ(a.histogram, b.histogram);
    EXPECT_EQ(a.candidates.size(), b.candidates.size());
    for (std::size_t i = 0; i < std::min(a.candidates.size(), b.candidates.size()); ++i) {
        EXPECT_SAME(a.candidates[i], b.candidates[i]);
    }
    EXPECT_EQ(a.nearCentre.size(), b.nearCentre.size());
    for (std::size_t i = 0; i < std::min(a.nearCentre.size(), b.nearCentre.size()); ++i) {
        for (std::size_t k = 0; k < 3; ++k) EXPECT_SAME(a.nearCentre[i][k], b.nearCentre[i][k]);
    }
    EXPECT_SAME(a.largestPitch, b.largestPitch);
    const quality::MomentSums& x = a.moments;
    const quality::MomentSums& y = b.moments;
    for (std::size_t i = 0; i < x.v.size(); ++i) EXPECT_SAME(x.v[i], y.v[i]);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t i = 0; i < x.upV[r].size(); ++i) EXPECT_SAME(x.upV[r][i], y.upV[r][i]);
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t i = 0; i < x.upUpV[r].size(); ++i) EXPECT_SAME(x.upUpV[r][i], y.upUpV[r][i]);
    EXPECT_EQ(x.designReadings, y.designReadings);
    EXPECT_SAME(x.verticalSum, y.verticalSum);
    EXPECT_SAME(x.verticalSquares, y.verticalSquares);
    EXPECT_SAME(x.magnitudeResidualSum, y.magnitudeResidualSum);
    EXPECT_SAME(x.magnitudeResidualSquares, y.magnitudeResidualSquares);
    EXPECT_SAME(x.residualCross, y.residualCross);
    EXPECT_SAME(x.lengthSquares, y.lengthSquares);
}

struct Log {
    std::vector<Vec3> readings;
    std::vector<Vec3> gravity;
    std::vector<Vec3> attitudes;
};

/// A request as the report makes it: shifts from a sample, the histogram
/// about the typical magnitude and its median window, the readings near the
/// hard iron kept.
quality::PassRequest requestFor(const Log& log, bool raw, bool calibrated, bool moments,
                                bool withGravity) {
    quality::PassRequest request;
    request.readings = log.readings.data();
    request.gravity = withGravity ? log.gravity.data() : nullptr;
    request.attitudes = withGravity ? log.attitudes.data() : nullptr;
    request.count = log.readings.size();
    request.raw = raw;
    request.calibrated = calibrated;
    request.moments = moments;
    request.momentSamples = 100;  // a strided sample besides its tail
    request.softIron = testing::inverse3(kDistortion);
    request.hardIron = kHardIron;
    request.reference = 0.5;
    request.calibratedCentre = {0.01, 0.0, 0.0};
    quality::sampleShifts(log.readings, request.gravity, request);
    request.histogramLow = 0.5 * request.rawShift;
    request.histogramScale = quality::kMagnitudeBuckets / request.rawShift;
    quality::medianWindow(log.readings, request);
    request.nearCentre = 0.5 * request.calibratedShift;
    return request;
}

/// The kernel's sums against the portable lane code's, and the dispatched
/// pass's too.
void expectSamePass(quality::PassKernel kernel, const quality::PassRequest& request) {
    quality::PassSums wide;
    quality::PassSums portable;
    ASSERT_TRUE(quality::sumReadingsWith(kernel, request, wide));
    quality::sumReadingsPortable(request, portable);
    expectSameSums(wide, portable);
    quality::PassSums dispatched;
    quality::sumReadings(request, dispatched);
    expectSameSums(dispatched, portable);
}

struct KernelCase {
    const char* name;
    quality::PassKernel kernel;
};

const KernelCase kKernelCases[] = {
    {"Sse2", quality::PassKernel::Sse2},
    {"Avx2", quality::PassKernel::Avx2},
    {"Avx512", quality::PassKernel::Avx512},
};

void PrintTo(const KernelCase& c, std::ostream* out) { *out << c.name; }

struct RequestCase {
    const char* name;
    bool raw;
    bool calibrated;
    bool moments;
    bool gravity;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class WidePassTest : public ::testing::TestWithParam<std::tuple<KernelCase, RequestCase>> {};

TEST_P(WidePassTest, SameBitsAsThePortableLanes) {
    const quality::PassKernel kernel = std::get<0>(GetParam()).kernel;
    const RequestCase& c = std::get<1>(GetParam());
    if (!quality::passKernelAvailable(kernel)) GTEST_SKIP() << "the processor lacks this kernel";
    const testing::SiteField site = testing::siteField(52.51, 13.33);
    testing::NoisyLog noisy = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                                                testing::sphereAttitudes(1003), 0.003, 0.01, 5);
    Log log{noisy.readings, noisy.gravity, noisy.attitudes};
    {
        SCOPED_TRACE("finite");  // sums that every reading's rounding reaches
        quality::PassRequest request = requestFor(log, c.raw, c.calibrated, c.moments, c.gravity);
        expectSamePass(kernel, request);
        request.momentSamples = request.count;  // the design sums over every reading
        expectSamePass(kernel, request);
    }
    {
        // A field near the horizontal: the calibrated angles' cosines stay
        // below 1/2, so whole blocks take the arc cosine's series in x² alone
        // (at the site above they take the other series alone).
        const testing::SiteField equator = testing::siteField(0.0, 30.0);
        ASSERT_LT(std::fabs(equator.inclinationDegrees), 25.0);
        testing::NoisyLog flat = testing::noisyLog(kDistortion, kHardIron, equator.northEastDown,
                                                   testing::sphereAttitudes(1003), 0.003, 0.01, 6);
        Log flatLog{flat.readings, flat.gravity, flat.attitudes};
        SCOPED_TRACE("field near the horizontal");
        expectSamePass(kernel, requestFor(flatLog, c.raw, c.calibrated, c.moments, c.gravity));
    }
    // Values that take the side branches, in whole blocks and in the tail:
    // readings at the hard iron (v = 0) and at the calibrated centre, not
    // finite, zero, along gravity (cosine ±1), a zero and a NaN gravity, a
    // NaN pitch, and magnitudes below and above the histogram.
    log.readings[3] = kHardIron;
    log.readings[1001] = kHardIron;
    log.readings[17] = {kNaN, 0.2, 0.1};
    log.readings[18] = {kInfinity, 0.0, 0.0};
    log.readings[1002] = {0.0, -kInfinity, 0.0};
    log.readings[40] = {0.0, 0.0, 0.0};
    log.readings[41] = {0.0, 0.0, 0.7};
    log.gravity[41] = {0.0, 0.0, 1.0};
    log.readings[42] = {0.0, 0.0, -0.7};
    log.gravity[42] = {0.0, 0.0, 2.0};
    log.gravity[50] = {0.0, 0.0, 0.0};
    log.gravity[51] = {kNaN, 0.0, 1.0};
    log.attitudes[52][1] = kNaN;
    log.readings[60] = {1e-3, 0.0, 0.0};
    log.readings[61] = {40.0, 0.0, 0.0};
    SCOPED_TRACE("special values");
    expectSamePass(kernel, requestFor(log, c.raw, c.calibrated, c.moments, c.gravity));
}

const RequestCase kRequestCases[] = {
    {"RawCalibratedMoments", true, true, true, true},
    {"RawAndCalibrated", true, true, false, true},
    {"RawAndCalibratedWithoutGravity", true, true, false, false},
    {"CalibratedOnly", false, true, false, true},
    {"MomentsOnly", false, false, true, true},
    {"RawOnly", true, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Requests, WidePassTest,
                         ::testing::Combine(::testing::ValuesIn(kKernelCases),
                                            ::testing::ValuesIn(kRequestCases)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).name) + "_" +
                                    std::get<1>(testInfo.param).name;
                         });

class WidePassRecordedTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(WidePassRecordedTest, SameBitsAsThePortableLanesOnARecordedLog) {
    const quality::PassKernel kernel = GetParam().kernel;
    if (!quality::passKernelAvailable(kernel)) GTEST_SKIP() << "the processor lacks this kernel";
    const LogParseResult parsed =
        testing::parseRecordedLog("broad-02-slow-rotation.csv", AttitudeColumns::YawPitchRoll);
    ASSERT_TRUE(parsed.ok) << parsed.error.describe();
    Log log;
    log.attitudes = parsed.log.attitude;
    for (std::size_t i = 0; i < parsed.log.magnetic.size(); ++i) {
        // µT to the unit of the generated logs' field, about 0.5.
        const Vec3& m = parsed.log.magnetic[i];
        log.readings.push_back({m[0] * 0.01, m[1] * 0.01, m[2] * 0.01});
        log.gravity.push_back(testing::gravityUp(log.attitudes[i]));
    }
    quality::PassRequest request = requestFor(log, true, true, true, true);
    request.momentSamples = quality::kMomentSamples;
    expectSamePass(kernel, request);
}

INSTANTIATE_TEST_SUITE_P(Kernels, WidePassRecordedTest, ::testing::ValuesIn(kKernelCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace thulcara
