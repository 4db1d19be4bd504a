#include "models/sine_cosine.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace thulcara {
namespace {

constexpr double kPi = 3.141592653589793;

// A family of angles, seeded; each is compared with std::sin and std::cos
// bit for bit on every lane width.
struct AngleFamily {
    const char* name;
    std::vector<double> (*make)(std::mt19937_64&);
};

std::vector<double> uniform(std::mt19937_64& random, double low, double high, int count) {
    std::uniform_real_distribution<double> angle(low, high);
    std::vector<double> x(static_cast<std::size_t>(count));
    for (double& v : x) v = angle(random);
    return x;
}

// Around each multiple of π/4 up to |k| = 64: the multiple itself, its
// neighbouring doubles and offsets from 1e-12 to 1e-3 on each side.
std::vector<double> nearMultiples(std::mt19937_64& random) {
    std::vector<double> x;
    std::uniform_real_distribution<double> exponent(-40.0, -10.0);
    for (int k = -64; k <= 64; ++k) {
        const double m = k * (kPi / 4.0);
        double up = m;
        double down = m;
        for (int step = 0; step < 4; ++step) {
            x.push_back(up);
            x.push_back(down);
            up = std::nextafter(up, 1e300);
            down = std::nextafter(down, -1e300);
        }
        for (int j = 0; j < 24; ++j) {
            const double offset = std::exp2(exponent(random));
            x.push_back(m + offset);
            x.push_back(m - offset);
        }
    }
    return x;
}

// Small, tiny, subnormal and zero angles, the kernel's lower bound 2^-26
// and its neighbours among them.
std::vector<double> small(std::mt19937_64& random) {
    std::vector<double> x = {0.0,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(),
                             -std::numeric_limits<double>::min(),
                             1e-310,
                             0x1p-26,
                             -0x1p-26,
                             std::nextafter(0x1p-26, 0.0),
                             std::nextafter(0x1p-26, 1.0),
                             -std::nextafter(0x1p-26, 0.0)};
    std::uniform_real_distribution<double> exponent(-60.0, -2.0);
    for (int j = 0; j < 2000; ++j) {
        const double v = std::exp2(exponent(random));
        x.push_back(j % 2 == 0 ? v : -v);
    }
    return x;
}

// Large angles, the kernel's upper bound 2^20 and its neighbours, huge
// and non-finite values.
std::vector<double> large(std::mt19937_64& random) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {0x1p20,
                             -0x1p20,
                             std::nextafter(0x1p20, 0.0),
                             std::nextafter(0x1p20, inf),
                             -std::nextafter(0x1p20, inf),
                             1e22,
                             -7e22,
                             1e300,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             inf,
                             -inf,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
    std::uniform_real_distribution<double> exponent(2.0, 24.0);
    for (int j = 0; j < 4000; ++j) {
        const double v = std::exp2(exponent(random));
        x.push_back(j % 2 == 0 ? v : -v);
    }
    return x;
}

// Angles whose sine or cosine lies at or next to a power of two (±1/2,
// ±1/4, ±1), where the spacing of doubles changes.
std::vector<double> nearPowersOfTwo(std::mt19937_64&) {
    std::vector<double> x;
    for (double value : {0.5, 0.25, 0.125, 1.0 / 1024.0}) {
        for (double centre : {std::asin(value), std::acos(value), kPi - std::asin(value),
                              -std::acos(value), kPi / 2.0}) {
            double v = centre;
            for (int step = 0; step < 64; ++step) v = std::nextafter(v, -1e300);
            for (int step = 0; step < 128; ++step) {
                x.push_back(v);
                v = std::nextafter(v, 1e300);
            }
        }
    }
    return x;
}

// The recorded logs' pitch and roll (columns 11 and 12 of each row).
std::vector<double> recordedAttitudes(std::mt19937_64&) {
    std::vector<double> x;
    for (const char* name : {"broad-02-slow-rotation.csv", "broad-05-slow-rotation-breaks.csv"}) {
        std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + name);
        std::string line;
        std::getline(file, line);  // header
        while (std::getline(file, line)) {
            std::stringstream row(line);
            std::string field;
            for (int column = 0; std::getline(row, field, ','); ++column) {
                if (column == 11 || column == 12) x.push_back(std::stod(field));
            }
        }
    }
    return x;
}

const AngleFamily kFamilies[] = {
    {"UniformOverPlusMinusPi", [](std::mt19937_64& r) { return uniform(r, -kPi, kPi, 20000); }},
    {"UniformOverPlusMinusTwoPi",
     [](std::mt19937_64& r) { return uniform(r, -2.0 * kPi, 2.0 * kPi, 20000); }},
    {"UniformOverZeroToTwoPi", [](std::mt19937_64& r) { return uniform(r, 0.0, 2.0 * kPi, 5000); }},
    {"NearMultiplesOfQuarterPi", nearMultiples},
    {"SmallTinySubnormalAndZero", small},
    {"LargeHugeAndNonFinite", large},
    {"ResultsNearPowersOfTwo", nearPowersOfTwo},
    {"RecordedPitchAndRoll", recordedAttitudes},
};

// Every lane width the processor has, then the C library alone.
std::vector<int> laneWidths() {
    std::vector<int> widths;
    for (int lanes : {8, 4}) {
        if (sineCosineLanes() >= lanes) widths.push_back(lanes);
    }
    widths.push_back(0);
    return widths;
}

void expectLibraryBits(const std::vector<double>& x, const std::vector<double>& s,
                       const std::vector<double>& c, std::size_t offset, std::size_t count,
                       const std::string& what) {
    for (std::size_t i = 0; i < count; ++i) {
        const double angle = x[offset + i];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(s[i]), std::bit_cast<std::uint64_t>(std::sin(angle)))
            << what << ": sine of " << std::hexfloat << angle;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(c[i]), std::bit_cast<std::uint64_t>(std::cos(angle)))
            << what << ": cosine of " << std::hexfloat << angle;
    }
}

// gtest prints a failing case's parameter by its name.
void PrintTo(const AngleFamily& family, std::ostream* os) { *os << family.name; }

class SineCosineFamily : public ::testing::TestWithParam<AngleFamily> {};

// The whole family in one call (a partial last block included), then from
// an odd offset (unaligned lanes, another partial block), on each width.
TEST_P(SineCosineFamily, ReturnsTheCLibrarysBits) {
    std::mt19937_64 random(20261225u);
    const std::vector<double> x = GetParam().make(random);
    ASSERT_GT(x.size(), 16u);
    for (int lanes : laneWidths()) {
        for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
            const std::size_t count = x.size() - offset - (offset == 0 ? 0 : 2);
            std::vector<double> s(count);
            std::vector<double> c(count);
            const std::int64_t fromLibrary =
                sineAndCosineOnLanes(lanes, x.data() + offset, static_cast<std::int64_t>(count),
                                     s.data(), c.data());
            EXPECT_LE(fromLibrary, static_cast<std::int64_t>(2 * count));
            expectLibraryBits(x, s, c, offset, count,
                              std::to_string(lanes) + " lanes, offset " + std::to_string(offset));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Angles, SineCosineFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<AngleFamily>& family) {
                             return std::string(family.param.name);
                         });

// The kernel decides most values itself: on uniform angles the share left
// to the C library is about a fifth (the values within 0.1 ulp of a
// midpoint between two doubles); at most 0.3 is allowed here. Without
// lanes, or rounding other than to nearest, every value is the C library's
// call, with its bits in that direction.
TEST(SineCosine, KernelDecidesMostValuesAndDefersOutsideRoundingToNearest) {
    std::mt19937_64 random(7u);
    const std::vector<double> x = uniform(random, -kPi, kPi, 4000);
    const auto count = static_cast<std::int64_t>(x.size());
    std::vector<double> s(x.size());
    std::vector<double> c(x.size());
    if (sineCosineLanes() > 0) {
        const std::int64_t fromLibrary = sineAndCosine(x.data(), count, s.data(), c.data());
        EXPECT_GT(fromLibrary, 0);
        EXPECT_LT(static_cast<double>(fromLibrary), 0.3 * 2.0 * static_cast<double>(count));
        // The entry for callers that checked the rounding direction: the
        // same values and the same calls.
        std::vector<double> s2(x.size());
        std::vector<double> c2(x.size());
        EXPECT_EQ(sineAndCosineToNearest(x.data(), count, s2.data(), c2.data()), fromLibrary);
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(s2[i]), std::bit_cast<std::uint64_t>(s[i])) << x[i];
            ASSERT_EQ(std::bit_cast<std::uint64_t>(c2[i]), std::bit_cast<std::uint64_t>(c[i])) << x[i];
        }
    }
    EXPECT_EQ(sineAndCosineOnLanes(0, x.data(), count, s.data(), c.data()), 2 * count);
    const int previous = std::fegetround();
    for (int direction : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(direction), 0);
        const std::int64_t fromLibrary = sineAndCosine(x.data(), count, s.data(), c.data());
        std::vector<double> expectedSines(x.size());
        std::vector<double> expectedCosines(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            expectedSines[i] = std::sin(x[i]);
            expectedCosines[i] = std::cos(x[i]);
        }
        std::fesetround(previous);
        EXPECT_EQ(fromLibrary, 2 * count) << "rounding " << direction;
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(s[i]), std::bit_cast<std::uint64_t>(expectedSines[i]))
                << "rounding " << direction << ", angle " << x[i];
            ASSERT_EQ(std::bit_cast<std::uint64_t>(c[i]),
                      std::bit_cast<std::uint64_t>(expectedCosines[i]))
                << "rounding " << direction << ", angle " << x[i];
        }
    }
    EXPECT_EQ(sineAndCosine(x.data(), 0, s.data(), c.data()), 0);
}

}  // namespace
}  // namespace thulcara
