/// @file
/// Quality report of a magnetometer calibration: figures of a set of readings
/// before and after calibration, and a verdict (good or poor) built from named
/// criteria, each with a plain warning that says what to do.
///
/// What it is for. A calibration that lowers the spread of the field's
/// magnitude is not necessarily a good one: a rotation of the sensor axes, a
/// lag between magnetometer and attitude or a wrong field model leave the
/// magnitude round and the heading wrong. The figures here let a user see
/// what the data supports: the relative magnitude error against a target
/// (the reference intensity or unit length), the angle between field and
/// gravity (constant, 90° + inclination, for a good calibration), how much of
/// the sphere or of the heading circle the readings cover, and whether they
/// lie near one plane.
///
/// The same functions serve the command-line tool, the Python package and the
/// browser page, so that all three print the same figures and verdict. Every
/// type is a plain struct and every function takes caller-owned vectors and
/// returns by value: no callbacks, no globals, no I/O.
///
/// Units. Readings in any consistent unit; gravity directions are vectors
/// pointing up in sensor axes (any length, normalised here); angles in
/// degrees; relative errors and shares as fractions (0.01 = 1 %).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "thulcara/hsi_export.h"
#include "thulcara/types.hpp"

namespace thulcara {

/// Equal-area direction bins on the sphere: kSphereBands bands of equal
/// height in the direction's z component, each cut into kSphereSectors
/// sectors of equal azimuth.
inline constexpr int kSphereBands = 6;
inline constexpr int kSphereSectors = 12;
inline constexpr int kSphereBins = kSphereBands * kSphereSectors;
/// Heading sectors of 10 degrees about the mean gravity direction.
inline constexpr int kHeadingBins = 36;

/// Figures of one set of readings. Relative errors are fractions (0.01 = 1 %).
struct QualityFigures {
    std::size_t samples = 0;
    double target = 0.0;                ///< magnitude the readings are compared with
    double magnitudeRms = 0.0;          ///< RMS of (|v| − target) / target
    double magnitudeWorst = 0.0;        ///< largest |(|v| − target) / target|
    double angleMeanDegrees = 0.0;      ///< mean angle between field and gravity (degrees)
    double angleSpreadDegrees = 0.0;    ///< standard deviation of that angle (degrees)
    double sphereCoverage = 0.0;        ///< share of the kSphereBins holding a direction
    double headingCoverage = 0.0;       ///< share of the kHeadingBins holding a heading
    double planarity = 0.0;             ///< smallest over largest eigenvalue of the
                                        ///< readings' covariance (1 sphere, 0 plane)
};

/// Figures of fields (in, any unit), paired with gravity (in, pointing up,
/// same count), against target (in, the expected magnitude, same unit as the
/// fields). Directions (coverage, heading) are taken of fields − centre (in,
/// same unit); planarity of the readings about their mean. Non-finite fields
/// make the magnitude and angle figures NaN; a zero direction is left out of
/// the bins. No fields gives NaN figures and zero coverage.
[[nodiscard]] THULCARA_HSI_API QualityFigures measureQuality(const std::vector<Vec3>& fields,
                                                             const std::vector<Vec3>& gravity,
                                                             double target, const Vec3& centre);

/// Per-axis mid-range (max + min) / 2 of the readings (in, any unit), a naive
/// centre; NaN for no readings.
[[nodiscard]] THULCARA_HSI_API Vec3 midRange(const std::vector<Vec3>& readings);

/// The kinds of fit; each has its own minimum sample count and coverage rule.
enum class FitKind {
    Bulk3d,  ///< bulk fit to readings spread over the sphere
    Bulk2d,  ///< bulk fit to turns about the vertical at a nearly constant tilt
    Filter   ///< the sequential filter, one step per reading
};

/// Thresholds of the verdict.
inline constexpr double kPoorCoverage = 0.5;        ///< share of bins below which coverage is poor
inline constexpr double kNearPlanar = 0.05;         ///< planarity below which a 3D set is planar
inline constexpr double kPoorMagnitudeRms = 0.05;   ///< RMS relative error of a poor result
inline constexpr double kAngleSpreadSlackDegrees = 0.5;  ///< allowed rise of the angle spread

/// Minimum sample count of a fit of the given kind.
[[nodiscard]] THULCARA_HSI_API std::size_t minimumSamples(FitKind kind);

/// The verdict: poor when any warning is serious.
struct Assessment {
    bool poor = false;
    std::vector<std::string> warnings;  ///< plain sentences, most serious first
};

/// Judges a calibration (in, finite or not) of the given kind from the
/// figures of the readings before (in) and after (in) calibration.
[[nodiscard]] THULCARA_HSI_API Assessment assessCalibration(FitKind kind,
                                                            const HardSoftIron& calibration,
                                                            const QualityFigures& before,
                                                            const QualityFigures& after);

}  // namespace thulcara
