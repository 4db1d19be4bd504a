// The tool's calls into the library: bulk 3D and 2D calibration, the
// sequential filter over a log, measurement selection and gravity, with the
// rescaling of the readings that keeps each method in the range its fixed
// constants were made for.
//
// Rescaling. Readings m are multiplied by a factor k before the library sees
// them; the library's result (S', h') for the scaled readings is mapped back
// to the input's unit as S = S'·k, h = h'/k, so that S·(m − h) = S'·(k·m − h').
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "thulcara/types.hpp"

namespace thulcara::tool {

/// A hard/soft-iron calibration in the input's unit: calibrated = S·(m − h).
struct Calibration {
    std::array<double, 9> softIron{};  ///< S row-major: S(r, c) at index 3r + c
    Vec3 hardIron{};                   ///< h, units of the readings
};

/// True when all 12 numbers of c are finite.
[[nodiscard]] bool isFinite(const Calibration& c);

/// S·(m − h) for each reading (input unit in, calibrated unit out).
[[nodiscard]] std::vector<Vec3> applyCalibration(const Calibration& c,
                                                 const std::vector<Vec3>& readings);

/// The identity calibration scaled by k: S = k·I, h = 0.
[[nodiscard]] Calibration scaledIdentity(double k);

/// Reference field of the library's dipole model at latitude, longitude
/// (degrees): horizontal and vertical (positive down) intensity and the total
/// intensity in gauss, and the inclination (dip) in degrees, positive down.
struct ReferenceField {
    double horizontal = 0.0;
    double vertical = 0.0;
    double intensity = 0.0;
    double inclinationDegrees = 0.0;
};
[[nodiscard]] ReferenceField referenceFieldAt(double latitude, double longitude);

/// Median of |m| over the readings (NaN for none).
[[nodiscard]] double medianMagnitude(const std::vector<Vec3>& readings);

/// Gravity direction (unit, pointing up, sensor axes) of each attitude
/// (yaw, pitch, roll in radians), from the library.
[[nodiscard]] std::vector<Vec3> gravityDirections(const std::vector<Vec3>& attitudes);

/// Bulk 3D fit with an initial state chosen by method (1 or 2; others give
/// the library's all-zero start). readings in any unit, scaled by k before
/// the call; the result is mapped back. attitudes in radians, same count.
[[nodiscard]] Calibration calibrateBulk3d(const std::vector<Vec3>& readings,
                                          const std::vector<Vec3>& attitudes, double latitude,
                                          double longitude, int method, double k);

/// Bulk 3D fit from the initial state x0 (13 doubles, the filter's layout) in
/// the input's unit: it is mapped to the scaled readings (S/k, h·k) first.
[[nodiscard]] Calibration calibrateBulk3dFrom(const std::array<double, 13>& x0,
                                              const std::vector<Vec3>& readings,
                                              const std::vector<Vec3>& attitudes, double latitude,
                                              double longitude, double k);

/// Bulk 2D fit (sensor turned about the vertical at nearly constant tilt).
[[nodiscard]] Calibration calibrateBulk2d(const std::vector<Vec3>& readings,
                                          const std::vector<Vec3>& attitudes, double latitude,
                                          double longitude, double k);

/// The sequential filter run over all readings with their gravity directions
/// (unit, up), readings scaled by k. result is the final state's calibration
/// mapped back; when keepTrajectory, trajectory[i] is the state after sample
/// i mapped back to the input unit (elements 0–8 times k, 9–11 over k,
/// element 12 unchanged).
struct FilterRun {
    Calibration result;
    std::array<double, 13> finalState{};
    std::vector<std::array<double, 13>> trajectory;
};
[[nodiscard]] FilterRun runSequentialFilter(const std::vector<Vec3>& readings,
                                            const std::vector<Vec3>& gravity, double k,
                                            bool keepTrajectory);

/// Runs the 2D measurement selection over a stream, in order, and returns
/// the indices of the kept samples. attitudes in radians (converted to the
/// degrees the selection takes), gyro in rad/s, sampleRate in samples per
/// second.
[[nodiscard]] std::vector<std::size_t> selectMeasurements(const std::vector<Vec3>& readings,
                                                          const std::vector<Vec3>& attitudes,
                                                          const std::vector<Vec3>& gyro,
                                                          int sampleRate);

/// Gravity direction of one attitude (radians).
[[nodiscard]] Vec3 gravityFromYpr(const Vec3& ypr);

}  // namespace thulcara::tool
