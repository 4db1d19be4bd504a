// Generated attitudes and fields for the quality tests: the attitude
// convention of the library (C = Rx(roll)·Ry(pitch)·Rz(yaw) maps
// north-east-down to sensor axes) written out directly.
#pragma once

#include <array>
#include <cmath>

#include "tests/support/matrix3.h"
#include "thulcara/types.hpp"

namespace thulcara::testing {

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

#include <random>
#include <vector>

#include "models/reference_field.h"

namespace thulcara::testing {

/// Attitudes spread over the sphere: yaw turns 1.5 times, roll 4 times and
/// pitch swings ±80° five times over count samples.
inline Vec3 sphereAttitude(double s) {
    return {2.0 * kPi * 1.5 * s, 1.4 * std::sin(2.0 * kPi * 5.0 * s), 2.0 * kPi * 4.0 * s};
}
inline std::vector<Vec3> sphereAttitudes(int count) {
    std::vector<Vec3> attitudes;
    for (int i = 0; i < count; ++i) {
        attitudes.push_back(sphereAttitude(static_cast<double>(i) / count));
    }
    return attitudes;
}

/// The library's reference field at a site: north-east-down vector (gauss)
/// and inclination (degrees, positive down).
struct SiteField {
    Vec3 northEastDown{};
    double intensity = 0.0;
    double inclinationDegrees = 0.0;
};
inline SiteField siteField(double latitude, double longitude) {
    SiteField f;
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(latitude, longitude, &horizontal, &vertical);
    f.northEastDown = {horizontal, 0.0, vertical};
    f.intensity = std::hypot(horizontal, vertical);
    f.inclinationDegrees = std::atan2(vertical, horizontal) / kDegrees;
    return f;
}

/// Raw readings m = S⁻¹·C·n + h + noise of a true calibration (S row-major,
/// h) at the given attitudes, with Gaussian noise of magneticNoise (reading
/// units) per axis; the attitudes handed back carry attitudeNoise (radians)
/// per angle. inverseSoftIron is S⁻¹ (row-major).
struct NoisyLog {
    std::vector<Vec3> readings;
    std::vector<Vec3> attitudes;  // as measured (noisy)
    std::vector<Vec3> gravity;    // of the measured attitudes
};
inline NoisyLog noisyLog(const std::array<double, 9>& inverseSoftIron, const Vec3& hardIron,
                         const Vec3& field, const std::vector<Vec3>& attitudes,
                         double magneticNoise, double attitudeNoise, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    NoisyLog log;
    for (const Vec3& ypr : attitudes) {
        const Vec3 b = sensorFromNed(ypr, field);
        Vec3 m{};
        for (std::size_t r = 0; r < 3; ++r) {
            m[r] = inverseSoftIron[3 * r] * b[0] + inverseSoftIron[3 * r + 1] * b[1] +
                   inverseSoftIron[3 * r + 2] * b[2] + hardIron[r] + magneticNoise * normal(random);
        }
        log.readings.push_back(m);
        Vec3 measured = ypr;
        for (double& angle : measured) {
            angle += attitudeNoise * normal(random);
        }
        log.attitudes.push_back(measured);
        log.gravity.push_back(gravityUp(measured));
    }
    return log;
}

}  // namespace thulcara::testing
