/// @file
/// Attitude as yaw, pitch and roll, the host mathematics library's attitude
/// type as the calibration object layer uses it. A host with an attitude type
/// of its own adapts here: the layer reads elements 0, 1, 2 through
/// operator[] and needs nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>

namespace Thulcara::Maths::Kinematics {

/// Yaw, pitch and roll of the sensor relative to north-east-down, in the unit
/// the receiving method names (radians for the bulk calibrations, degrees for
/// the 2D measurement selection); the type converts nothing. The attitude
/// matrix is C = Rx(roll)·Ry(pitch)·Rz(yaw), mapping north-east-down to sensor
/// axes.
class YawPitchRoll {
public:
    /// Zero yaw, pitch and roll: sensor axes aligned with north, east, down.
    constexpr YawPitchRoll() = default;

    constexpr YawPitchRoll(double yaw, double pitch, double roll) : angles_{yaw, pitch, roll} {}

    /// Element index (0 = yaw, 1 = pitch, 2 = roll). Unchecked, as
    /// std::array::operator[].
    constexpr double& operator[](std::size_t index) { return angles_[index]; }
    constexpr const double& operator[](std::size_t index) const { return angles_[index]; }

    /// Element index; throws std::out_of_range unless index < 3.
    constexpr double& at(std::size_t index) { return angles_.at(index); }
    constexpr const double& at(std::size_t index) const { return angles_.at(index); }

    constexpr double yaw() const { return angles_[0]; }
    constexpr double pitch() const { return angles_[1]; }
    constexpr double roll() const { return angles_[2]; }

    /// Number of elements (3).
    static constexpr std::size_t size() { return 3; }

    /// Element-wise IEEE comparison: NaN differs from everything, -0 equals +0.
    friend constexpr bool operator==(const YawPitchRoll&, const YawPitchRoll&) = default;

    /// Writes "(yaw, pitch, roll)" with enough digits to tell any two doubles apart.
    friend std::ostream& operator<<(std::ostream& stream, const YawPitchRoll& attitude) {
        const std::streamsize precision =
            stream.precision(std::numeric_limits<double>::max_digits10);
        stream << '(' << attitude[0] << ", " << attitude[1] << ", " << attitude[2] << ')';
        stream.precision(precision);
        return stream;
    }

private:
    std::array<double, 3> angles_{};
};

}  // namespace Thulcara::Maths::Kinematics
