// medianMagnitude: the middle |m| of the readings, bit for bit the value a
// sort of every magnitude gives, however the magnitudes are spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "thulcara/calibration.hpp"

namespace thulcara {
namespace {

double sortedMedian(const std::vector<Vec3>& readings) {
    std::vector<double> m;
    for (const Vec3& r : readings) m.push_back(std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]));
    std::sort(m.begin(), m.end());
    const std::size_t half = m.size() / 2;
    return m.size() % 2 == 1 ? m[half] : 0.5 * (m[half - 1] + m[half]);
}

struct MedianCase {
    std::string name;
    std::size_t count;
    // The magnitude of reading i (its direction is random).
    std::function<double(std::size_t, std::mt19937_64&)> magnitude;
};

void PrintTo(const MedianCase& c, std::ostream* os) { *os << c.name; }

class MedianMagnitudeTest : public ::testing::TestWithParam<MedianCase> {};

TEST_P(MedianMagnitudeTest, IsTheMiddleOfTheSortedMagnitudes) {
    const MedianCase& c = GetParam();
    std::mt19937_64 rng(20261225);
    std::normal_distribution<double> axis(0.0, 1.0);
    std::vector<Vec3> readings;
    for (std::size_t i = 0; i < c.count; ++i) {
        Vec3 d{axis(rng), axis(rng), axis(rng)};
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double m = c.magnitude(i, rng);
        readings.push_back({d[0] / length * m, d[1] / length * m, d[2] / length * m});
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(medianMagnitude(readings)),
              std::bit_cast<std::uint64_t>(sortedMedian(readings)));
}

double around50(std::size_t, std::mt19937_64& rng) {
    return std::normal_distribution<double>(50.0, 2.0)(rng);
}

const MedianCase kMedianCases[] = {
    {"SpreadOddCount", 40001, around50},
    {"SpreadEvenCount", 40000, around50},
    {"ShortSet", 101, around50},
    // The middle ranks outside the range of a strided sample: every 29th
    // reading (the stride of a 1024-reading sample of 30 000) is small.
    {"MiddleBeyondAStridedSample", 30000,
     [](std::size_t i, std::mt19937_64& rng) { return around50(i, rng) + (i % 29 == 0 ? 0.0 : 1e3); }},
    // Few distinct magnitudes: one bucket holds most of the set.
    {"FewDistinctValues", 30000,
     [](std::size_t i, std::mt19937_64&) { return 40.0 + static_cast<double>(i % 3); }},
    // Magnitudes a few units in the last place apart.
    {"NarrowRange", 30000,
     [](std::size_t i, std::mt19937_64&) { return 50.0 * (1.0 + 1e-15 * static_cast<double>(i % 97)); }},
    // The two middle values in different buckets.
    {"TwoClusters", 30000,
     [](std::size_t i, std::mt19937_64& rng) { return (i % 2 == 0 ? 10.0 : 90.0) + around50(i, rng) * 1e-3; }},
    {"AllZero", 20000, [](std::size_t, std::mt19937_64&) { return 0.0; }},
};

INSTANTIATE_TEST_SUITE_P(Sets, MedianMagnitudeTest, ::testing::ValuesIn(kMedianCases),
                         [](const ::testing::TestParamInfo<MedianCase>& c) { return c.param.name; });

TEST(MedianMagnitude, IsNotANumberWithoutReadings) { EXPECT_TRUE(std::isnan(medianMagnitude({}))); }

}  // namespace
}  // namespace thulcara
