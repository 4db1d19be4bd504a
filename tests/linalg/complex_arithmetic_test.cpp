/*
 * Checks the complex square root, division and plane rotation against hand-worked cases and
 * against the identities that define them. Tables of named cases pin down quadrants, signed zeros
 * and extreme magnitudes, while seeded random sweeps cover wide ranges of scale. Results are
 * compared bit for bit where the exact value matters and within a few units of rounding elsewhere.
 * The rotation tests share one helper that checks the identities on rescaled operands and also
 * holds the overload without r to the same bits.
 */
#include "linalg/complex_arithmetic.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <ostream>

namespace thulcara {
namespace {

// This is 2^-52, the gap between 1 and the next double; the tolerances below are small multiples
// of it.
constexpr double kUlp = 2.220446049250313e-16;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Comparing bits separates -0 from +0, which a plain comparison of doubles treats as equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
// hypot avoids the overflow or underflow that squaring the parts directly could cause.
double modulus(Complex z) { return std::hypot(z.re, z.im); }

// A table row holds an input and its root with nonnegative real part; for example (2 + i)² = 4 - 1
// + 4i = 3 + 4i.
struct SqrtCase {
    const char* name;
    Complex z;
    Complex root;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const SqrtCase& c, std::ostream* os) { *os << c.name; }

class ComplexSqrtTest : public ::testing::TestWithParam<SqrtCase> {};

TEST_P(ComplexSqrtTest, GivesThePrincipalRoot) {
    const SqrtCase& c = GetParam();
    const Complex r = complexSqrt(c.z);
    EXPECT_DOUBLE_EQ(r.re, c.root.re);
    EXPECT_DOUBLE_EQ(r.im, c.root.im);
    // EXPECT_DOUBLE_EQ accepts -0 for +0, so the sign of the imaginary part needs its own check;
    // it matters for positive_real, where that part is zero.
    EXPECT_EQ(std::signbit(r.im), std::signbit(c.root.im));
}

// For huge_parts_halved_first the modulus is about 2.12e308, above the largest double of about
// 1.8e308, so it cannot be formed unscaled. The expected parts are sqrt((|z| ± re)/2) with
// sqrt(1.5e308) factored out. For huge_negative_real_part, |z| + |re| overflows instead, and the
// small real part follows from 2·re·im = 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComplexSqrtTest,
    ::testing::Values(SqrtCase{"positive_real", {4.0, 0.0}, {2.0, 0.0}},
                      SqrtCase{"negative_real", {-4.0, 0.0}, {0.0, 2.0}},
                      SqrtCase{"positive_imaginary", {0.0, 8.0}, {2.0, 2.0}},
                      SqrtCase{"negative_imaginary", {0.0, -8.0}, {2.0, -2.0}},
                      SqrtCase{"first_quadrant", {3.0, 4.0}, {2.0, 1.0}},
                      SqrtCase{"second_quadrant", {-3.0, 4.0}, {1.0, 2.0}},
                      SqrtCase{"third_quadrant", {-3.0, -4.0}, {1.0, -2.0}},
                      SqrtCase{"fourth_quadrant", {3.0, -4.0}, {2.0, -1.0}},
                      SqrtCase{"huge_parts_halved_first", {1.5e308, 1.5e308},
                               {std::sqrt(1.5e308) * std::sqrt((std::sqrt(2.0) + 1.0) / 2.0),
                                std::sqrt(1.5e308) * std::sqrt((std::sqrt(2.0) - 1.0) / 2.0)}},
                      SqrtCase{"huge_negative_real_part", {-1.6e308, 1.0},
                               {0.5 / std::sqrt(1.6e308), std::sqrt(1.6e308)}}),
    [](const ::testing::TestParamInfo<SqrtCase>& row) { return std::string(row.param.name); });

// The NaN with a zero imaginary part matters because a shortcut for real input could leave the
// imaginary part of the root at 0.
TEST(ComplexSqrt, NanPartGivesNanInBothParts) {
    for (const Complex z : {Complex{kNan, 1.0}, Complex{1.0, kNan}, Complex{kNan, 0.0}}) {
        const Complex r = complexSqrt(z);
        EXPECT_TRUE(std::isnan(r.re));
        EXPECT_TRUE(std::isnan(r.im));
    }
}

TEST(ComplexSqrt, SquaresBackOverManyScales) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    // Powers of two up to 2^±300 leave room for the squares taken below, so the check itself
    // neither overflows nor loses its meaning to underflow.
    std::uniform_int_distribution<int> exponent(-300, 300);
    for (int n = 0; n < 5000; ++n) {
        const double scale = std::ldexp(1.0, exponent(rng));
        const Complex z{mantissa(rng) * scale, mantissa(rng) * scale};
        const Complex r = complexSqrt(z);
        // The real part is never negative for a principal root; a NaN fails this comparison too.
        ASSERT_GE(r.re, 0.0);
        // r² − z relative to |z|: a few rounding errors of the root.
        const Complex square{r.re * r.re - r.im * r.im, 2.0 * r.re * r.im};
        EXPECT_LE(modulus(Complex{square.re - z.re, square.im - z.im}), 8 * kUlp * modulus(z));
    }
}

// The quotient must be the exact expected double, not just a close one. For example (1 + 2i)/(2 +
// i) = (1 + 2i)(2 - i)/5 = 0.8 + 0.6i.
struct DivideCase {
    const char* name;
    Complex a;
    Complex b;
    Complex quotient;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const DivideCase& c, std::ostream* os) { *os << c.name; }

class ComplexDivideTest : public ::testing::TestWithParam<DivideCase> {};

// Bit for bit, signed zeros included: an exactly zero part of a stays +0.
TEST_P(ComplexDivideTest, MatchesBitForBit) {
    const DivideCase& c = GetParam();
    const Complex q = complexDivide(c.a, c.b);
    EXPECT_EQ(bits(q.re), bits(c.quotient.re)) << q.re;
    EXPECT_EQ(bits(q.im), bits(c.quotient.im)) << q.im;
}

// In real_divisor_zero_real_part, plain 0/-2 would give -0, but +0 is required. The two
// equal_magnitudes rows sit on the tie between scaling by the real and by the imaginary part of
// the divisor.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComplexDivideTest,
    ::testing::Values(DivideCase{"real_divisor", {3.0, -6.0}, {-3.0, 0.0}, {-1.0, 2.0}},
                      DivideCase{"real_divisor_zero_real_part", {0.0, 3.0}, {-2.0, 0.0}, {0.0, -1.5}},
                      DivideCase{"real_divisor_zero_imaginary_part", {3.0, -0.0}, {-2.0, 0.0}, {-1.5, 0.0}},
                      DivideCase{"imaginary_divisor", {4.0, 2.0}, {0.0, 2.0}, {1.0, -2.0}},
                      DivideCase{"imaginary_divisor_zero_real_part", {0.0, 4.0}, {0.0, 2.0}, {2.0, 0.0}},
                      DivideCase{"imaginary_divisor_zero_imaginary_part", {4.0, 0.0}, {0.0, -2.0}, {0.0, 2.0}},
                      DivideCase{"equal_magnitudes", {2.0, 0.0}, {1.0, 1.0}, {1.0, -1.0}},
                      DivideCase{"equal_magnitudes_negative", {0.0, 2.0}, {-1.0, 1.0}, {1.0, -1.0}},
                      DivideCase{"real_dominant", {1.0, 2.0}, {2.0, 1.0}, {0.8, 0.6}},
                      DivideCase{"imaginary_dominant", {1.0, 2.0}, {1.0, 2.0}, {1.0, 0.0}}),
    [](const ::testing::TestParamInfo<DivideCase>& row) { return std::string(row.param.name); });

// Squaring 2e300 would overflow to infinity. The common factor 1e300 cancels, leaving (1 + i)/(2 +
// i) = (3 + i)/5.
TEST(ComplexDivide, SmithsMethodAvoidsOverflowOfTheDivisorSquare) {
    const Complex q = complexDivide(Complex{1e300, 1e300}, Complex{2e300, 1e300});
    EXPECT_NEAR(q.re, 0.6, 4 * kUlp);
    EXPECT_NEAR(q.im, 0.2, 4 * kUlp);
}

// cs ≥ 0, cs² + |sn|² = 1, cs·f + sn·g = r and −conj(sn)·f + cs·g = 0.
void expectRotationIdentities(Complex f, Complex g) {
    double cs;
    Complex sn;
    Complex r;
    complexRotation(f, g, &cs, &sn, &r);
    // A failed ASSERT here leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_GE(cs, 0.0);
    EXPECT_NEAR(cs * cs + sn.re * sn.re + sn.im * sn.im, 1.0, 8 * kUlp);
    // Work with f and g scaled by an exact power of two near their size so
    // the checks themselves cannot overflow or underflow.
    const double size = std::max({std::fabs(f.re), std::fabs(f.im), std::fabs(g.re), std::fabs(g.im)});
    // At least one part of f or g must be nonzero, since ilogb(0) gives no usable exponent. A
    // largest part of 12 gives e = 3 and is scaled to 1.5.
    const int e = std::ilogb(size);
    const auto normalise = [e](Complex z) { return Complex{std::ldexp(z.re, -e), std::ldexp(z.im, -e)}; };
    const Complex fs = normalise(f);
    const Complex gs = normalise(g);
    // The rotation is linear, so r must be scaled by the same factor as f and g to stay
    // comparable.
    const Complex rs = normalise(r);
    const Complex image{cs * fs.re + (sn.re * gs.re - sn.im * gs.im), cs * fs.im + (sn.re * gs.im + sn.im * gs.re)};
    // This is -conj(sn)·f + cs·g written out in parts, with conj(sn)·f = (sn.re·f.re + sn.im·f.im)
    // + i(sn.re·f.im - sn.im·f.re).
    const Complex annihilated{-(sn.re * fs.re + sn.im * fs.im) + cs * gs.re,
                              -(sn.re * fs.im - sn.im * fs.re) + cs * gs.im};
    // Errors are measured against the length of the pair (f, g), which a rotation preserves, so
    // cancellation in one component does not tighten the bound.
    const double scale = std::hypot(modulus(fs), modulus(gs));
    EXPECT_LE(modulus(Complex{image.re - rs.re, image.im - rs.im}), 8 * kUlp * scale) << f.re << "," << g.re;
    EXPECT_LE(modulus(annihilated), 8 * kUlp * scale) << f.re << "," << g.re;
    // The variant without r gives the same rotation.
    double cs2;
    Complex sn2;
    complexRotation(f, g, &cs2, &sn2);
    // Exact bits are required, so a change to the arithmetic of one overload has to be matched in
    // the other.
    EXPECT_EQ(bits(cs2), bits(cs));
    EXPECT_EQ(bits(sn2.re), bits(sn.re));
    EXPECT_EQ(bits(sn2.im), bits(sn.im));
}

TEST(ComplexRotation, SatisfiesItsDefiningIdentitiesOverAllScales) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1000, 1000);
    for (int n = 0; n < 20000; ++n) {
        // Independent scales for f and g reach the tiny-f branch and both
        // rescaling loops.
        const double sf = std::ldexp(1.0, exponent(rng));
        const double sg = std::ldexp(1.0, exponent(rng));
        expectRotationIdentities(Complex{mantissa(rng) * sf, mantissa(rng) * sf},
                                 Complex{mantissa(rng) * sg, mantissa(rng) * sg});
    }
}

// Only g is stored, because the expected rotation is computed from it in the test.
struct ZeroFCase {
    const char* name;
    Complex g;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const ZeroFCase& c, std::ostream* os) { *os << c.name; }

class ComplexRotationZeroF : public ::testing::TestWithParam<ZeroFCase> {};

// With f = 0 the rotation only turns g onto the positive real axis:
// cs = 0, sn = conj(g)/|g|, r = |g|, never 0/0.
TEST_P(ComplexRotationZeroF, TurnsGOntoTheRealAxis) {
    const Complex g = GetParam().g;
    double cs;
    Complex sn;
    Complex r;
    complexRotation(Complex{0.0, 0.0}, g, &cs, &sn, &r);
    EXPECT_EQ(bits(cs), bits(0.0));
    const double magnitude = std::hypot(g.re, g.im);
    // The tolerance is relative. For the subnormal row it underflows to 0, so there r must equal
    // the magnitude exactly.
    EXPECT_NEAR(r.re, magnitude, 2 * kUlp * magnitude);
    EXPECT_EQ(r.im, 0.0);
    // For g = 3 + 4i this expects sn = 0.6 - 0.8i and r = 5.
    EXPECT_NEAR(sn.re, g.re / magnitude, 2 * kUlp);
    EXPECT_NEAR(sn.im, -g.im / magnitude, 2 * kUlp);
    expectRotationIdentities(Complex{0.0, 0.0}, g);
}

// Squaring the parts directly would underflow to 0 for tiny_scaled_up and overflow for
// huge_scaled_down.
INSTANTIATE_TEST_SUITE_P(Cases, ComplexRotationZeroF,
                         ::testing::Values(ZeroFCase{"ordinary", {3.0, 4.0}}, ZeroFCase{"negative_real", {-2.0, 0.0}},
                                           ZeroFCase{"imaginary", {0.0, -7.0}},
                                           ZeroFCase{"tiny_scaled_up", {1e-200, -3e-200}},
                                           ZeroFCase{"huge_scaled_down", {-1e300, 1e300}},
                                           ZeroFCase{"subnormal", {4e-320, 0.0}}),
                         [](const ::testing::TestParamInfo<ZeroFCase>& row) { return std::string(row.param.name); });

// With both operands zero, cs must be 1, so a zero g takes precedence over the zero f rule that
// gives cs = 0. Here r keeps the value of f, even when that is complex.
TEST(ComplexRotation, ZeroGLeavesFUnchanged) {
    for (const Complex f : {Complex{3.0, -1.0}, Complex{1e-200, 2e-200}, Complex{0.0, 0.0}}) {
        double cs;
        Complex sn;
        Complex r;
        complexRotation(f, Complex{0.0, 0.0}, &cs, &sn, &r);
        EXPECT_EQ(cs, 1.0);
        EXPECT_EQ(sn.re, 0.0);
        EXPECT_EQ(sn.im, 0.0);
        EXPECT_EQ(r.re, f.re);
        EXPECT_EQ(r.im, f.im);
    }
}

// The 3-4-5 triangle gives cs = 3/5, sn = 4/5 and r = 5; the imaginary parts must be exactly zero,
// not just small.
TEST(ComplexRotation, RealOperandsGiveTheRealRotation) {
    double cs;
    Complex sn;
    Complex r;
    complexRotation(Complex{3.0, 0.0}, Complex{4.0, 0.0}, &cs, &sn, &r);
    EXPECT_DOUBLE_EQ(cs, 0.6);
    EXPECT_DOUBLE_EQ(sn.re, 0.8);
    EXPECT_EQ(sn.im, 0.0);
    EXPECT_DOUBLE_EQ(r.re, 5.0);
    EXPECT_EQ(r.im, 0.0);
}

}  // namespace
}  // namespace thulcara
