// The library-wide non-finite values: +infinity, -infinity and a quiet NaN.
//
// They are constants of the program, so every helper sees the right values
// whether or not ThulcaraAlgorithms_initialize has run; initialising them
// again is a no-op. They are the only data the core holds outside a call.
#pragma once

#include <limits>

namespace thulcara {

inline constexpr double kPositiveInfinity = std::numeric_limits<double>::infinity();
inline constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
inline constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

/// Sets the three non-finite values. They are compile-time constants, so this
/// only exists to keep the library lifecycle explicit.
void initNonFiniteConstants();

}  // namespace thulcara
