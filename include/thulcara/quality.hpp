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

#include <array>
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


// ---- Parameter uncertainty and predicted heading error ---------------------
//
// A least-squares fit x̂ = argmin Σ r_i(x)² leaves the parameters uncertain by
// the noise of the readings. To first order (the Gauss–Newton linearisation
// at the solution, J the Jacobian of the residuals) the covariance of x̂ is
//
//     Cov = (JᵀJ)⁻¹ · (Jᵀ·Σ·J) · (JᵀJ)⁻¹,
//
// Σ the residuals' covariance. With one kind of residual Σ = σ²·I and this is
// σ²·(JᵀJ)⁻¹ (the attitude-free fit). The bulk fit has two residuals per
// reading in different units (b² − |v|² in gauss², the vertical component in
// gauss), driven by the same reading noise and so correlated; Σ is then block
// diagonal with one 2×2 block per reading, the same for every reading, its
// variances and covariance the mean squares and mean product of the final
// residuals. The sandwich form is the covariance of the unweighted fit the
// library runs; with Σ = σ²·I it is σ²·(JᵀJ)⁻¹ again. Mean squares are taken
// times 2N / (2N − p) (N − p for the ellipsoid fit) for the degrees of
// freedom the fit used. Residuals that are not independent from reading to
// reading (a lag, a wrong model, a rotation) make this an underestimate: the
// verdict's other criteria are there for those.
//
// Predicted heading error. The calibrated field's heading error for a
// parameter error δx is δψ = eᵀ·(∂v/∂x)·δx / H, e the east direction in
// sensor axes and H the horizontal intensity. Its variance at one attitude is
// gᵀ·Cov·g with g = (∂v/∂x)ᵀ·e / H; the prediction is the root of its mean
// over a grid of 36 headings at each of up to 32 tilts taken from the log,
// with the field at the site's inclination.

/// Uncertainty of a fitted calibration, 1σ figures from the covariance above.
struct ParameterUncertainty {
    bool computed = false;           ///< false: too few readings, non-finite or singular
    std::size_t parameters = 0;      ///< 13 (bulk fit state) or 9 (ellipsoid fit)
    std::vector<double> covariance;  ///< parameters × parameters, row-major, in the
                                     ///< fit's own parameter order (input units)
    std::array<double, 9> softIronSigma{};  ///< 1σ of S(r, c), row-major at 3r + c
                                            ///< (calibrated unit per input unit)
    Vec3 hardIronSigma{};            ///< 1σ of h (input units)
    double residualRms = 0.0;        ///< RMS of |S·(m − h)| − B over the readings
                                     ///< (calibrated unit)
    double predictedHeadingErrorDegrees = 0.0;  ///< RMS heading error the covariance implies
};

/// Uncertainty of the bulk fit's 13-element state at calibration (in: S, h
/// in the readings' units), from readings (in, input units), their gravity
/// directions (in, up, same count) and the reference intensity (gauss) the
/// fit matched; the vertical component is the mean of v·g, the value the
/// fit's stationarity conditions give it. Order of the covariance: S00 S11
/// S22 S01 S02 S10 S12 S20 S21 hx hy hz d. inclinationDegrees (positive
/// down) is the site's, for the heading prediction. Not computed (NaN
/// figures) with fewer than 13 readings, non-finite input or a singular JᵀJ.
[[nodiscard]] THULCARA_HSI_API ParameterUncertainty bulkFitUncertainty(
    const HardSoftIron& calibration, const std::vector<Vec3>& readings,
    const std::vector<Vec3>& gravity, double referenceIntensity, double inclinationDegrees);

/// Uncertainty of the attitude-free ellipsoid fit |S·(m − h)| = B, S
/// symmetric (the mean of mirrored entries is taken), at calibration (in),
/// from readings (in, input units) and intensity B (calibrated unit). gravity
/// (in, up) gives only the tilts of the heading prediction; it may be empty
/// (then level). Order of the covariance: S00 S11 S22 S01 S02 S12 hx hy hz.
[[nodiscard]] THULCARA_HSI_API ParameterUncertainty ellipsoidFitUncertainty(
    const HardSoftIron& calibration, const std::vector<Vec3>& readings,
    const std::vector<Vec3>& gravity, double intensity, double inclinationDegrees);

/// Heading differences between two calibrations of the same sensor.
struct HeadingDifference {
    double rmsDegrees = 0.0;      ///< root mean square over the grid (degrees)
    double largestDegrees = 0.0;  ///< largest absolute difference (degrees, [0, 180])
};

/// Heading differences between two calibrations over the heading grid at the
/// log's tilts (gravity in, up; empty: level) and the site's inclination
/// (degrees, positive down): readings are made with reference (in; its
/// calibrated field has magnitude intensity, calibrated unit) and calibrated
/// with other (in). NaN figures when either is not finite or no attitude is
/// usable.
[[nodiscard]] THULCARA_HSI_API HeadingDifference headingDifference(
    const HardSoftIron& reference, double intensity, const HardSoftIron& other,
    const std::vector<Vec3>& gravity, double inclinationDegrees);

/// Polar split S = R·P of a soft-iron matrix: R orthogonal, P symmetric
/// positive semi-definite. The rotation of R is what a fit adds beyond a
/// pure scaling: a mounting rotation between magnetometer and attitude
/// sensor, or an error the attitude brought in.
struct PolarSplit {
    std::array<double, 9> rotation{};   ///< R, row-major
    std::array<double, 9> symmetric{};  ///< P, row-major
    double angleDegrees = 0.0;          ///< rotation angle of R (degrees, [0, 180])
    bool reflection = false;            ///< det S < 0: R is a reflection, not a rotation
};

/// Polar split of softIron (in, row-major); NaN entries when S is not finite.
[[nodiscard]] THULCARA_HSI_API PolarSplit polarSplit(const std::array<double, 9>& softIron);

}  // namespace thulcara
