// Quality figures of a set of field readings, before and after calibration,
// and the plain-language verdict the tool prints with them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/calibration_runner.h"
#include "tools/csv_reader.h"

namespace thulcara::tool {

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
    double angleMeanDegrees = 0.0;      ///< mean angle between field and gravity
    double angleSpreadDegrees = 0.0;    ///< standard deviation of that angle
    double sphereCoverage = 0.0;        ///< share of the kSphereBins holding a direction
    double headingCoverage = 0.0;       ///< share of the kHeadingBins holding a heading
    double planarity = 0.0;             ///< smallest over largest eigenvalue of the
                                        ///< readings' covariance (1 sphere, 0 plane)
};

/// Figures of fields (in), paired with gravity (in, unit up, same count),
/// against target (the expected magnitude). Directions (coverage, heading)
/// are taken of fields − centre; planarity of the readings about their mean. Non-finite fields make the
/// magnitude and angle figures NaN; a zero direction is left out of the bins.
[[nodiscard]] QualityFigures measureQuality(const std::vector<Vec3>& fields,
                                            const std::vector<Vec3>& gravity, double target,
                                            const Vec3& centre);

/// Per-axis mid-range (max + min) / 2 of the readings, a naive centre.
[[nodiscard]] Vec3 midRange(const std::vector<Vec3>& readings);

/// The kinds of fit the tool runs; each has its own minimum sample count and
/// coverage rule.
enum class FitKind { Bulk3d, Bulk2d, Filter };

/// Thresholds of the verdict.
inline constexpr double kPoorCoverage = 0.5;        ///< share of bins below which coverage is poor
inline constexpr double kNearPlanar = 0.05;         ///< planarity below which a 3D set is planar
inline constexpr double kPoorMagnitudeRms = 0.05;   ///< RMS relative error of a poor result
inline constexpr double kAngleSpreadSlackDegrees = 0.5;  ///< allowed rise of the angle spread

/// Minimum sample count of a fit.
[[nodiscard]] std::size_t minimumSamples(FitKind kind);

/// The verdict: poor when any warning is serious.
struct Assessment {
    bool poor = false;
    std::vector<std::string> warnings;  ///< plain sentences, most serious first
};

/// Judges a calibration (finite or not) from its figures before and after.
[[nodiscard]] Assessment assessCalibration(FitKind kind, const Calibration& calibration,
                                           const QualityFigures& before,
                                           const QualityFigures& after);

}  // namespace thulcara::tool
