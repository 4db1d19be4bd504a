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
#include <limits>
#include <span>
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
[[nodiscard]] THULCARA_HSI_API QualityFigures measureQuality(std::span<const Vec3> fields,
                                                             std::span<const Vec3> gravity,
                                                             double target, const Vec3& centre);

/// Readings per direction bin of points − centre (points and centre in, any
/// one unit), in the layout sphereCoverage counts: bin band · kSphereSectors
/// + sector, band 0 lowest in z, sectors of azimuth starting at −x and turning
/// towards −y first (atan2 + π). Zero-length and non-finite directions are
/// left out. measureQuality's sphereCoverage is the share of these bins above
/// zero for the same points and centre, so a drawing of them agrees with the
/// report.
[[nodiscard]] THULCARA_HSI_API std::array<int, kSphereBins> sphereBinCounts(
    std::span<const Vec3> points, const Vec3& centre);

/// Per-axis mid-range (max + min) / 2 of the readings (in, any unit), a naive
/// centre; NaN for no readings.
[[nodiscard]] THULCARA_HSI_API Vec3 midRange(std::span<const Vec3> readings);

/// The kinds of fit; each has its own minimum sample count and coverage rule.
enum class FitKind {
    Bulk3d,  ///< bulk fit to readings spread over the sphere (with attitude, or the
             ///< attitude-free ellipsoid fit: QualityInput::attitudeFree)
    Bulk2d,  ///< bulk fit to turns about the vertical at a nearly constant tilt
    Filter   ///< the sequential filter, one step per reading
};

/// Thresholds of the coverage criteria (the reasons are in docs/tool.md).
inline constexpr double kPoorCoverage = 0.5;  ///< share of bins below which coverage is poor
inline constexpr double kNearPlanar = 0.05;   ///< planarity below which a 3D set is planar

/// Minimum sample count of a fit of the given kind.
[[nodiscard]] THULCARA_HSI_API std::size_t minimumSamples(FitKind kind);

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
    const HardSoftIron& calibration, std::span<const Vec3> readings,
    std::span<const Vec3> gravity, double referenceIntensity, double inclinationDegrees);

/// Uncertainty of the attitude-free ellipsoid fit |S·(m − h)| = B, S
/// symmetric (the mean of mirrored entries is taken), at calibration (in),
/// from readings (in, input units) and intensity B (calibrated unit). gravity
/// (in, up) gives only the tilts of the heading prediction; it may be empty
/// (then level). Order of the covariance: S00 S11 S22 S01 S02 S12 hx hy hz.
[[nodiscard]] THULCARA_HSI_API ParameterUncertainty ellipsoidFitUncertainty(
    const HardSoftIron& calibration, std::span<const Vec3> readings,
    std::span<const Vec3> gravity, double intensity, double inclinationDegrees);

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
    std::span<const Vec3> gravity, double inclinationDegrees);


// ---- The verdict -----------------------------------------------------------
//
// A calibration is judged by absolute criteria only: no figure of the raw
// readings ever passes (or fails) a result, so a log whose raw readings were
// bad gets the same verdict as the same log undistorted with the same
// calibrated figures. Each criterion has a stable name, the value it
// measured, its threshold (a named constant below) and, when it fails, a
// plain sentence with what to do. Warnings are advice that does not by
// itself make a result poor.

/// Thresholds of the absolute criteria (the reasons are in docs/tool.md).
inline constexpr double kPoorResidualPercent = 5.0;       ///< RMS of |v| − B, % of B
inline constexpr double kInclinationMismatchDegrees = 5.0;  ///< measured vs model dip (advice)
inline constexpr double kPoorAngleSpreadDegrees = 3.0;      ///< SD of the field–gravity angle
inline constexpr double kPoorRotationDegrees = 5.0;         ///< rotation of S's polar factor
inline constexpr double kPoorCrossCheckDegrees = 3.0;       ///< vs the attitude-free fit
inline constexpr double kPoorPredictedHeadingDegrees = 2.0;  ///< from the covariance
inline constexpr double kPoorLagHeadingDegrees = 2.0;        ///< heading a residual lag costs
inline constexpr double kTiltBound2dDegrees = 10.0;          ///< tilt range of a 2D fit
inline constexpr double kTiltBoundShare2d = 0.95;            ///< share that must lie within it
/// Advice thresholds.
inline constexpr double kLagWarningSeconds = 0.010;          ///< estimated lag worth correcting
inline constexpr double kFastRateDegreesPerSecond = 90.0;    ///< a fast-moving sample
inline constexpr double kFastShareWarning = 0.10;            ///< share of fast samples
inline constexpr double kFieldRatioWarning = 2.0;            ///< readings vs model magnitude

/// "Not given" for the optional numbers of QualityInput.
inline constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

/// One criterion of the verdict.
struct Criterion {
    std::string name;         ///< stable key, e.g. "rotation"
    bool applied = false;     ///< false: not applicable to this fit or input
    bool passed = true;       ///< false: the result is poor (or refused)
    double value = 0.0;       ///< what was measured (unit below; NaN when unknown)
    double threshold = 0.0;   ///< the named constant it is compared with
    std::string unit;         ///< "deg", "%", "readings", "share", ...
    std::string message;      ///< plain sentence with an action when it fails; else ""
};

/// Everything the verdict looks at. Plain data, owned by the caller.
struct QualityInput {
    FitKind kind = FitKind::Bulk3d;
    bool attitudeFree = false;        ///< Bulk3d: the attitude-free ellipsoid fit (S symmetric):
                                      ///< its own uncertainty model, no rotation criterion and
                                      ///< no cross-check; gravity, when given, still judges
                                      ///< the angle spread and the lag
    HardSoftIron calibration;         ///< the result judged (input units → calibrated unit)
    double intensity = 1.0;           ///< calibrated magnitude the fit matched (B in gauss,
                                      ///< or 1 for the filter's unit length)
    std::vector<Vec3> readings;       ///< raw readings (input units)
    std::vector<Vec3> gravity;        ///< gravity directions (up, sensor axes), same count
    std::vector<Vec3> attitudes;      ///< yaw, pitch, roll (radians) per reading, or empty
    bool attitudeHasYaw = true;       ///< false: yaw is not measured (an accelerometer)
    double modelInclinationDegrees = kNotGiven;  ///< the field model's dip at the site
    double statedMountingRotationDegrees = kNotGiven;  ///< a rotation the user expects
    bool haveCrossCheck = false;      ///< crossCheck holds the attitude-free fit
    HardSoftIron crossCheck;          ///< the attitude-free ellipsoid fit (S symmetric)
    double crossCheckIntensity = 1.0; ///< its calibrated magnitude
    double lagSeconds = kNotGiven;    ///< estimated magnetometer lag behind the attitude
    std::vector<double> angularRates; ///< |ω| per reading (rad/s), or empty
    std::vector<double> time;         ///< sample times (seconds, increasing), or empty
    double gaussPerUnit = kNotGiven;  ///< the readings' unit in gauss, when stated
    double referenceIntensityGauss = kNotGiven;  ///< the field model's intensity (gauss)
};

/// The report: figures, uncertainty, criteria, verdict and advice.
struct QualityReport {
    FitKind kind = FitKind::Bulk3d;
    QualityFigures before;            ///< raw readings scaled to the target's median (shown only)
    QualityFigures after;             ///< calibrated readings
    double modelInclinationDegrees = 0.0;  ///< the field model's dip (NaN when not given)
    double residualRmsInputUnits = 0.0;  ///< RMS of |v| − B mapped back to input units
    double measuredInclinationDegrees = 0.0;  ///< mean field–gravity angle − 90°
    double headingCoverage = 0.0;     ///< 2D: from the yaw or the raw readings
    double tiltRange2dDegrees = 0.0;  ///< 2D: kTiltBoundShare2d quantile of the tilt
                                      ///< from the mean gravity
    // The polar split S = Q·P (Q a rotation, P symmetric), as
    // thulcara/calibration.hpp's polarSplit computes it.
    std::array<double, 9> rotation{};   ///< Q, row-major
    std::array<double, 9> symmetric{};  ///< P, row-major
    double rotationDegrees = 0.0;       ///< rotation angle of Q (degrees, [0, 180])
    bool improper = false;              ///< det S < 0: the axes are mirrored
    double residualLagSeconds = 0.0;  ///< lag of the readings behind the attitude left in
                                      ///< the result (NaN without times; see assessQuality)
    double lagHeadingDegrees = 0.0;   ///< RMS heading error that lag causes at the log's
                                      ///< rates: |lag| · RMS |dv/dt| / |v|, degrees
    HeadingDifference crossCheck{};   ///< against the attitude-free fit (NaN when none)
    bool crossCheckFitted = false;    ///< the attitude-free fit was made here (the
                                      ///< ellipsoid model from the result's symmetric
                                      ///< factor), not given in QualityInput
    ParameterUncertainty uncertainty; ///< covariance and predicted heading error
    std::vector<Criterion> criteria;  ///< every criterion, applied or not, in a fixed order
    std::vector<std::string> warnings;  ///< advice, each with an action
    bool poor = false;                ///< any applied criterion failed
    bool refused = false;             ///< a 2D fit on a set beyond the method's bound
};

/// Builds the report of input (in).
///
/// Residual lag. With sample times the report estimates the lag τ of the
/// readings behind the attitude that is left in the result: a reading taken
/// τ late is v(t − τ) ≈ v(t) − τ·v'(t), so the vertical residual of each
/// reading, v·g, is fitted by linear least squares as
/// θ·(v × g) − τ·(v'·g) + c, with v' the difference of the readings over
/// ±0.1 s, θ a small rotation (what a constant rate makes of a lag) and c the
/// vertical component. The readings are those of the attitude-free fit when
/// there is one (it never saw the attitude, so it absorbed none of the lag),
/// else the result's own.
/// τ times the RMS rate |v'|/|v| is the heading a lag costs (criterion "lag").
[[nodiscard]] THULCARA_HSI_API QualityReport assessQuality(const QualityInput& input);

/// The 2D tilt-range criterion alone, for refusing a 2D fit before it is
/// computed: the kTiltBoundShare2d quantile of the angle between each gravity
/// direction (in, up) and their mean against kTiltBound2dDegrees.
[[nodiscard]] THULCARA_HSI_API Criterion tiltRange2d(std::span<const Vec3> gravity);

/// A reason the location is unusable ("" when latitude lies in [−90, 90] and
/// longitude in [−180, 360], both finite; degrees).
[[nodiscard]] THULCARA_HSI_API std::string locationError(double latitude, double longitude);

/// A warning when attitudes (in: yaw, pitch, roll, read as radians) look like
/// degrees: a pitch beyond ±(π/2 + 0.4); "" otherwise. Yaw and
/// roll are not judged: logs may unwrap them beyond ±π.
[[nodiscard]] THULCARA_HSI_API std::string degreesWarning(std::span<const Vec3> attitudes);

/// The plain sentences of a report, most serious first: the message of every
/// failed criterion in the criteria's order, then the advice.
[[nodiscard]] THULCARA_HSI_API std::vector<std::string> reportMessages(const QualityReport& report);

/// "good", "poor" or "refused" (a 2D fit on a set beyond the method's bound).
[[nodiscard]] THULCARA_HSI_API const char* reportStatus(const QualityReport& report);

/// The report as text, the lines the command-line tool prints: the figure
/// table (before, after), the uncertainty, each applied criterion, the
/// verdict and the warnings. targetText names the target, e.g.
/// "reference intensity 0.49820 G".
[[nodiscard]] THULCARA_HSI_API std::string formatQualityReport(const QualityReport& report,
                                                               const std::string& targetText);

/// The report as a JSON object (text): "before", "after", "uncertainty",
/// "criteria" (name → applied, passed, value, threshold, unit, message),
/// "warnings", "status" ("good", "poor" or "refused"); keys in byte order.
/// Numbers read back as the same double (shortest of 15 to 17 significant
/// digits); non-finite numbers are null.
[[nodiscard]] THULCARA_HSI_API std::string qualityReportJson(const QualityReport& report);

}  // namespace thulcara
