/*
 * Powers and remainders settle their special cases by explicit tests before reaching std::pow or
 * std::fmod. Rounding feeds the remainder's near-integer test, and the two fixed-size norms pass
 * their elements through one shared running scale. No state is kept between calls.
 */
#include "runtime/scalar_math.h"

#include <cmath>

#include "runtime/non_finite.h"

namespace thulcara {

namespace {

constexpr double kMachineEpsilon = 2.220446049250313e-16;
constexpr double kIntegralMagnitude = 4503599627370496.0;  // 2^52
constexpr double kSqrtTwo = 1.4142135623730951;

double scaledNorm(const double* v, int count) {
    ScaledSquareSum sum;
    for (int k = 0; k < count; ++k) sum.add(v[k]);
    return sum.length();
}

}  // namespace

double safePower(double base, double exponent) {
    if (isNotANumber(base) || isNotANumber(exponent)) {
        return kNotANumber;
    }
    if (isInfinite(exponent)) {
        const double magnitude = std::fabs(base);
        if (magnitude == 1.0) {
            return kNotANumber;
        }
        if (magnitude > 1.0) {
            return exponent > 0.0 ? kPositiveInfinity : 0.0;
        }
        return exponent > 0.0 ? 0.0 : kPositiveInfinity;
    }
    const double exponentMagnitude = std::fabs(exponent);
    if (exponentMagnitude == 0.0) {
        return 1.0;
    }
    if (exponentMagnitude == 1.0) {
        return exponent > 0.0 ? base : 1.0 / base;
    }
    if (exponent == 2.0) {
        return base * base;
    }
    if (exponent == 0.5 && base >= 0.0) {
        return std::sqrt(base);
    }
    // An exponent above its floor has a fractional part.
    if (base < 0.0 && exponent > std::floor(exponent)) {
        return kNotANumber;
    }
    return std::pow(base, exponent);
}

double roundHalfAway(double x) {
    // From 2^52 upwards every double is already an integer.
    if (std::fabs(x) < kIntegralMagnitude) {
        if (x >= 0.5) {
            return std::floor(x + 0.5);
        }
        if (x > -0.5) {
            return -0.0;
        }
        return std::ceil(x - 0.5);
    }
    return x;
}

double safeRemainder(double a, double b) {
    const double truncated = b < 0.0 ? std::ceil(b) : std::floor(b);
    const bool finiteOperands =
        !isNotANumber(a) && !isInfinite(a) && !isNotANumber(b) && !isInfinite(b);
    if (b != 0.0 && b != truncated && finiteOperands) {
        const double quotient = a / b;
        // For 0.3 and 0.1 the quotient is about 4.4e-16 below 3, within the tolerance of about
        // 6.7e-16, so the result is 0 where fmod would give nearly 0.1.
        if (std::fabs(quotient - roundHalfAway(quotient)) <= kMachineEpsilon * std::fabs(quotient)) {
            return 0.0;
        }
    }
    return std::fmod(a, b);
}

double safeHypot(double a, double b) {
    const double p = std::fabs(a);
    const double q = std::fabs(b);
    if (p < q) {
        const double ratio = p / q;
        return q * std::sqrt(ratio * ratio + 1.0);
    }
    if (p > q) {
        const double ratio = q / p;
        return p * std::sqrt(ratio * ratio + 1.0);
    }
    // Reached when the magnitudes are equal or one is NaN, as NaN fails both comparisons. A NaN in
    // p passes through the product below, which also keeps two zeros or two infinities from
    // forming a NaN ratio.
    if (isNotANumber(q)) {
        return q;
    }
    return p * kSqrtTwo;
}

double scaledNorm3(const double* v) { return scaledNorm(v, 3); }

double scaledNorm2(const double* v) { return scaledNorm(v, 2); }

}  // namespace thulcara
