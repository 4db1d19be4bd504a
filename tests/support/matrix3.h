// Exact 3×3 helpers shared by the generated-data headers of the tests.
#pragma once

#include <array>

namespace thulcara::testing {

inline constexpr double kPi = 3.141592653589793;

/// Inverse of a row-major 3×3 matrix by its adjugate.
inline std::array<double, 9> inverse3(const std::array<double, 9>& s) {
    const double c00 = s[4] * s[8] - s[5] * s[7];
    const double c01 = s[5] * s[6] - s[3] * s[8];
    const double c02 = s[3] * s[7] - s[4] * s[6];
    const double det = s[0] * c00 + s[1] * c01 + s[2] * c02;
    return {c00 / det, (s[2] * s[7] - s[1] * s[8]) / det, (s[1] * s[5] - s[2] * s[4]) / det,
            c01 / det, (s[0] * s[8] - s[2] * s[6]) / det, (s[2] * s[3] - s[0] * s[5]) / det,
            c02 / det, (s[1] * s[6] - s[0] * s[7]) / det, (s[0] * s[4] - s[1] * s[3]) / det};
}

}  // namespace thulcara::testing
