// Generated attitudes and fields for the quality tests: the attitude
// convention of the library (C = Rx(roll)·Ry(pitch)·Rz(yaw) maps
// north-east-down to sensor axes) written out directly.
#pragma once

#include <cmath>

#include "thulcara/types.hpp"

namespace thulcara::testing {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kDegrees = kPi / 180.0;

/// C·v for attitude ypr (yaw, pitch, roll in radians): a north-east-down
/// vector v in sensor axes.
inline Vec3 sensorFromNed(const Vec3& ypr, const Vec3& v) {
    const double cy = std::cos(ypr[0]), sy = std::sin(ypr[0]);
    const double cp = std::cos(ypr[1]), sp = std::sin(ypr[1]);
    const double cr = std::cos(ypr[2]), sr = std::sin(ypr[2]);
    const Vec3 afterYaw{cy * v[0] + sy * v[1], -sy * v[0] + cy * v[1], v[2]};
    const Vec3 afterPitch{cp * afterYaw[0] - sp * afterYaw[2], afterYaw[1],
                          sp * afterYaw[0] + cp * afterYaw[2]};
    return {afterPitch[0], cr * afterPitch[1] + sr * afterPitch[2],
            -sr * afterPitch[1] + cr * afterPitch[2]};
}

/// Gravity direction (unit, up, sensor axes) of attitude ypr (radians).
inline Vec3 gravityUp(const Vec3& ypr) { return sensorFromNed(ypr, {0.0, 0.0, -1.0}); }

}  // namespace thulcara::testing
