// Argument checks and measurement arrangement shared by the two calibration
// classes. The C entry points check nothing, so the object layer checks every
// span against the element count the core will touch and throws before it
// calls or writes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "thulcara/maths/vector3.hpp"
#include "thulcara/maths/yaw_pitch_roll.hpp"

namespace thulcara {

/// Elements of a vector, an attitude triple and a hard-iron result.
inline constexpr std::size_t kTripleSize = 3;
/// Elements of a 3×3 matrix result.
inline constexpr std::size_t kMatrixSize = 9;

/// Throws std::out_of_range "<method>: <parameter> needs at least <needed>
/// elements, got <given>" when given < needed.
void requireAtLeast(const char* method, const char* parameter, std::size_t needed,
                    std::size_t given);

/// Throws std::out_of_range "<method>: <parameter> needs exactly <needed>
/// elements (<reason>), got <given>" when given ≠ needed.
void requireExactly(const char* method, const char* parameter, std::size_t needed,
                    std::size_t given, const char* reason);

/// Checks a measurement count for the N×3 wrappers of the C interface:
/// throws std::out_of_range when count is 0 and std::length_error when 3·count
/// exceeds INT32_MAX (the element count a wrapper can describe). Returns the
/// count as the wrapper's row count.
std::int32_t requireMeasurementCount(const char* method, const char* parameter,
                                     std::size_t count);

/// Arranges N = magneticMeasurements.size() readings and the first N attitudes
/// as two N×3 column-major arrays: arrangedMagnetic[i], [N + i], [2N + i] =
/// components 0, 1, 2 of reading i; the same for arrangedAttitudes. Only the
/// first 3N elements of each output are written. Throws std::out_of_range
/// (writing nothing) when fewer than N attitudes or fewer than 3N output
/// elements are given. The outputs must not overlap the inputs.
void arrangeMeasurements(
    const char* method,
    std::span<const Thulcara::Maths::LinearAlgebra::Vector3> magneticMeasurements,
    std::span<const Thulcara::Maths::Kinematics::YawPitchRoll> yprMeasurements,
    std::span<double> arrangedMagnetic, std::span<double> arrangedAttitudes);

}  // namespace thulcara
