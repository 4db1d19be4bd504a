// Generated logs for the calibration API tests and its subsystems (alignment,
// ellipsoid, refinement): a sensor turned smoothly through many orientations,
// with time, yaw/pitch/roll, magnetometer, accelerometer and gyroscope
// streams, and the faults a real log has: a magnetometer lag, a mounting
// rotation between the magnetometer and the attitude frame, accelerometer
// disturbance during fast motion, and spikes.
//
// Model: C(t) = Rx(roll)·Ry(pitch)·Rz(yaw) maps north-east-down to sensor
// axes; the body field is b(t) = C(t)·(H, 0, V); the raw reading reported at
// time t is m = S⁻¹·R·b(t − lag) + h + noise, R the mounting rotation, so the
// calibration that maps m back onto b is S_fit = Rᵀ·S with hard iron h.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/matrix3.h"
#include "thulcara/calibration.hpp"
#include "thulcara/types.hpp"

namespace thulcara::testing {

struct LogRecipe {
    std::size_t count = 1500;
    double rate = 50.0;                 ///< samples per second
    double speed = 1.0;                 ///< multiplies every angular frequency
    double lagSeconds = 0.0;            ///< magnetometer lag behind the attitude
    std::array<double, 9> softIron{1.12, 0.05, -0.03, 0.05, 0.91, 0.06, -0.03, 0.06, 1.05};
    Vec3 hardIron{21.0, -13.0, 8.0};    ///< in the log's unit
    double unit = 100.0;                ///< readings per gauss (100: µT)
    Vec3 mountingAxis{0.0, 0.0, 1.0};   ///< axis of R (unit)
    double mountingDegrees = 0.0;       ///< angle of R
    double magneticNoise = 0.0;         ///< SD per component, fraction of the intensity
    double accelerationNoisePerRate = 0.0;  ///< disturbance SD (m/s²) per rad/s of motion
    double spikeFraction = 0.0;         ///< share of readings replaced by spikes
    double spikeSize = 5.0;             ///< spike size in intensities
    bool planar = false;                ///< turn about the vertical with a small wobble
    double latitude = 52.51;
    double longitude = 13.33;
    std::uint64_t seed = 7;
};

struct GeneratedLog {
    std::vector<double> time;
    std::vector<Vec3> magnetic;
    std::vector<Vec3> attitude;
    std::vector<Vec3> acceleration;
    std::vector<Vec3> gyroscope;
    std::vector<bool> spike;
    HardSoftIron truth;  ///< S_fit = Rᵀ·S (gauss per log unit), h

    [[nodiscard]] CalibrationInput input() const {
        CalibrationInput in;
        in.magnetic = magnetic;
        in.attitude = attitude;
        in.acceleration = acceleration;
        in.gyroscope = gyroscope;
        in.time = time;
        return in;
    }
};

namespace detail {

using Mat3 = std::array<double, 9>;  // row-major

inline Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) c[3 * r + k] += a[3 * r + j] * b[3 * j + k];
    return c;
}

inline Vec3 rotate(const Mat3& a, const Vec3& v) {
    return {a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
            a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
}

inline Mat3 transpose(const Mat3& a) {
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

/// Rotation by angle (rad) about the unit axis (Rodrigues).
inline Mat3 rotation(const Vec3& n, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    return {t * n[0] * n[0] + c,        t * n[0] * n[1] - s * n[2], t * n[0] * n[2] + s * n[1],
            t * n[0] * n[1] + s * n[2], t * n[1] * n[1] + c,        t * n[1] * n[2] - s * n[0],
            t * n[0] * n[2] - s * n[1], t * n[1] * n[2] + s * n[0], t * n[2] * n[2] + c};
}

/// C = Rx(roll)·Ry(pitch)·Rz(yaw), NED → sensor.
inline Mat3 attitudeMatrix(const Vec3& ypr) {
    const double cy = std::cos(ypr[0]), sy = std::sin(ypr[0]);
    const double cp = std::cos(ypr[1]), sp = std::sin(ypr[1]);
    const double cr = std::cos(ypr[2]), sr = std::sin(ypr[2]);
    const Mat3 rz{cy, sy, 0, -sy, cy, 0, 0, 0, 1};
    const Mat3 ry{cp, 0, -sp, 0, 1, 0, sp, 0, cp};
    const Mat3 rx{1, 0, 0, 0, cr, sr, 0, -sr, cr};
    return multiply(rx, multiply(ry, rz));
}

/// Smooth attitude at time t: yaw sweeps, pitch and roll swing widely (or
/// wobble a few degrees for a planar log).
inline Vec3 attitudeAt(double t, const LogRecipe& r) {
    const double w = r.speed;
    if (r.planar) {
        return {std::remainder(0.9 * w * t, 2.0 * kPi), 0.06 * std::sin(0.7 * w * t) + 0.02,
                0.05 * std::cos(1.1 * w * t) - 0.03};
    }
    return {std::remainder(0.45 * w * t + 0.8 * std::sin(0.21 * w * t), 2.0 * kPi),
            1.2 * std::sin(0.31 * w * t + 0.4), std::remainder(2.6 * std::sin(0.17 * w * t) +
                                                                   0.9 * std::sin(0.53 * w * t),
                                                               2.0 * kPi)};
}

}  // namespace detail

/// A log by the recipe (deterministic by seed).
inline GeneratedLog generateLog(const LogRecipe& r) {
    using namespace detail;
    const ReferenceField field = referenceField(r.latitude, r.longitude);
    const Vec3 ned{field.horizontal, 0.0, field.vertical};
    const Mat3 mount = rotation(r.mountingAxis, r.mountingDegrees * kPi / 180.0);
    const Mat3 sInverse = inverse3(r.softIron);
    std::mt19937_64 rng(r.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    GeneratedLog log;
    // S_fit maps raw readings (log unit) to gauss: (Rᵀ·S) / unit.
    const Mat3 fitted = multiply(transpose(mount), r.softIron);
    for (std::size_t i = 0; i < 9; ++i) log.truth.softIron[i] = fitted[i] / r.unit;
    log.truth.hardIron = r.hardIron;

    const double dt = 1.0 / r.rate;
    constexpr double kStep = 1e-5;  // finite-difference step for the body rate (s)
    for (std::size_t i = 0; i < r.count; ++i) {
        const double t = 3.0 + static_cast<double>(i) * dt;
        const Vec3 ypr = attitudeAt(t, r);
        const Mat3 c = attitudeMatrix(ypr);
        // Ċ = −[ω]×·C, so C(t + ε)·C(t)ᵀ ≈ I − ε·[ω]×.
        const Mat3 d = multiply(attitudeMatrix(attitudeAt(t + kStep, r)), transpose(c));
        const Vec3 omega{(d[5] - d[7]) / (2.0 * kStep), (d[6] - d[2]) / (2.0 * kStep),
                         (d[1] - d[3]) / (2.0 * kStep)};
        const double rate = std::sqrt(omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2]);

        const Mat3 lagged = attitudeMatrix(attitudeAt(t - r.lagSeconds, r));
        Vec3 body = rotate(mount, rotate(lagged, ned));
        for (double& v : body) v += r.magneticNoise * field.intensity * normal(rng);
        const Vec3 raw = rotate(sInverse, body);
        Vec3 m{};
        for (std::size_t k = 0; k < 3; ++k) m[k] = raw[k] * r.unit + r.hardIron[k];
        const bool spike = r.spikeFraction > 0.0 && uniform(rng) < r.spikeFraction;
        if (spike) {
            for (std::size_t k = 0; k < 3; ++k) m[k] += r.spikeSize * field.intensity * r.unit * normal(rng);
        }
        // Accelerometer: gravity up (9.80665 m/s²) plus a disturbance that
        // grows with the motion.
        const Vec3 up = rotate(c, Vec3{0.0, 0.0, -9.80665});
        Vec3 acc{};
        for (std::size_t k = 0; k < 3; ++k) acc[k] = up[k] + r.accelerationNoisePerRate * rate * normal(rng);

        log.time.push_back(t);
        log.magnetic.push_back(m);
        log.attitude.push_back(ypr);
        log.acceleration.push_back(acc);
        log.gyroscope.push_back(omega);
        log.spike.push_back(spike);
    }
    return log;
}

/// Largest entry difference of a from b, relative to b's largest entry (S and
/// h each against their own scale); infinity where a difference is not a
/// number, so a failed fit never passes as close.
inline double relativeDifference(const HardSoftIron& a, const HardSoftIron& b) {
    double scaleS = 0.0;
    double scaleH = 0.0;
    for (double v : b.softIron) scaleS = std::max(scaleS, std::fabs(v));
    for (double v : b.hardIron) scaleH = std::max(scaleH, std::fabs(v));
    double worst = 0.0;
    const auto take = [&worst](double d) {
        worst = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(worst, d);
    };
    for (std::size_t i = 0; i < 9; ++i) take(std::fabs(a.softIron[i] - b.softIron[i]) / scaleS);
    for (std::size_t i = 0; i < 3; ++i) take(std::fabs(a.hardIron[i] - b.hardIron[i]) / scaleH);
    return worst;
}

/// The bulk 3D fit with attitude at the recipe's default site, no lag, the
/// general soft iron and no cross-check: the plain fit the subsystem tests
/// compare against the truth.
inline CalibrationOptions plainBulkOptions() {
    CalibrationOptions options;
    options.latitude = 52.51;
    options.longitude = 13.33;
    options.lag = LagMode::Off;
    options.softIron = SoftIronModel::General;
    options.crossCheckLimitDegrees = 0.0;
    return options;
}

}  // namespace thulcara::testing
