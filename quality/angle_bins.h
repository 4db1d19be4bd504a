// Bins of directions by angle, as the coverage figures count them, without an
// arc tangent per point where the answer is certain without one.
#pragma once

#include <algorithm>
#include <cmath>

namespace thulcara::quality {

/// An arc tangent of z in [0, 1] within 1e-7 rad (after Abramowitz and Stegun
/// 4.4.49, a polynomial in z of degree 15).
inline double arcTangentOfUnitRatio(double z) {
    const double z2 = z * z;
    double p = -0.0040540580;
    p = p * z2 + 0.0218612288;
    p = p * z2 - 0.0559098861;
    p = p * z2 + 0.0964200441;
    p = p * z2 - 0.1390853351;
    p = p * z2 + 0.1994653599;
    p = p * z2 - 0.3332985605;
    p = p * z2 + 0.9999993329;
    return p * z;
}

/// The bin clamp(floor((atan2(y, x) + π) / (2π) · bins), 0, bins − 1), the
/// same bin for every (x, y). The polynomial places the angle within 1e-7 rad;
/// a point within 1e-4 of a bin edge (in bins), on an axis's sign change or
/// not finite takes std::atan2, so the bin never differs from the one atan2
/// gives; a NaN coordinate gives bin 0.
inline int angleBin(double y, double x, int bins) {
    constexpr double kPi = 3.141592653589793;
    const auto exact = [&] {
        const double angle = std::atan2(y, x) + kPi;
        // A NaN coordinate has no angle; bin 0 keeps the conversion defined.
        if (std::isnan(angle)) return 0;
        return std::clamp(static_cast<int>(angle / (2.0 * kPi) * bins), 0, bins - 1);
    };
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (!(ax > 0.0) || !(ay > 0.0) || !std::isfinite(ax) || !std::isfinite(ay)) {
        return exact();
    }
    double angle = ay <= ax ? arcTangentOfUnitRatio(ay / ax) : kPi / 2.0 - arcTangentOfUnitRatio(ax / ay);
    if (x < 0.0) angle = kPi - angle;
    if (y < 0.0) angle = -angle;
    const double t = (angle + kPi) / (2.0 * kPi) * bins;
    const double whole = std::floor(t);
    if (t - whole < 1e-4 || t - whole > 1.0 - 1e-4) {
        return exact();
    }
    return std::clamp(static_cast<int>(whole), 0, bins - 1);
}

/// hypot(x, y) > limit for a limit far above the smallest normal number, with
/// std::hypot only where x² + y² lies within 1e-7 of limit² (both roundings are
/// within a few units in the last place there).
inline bool lengthAbove(double x, double y, double limit) {
    const double squares = x * x + y * y;
    const double limitSquared = limit * limit;
    if (squares > limitSquared * (1.0 + 1e-7)) return true;
    if (squares < limitSquared * (1.0 - 1e-7)) return false;
    return std::hypot(x, y) > limit;
}

}  // namespace thulcara::quality
