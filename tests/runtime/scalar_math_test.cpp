/*
 * Pins the results of scalar helpers for powers, rounding, remainders and norms at the inputs
 * where they differ from the plain formulas or the standard library. Most tests run a table of
 * inputs and expected values through one bitwise comparison, so a wrong sign of zero fails just as
 * a wrong number does. The norm checks use tolerances where the last bits may vary.
 */
#include "runtime/scalar_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace thulcara {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit-for-bit equality: tells -0.0 from +0.0 and accepts NaN for NaN.
::testing::AssertionResult sameBits(double actual, double expected) {
    // Two NaNs match whatever their sign or payload. If just one side is NaN, the bit comparison
    // below fails.
    if (std::isnan(expected) && std::isnan(actual)) {
        return ::testing::AssertionSuccess();
    }
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << actual << " (signbit " << std::signbit(actual)
                                         << "), expected " << expected << " (signbit "
                                         << std::signbit(expected) << ")";
}

// One table row for the two-argument helpers; the name identifies the failing row in the output.
struct BinaryCase {
    const char* name;
    double a;
    double b;
    double expected;
};

TEST(SafePower, SpecialCasesAreExact) {
    // Several rows depart from std::pow, which returns 1 for a base of 1 with an infinite or NaN
    // exponent, for -1 with an infinite one, and for a NaN base with exponent 0; here all of these
    // give NaN. A half exponent behaves like std::sqrt, which keeps the sign of -0.0, where
    // std::pow gives +0.0.
    const BinaryCase cases[] = {
        {"cube", 2, 3, 8},
        {"sqrt", 2, 0.5, 1.4142135623730951},
        {"negative base, fractional exponent", -8, 1.0 / 3.0, kNaN},
        {"negative base, odd exponent", -2, 3, -8},
        {"unit base, +inf", 1, kInf, kNaN},
        {"minus unit base, -inf", -1, -kInf, kNaN},
        {"large base, +inf", 2, kInf, kInf},
        {"large base, -inf", 2, -kInf, 0},
        {"small base, +inf", 0.5, kInf, 0},
        {"small base, -inf", 0.5, -kInf, kInf},
        {"zero exponent", 3, 0, 1},
        {"minus one exponent", 3, -1, 1.0 / 3.0},
        {"NaN base, zero exponent", kNaN, 0, kNaN},
        {"negative base, half", -4, 0.5, kNaN},
        {"negative zero, half", -0.0, 0.5, -0.0},
        {"square", -3, 2, 9},
        {"NaN exponent", 1, kNaN, kNaN},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sameBits(safePower(c.a, c.b), c.expected)) << c.name;
    }
}

TEST(RoundHalfAway, HalvesAwayAndSmallValuesToNegativeZero) {
    // Anything smaller than one half in magnitude gives -0.0, even 0.49 and +0.0, where std::round
    // would keep the sign of its argument. At 1e16 doubles have no fractional part, so the value
    // must come back unchanged.
    const struct {
        double x;
        double expected;
    } cases[] = {{0.5, 1},     {2.5, 3},   {-0.5, -1},  {-2.5, -3},    {0.49, -0.0},
                 {0.0, -0.0},  {-0.0, -0.0}, {-0.49, -0.0}, {1e16, 1e16}, {kNaN, kNaN},
                 {kInf, kInf}, {1.4, 1},   {-1.6, -2}};
    for (const auto& c : cases) {
        EXPECT_TRUE(sameBits(roundHalfAway(c.x), c.expected)) << "x = " << c.x;
    }
}

TEST(SafeRemainder, TruncatingRemainderWithIntegralQuotientsSnappedToZero) {
    // The result takes the dividend's sign: -450 / 360 = -1.25 truncates to -1, leaving -90. The
    // double 0.1 is slightly above one tenth, so std::fmod(1, 0.1) gives almost 0.1; a quotient
    // that is integral up to rounding must give 0 instead.
    const BinaryCase cases[] = {
        {"positive", 7, 3, 1},          {"negative dividend", -7, 3, -1},
        {"negative divisor", 7, -3, 1}, {"tenth", 1, 0.1, 0},
        {"three tenths", 0.3, 0.1, 0},  {"5.5 by 1.1", 5.5, 1.1, 0},
        {"zero divisor", 7, 0, kNaN},   {"infinite dividend", kInf, 2, kNaN},
        {"infinite divisor", 2, kInf, 2}, {"exact integral", 720, 360, 0},
        {"-450 by 360", -450, 360, -90},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sameBits(safeRemainder(c.a, c.b), c.expected)) << c.name;
    }
}

TEST(SafeHypot, ExactAtTiesAndNaNAware) {
    // The huge row would overflow to infinity if 1e300 were squared directly.
    const BinaryCase cases[] = {
        {"3-4-5", 3, 4, 5},       {"tie", 1, 1, 1.4142135623730951}, {"NaN first", kNaN, 1, kNaN},
        {"NaN second", 1, kNaN, kNaN}, {"zeros", 0, 0, 0},            {"huge", 1e300, 1e300, 1e300 * 1.4142135623730951},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sameBits(safeHypot(c.a, c.b), c.expected)) << c.name;
    }
}

TEST(ScaledNorm, NeitherOverflowsNorUnderflows) {
    const double v345[3] = {3, 4, 0};
    EXPECT_DOUBLE_EQ(scaledNorm3(v345), 5.0);
    // 1e200 squared is beyond the double range, so the components must be scaled before squaring.
    const double huge[3] = {1e200, 1e200, 0};
    EXPECT_TRUE(std::isfinite(scaledNorm3(huge)));
    EXPECT_NEAR(scaledNorm3(huge) / 1e200, std::sqrt(2.0), 4e-16);
    // A subnormal component, whose square would underflow to zero; the norm must still equal it
    // exactly.
    const double tiny[3] = {1e-310, 0, 0};
    EXPECT_EQ(scaledNorm3(tiny), 1e-310);
    // Scaling by the largest magnitude would divide zero by zero here, yet the result must be
    // +0.0.
    const double zeros[3] = {0, 0, 0};
    EXPECT_TRUE(sameBits(scaledNorm3(zeros), 0.0));
    // The NaN sits between ordinary values because comparisons with NaN are false, so a search for
    // the largest component could pass over it.
    const double withNaN[3] = {1, kNaN, 2};
    EXPECT_TRUE(std::isnan(scaledNorm3(withNaN)));
    const double pair[2] = {0.3, 0.4};
    EXPECT_NEAR(scaledNorm2(pair), 0.5, 1e-16);
}

TEST(NonFiniteTests, ClassifyInfinitiesAndNaN) {
    EXPECT_TRUE(isInfinite(kInf));
    EXPECT_TRUE(isInfinite(-kInf));
    EXPECT_FALSE(isInfinite(kNaN));
    // 1e308 is close to the largest double, about 1.8e308, but still finite.
    EXPECT_FALSE(isInfinite(1e308));
    EXPECT_TRUE(isNotANumber(kNaN));
    EXPECT_FALSE(isNotANumber(kInf));
    EXPECT_FALSE(isNotANumber(-kInf));
}

}  // namespace
}  // namespace thulcara
