/// @file
/// The high-level calibration API of Thulcara HSI: one call that turns a log
/// of magnetometer readings (with attitude, accelerometer, gyroscope and time
/// where the log has them) into a hard- and soft-iron calibration and a
/// summary of how it was obtained.
///
/// A raw reading m (any consistent unit) is calibrated as
///
///     calibrated = S · (m − h)
///
/// with S the soft-iron matrix (row-major, input unit → gauss) and h the hard
/// iron (input unit). The calibrated field is in gauss, scaled to the
/// reference field's intensity (the sequential filter, which has no reference
/// field, scales it to unit length).
///
/// What this layer adds over the C entry points (thulcara/hsi.h), whose
/// results it never changes:
///  - Any unit. The readings are multiplied by a factor k before a fit so
///    that their median magnitude is the one the fit's start state was made
///    for (the reference intensity, or a fixed constant for start method 1
///    and the filter); the result is mapped back, S = S'·k, h = h'/k, so that
///    S·(m − h) = S'·(k·m − h'). Tesla, gauss, nanotesla and raw counts then
///    give the same calibration up to the unit. The entry points do not
///    rescale and suit readings whose magnitude is near the reference
///    intensity in gauss.
///  - A rotation split: every 3D result reports the polar decomposition
///    S = Q·P (Q orthogonal, P symmetric positive semi-definite) and the
///    angle and axis of Q; the symmetric soft-iron model returns P.
///  - Time alignment: the lag of the magnetic stream behind the attitude is
///    estimated from the log (alignment/time_alignment.h) and the readings
///    are resampled onto the attitude's times; the fitted set and its
///    indices into the input are in the summary.
///  - The attitude-free ellipsoid fit (algebraic start, geometric
///    least-squares refinement with S symmetric; J. F. Vasconcelos et al.,
///    "Geometric approach to strapdown magnetometer calibration in sensor
///    frame", IEEE Trans. AES 47(2), 2011), used without an attitude, as the
///    cross-check of the attitude-aided fit and as its fallback.
///  - Quasi-static selection for accelerometer attitude.
///  - A damped (Levenberg–Marquardt) refinement of the bulk model when
///    Gauss–Newton diverges or ends worse than its start, and for robust
///    (Huber, Cauchy) losses; Summary::solver names the solver used.
///
/// Order of work in calibrate(): check the inputs, take the attitude and the
/// reference field, rescale, align in time, select quasi-static samples,
/// fit, cross-check, split the rotation and choose the soft-iron model, make
/// the quality report and fill the per-sample data (perSampleData).
/// docs/accuracy.md gives the measurements behind every default.
///
/// Inputs are caller-owned spans, read only during the call; nothing is kept.
/// The fits, their cost checks and the quality report read them in place
/// (the readings multiplied by the rescaling factor as they are read, the
/// same bits as a scaled copy): calibrate() copies a per-reading array only
/// where a resampling or a selection changes the set, and holds the gravity
/// directions (24 bytes a reading) and indices (8) of the fitted set besides.
/// The functions keep no state, do no I/O and start no threads: concurrent
/// calls on separate data are independent. Misuse (mismatched span lengths,
/// an out-of-range option) throws std::invalid_argument; a calibration that
/// cannot be computed comes out as NaN with Summary::failure saying why.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "thulcara/hsi_export.h"
#include "thulcara/log_reader.hpp"
#include "thulcara/quality.hpp"
#include "thulcara/types.hpp"

namespace thulcara {

// ---- small public helpers ---------------------------------------------------

/// Reference field of the library's tilted-dipole Earth model.
struct ReferenceField {
    double horizontal = 0.0;          ///< horizontal intensity (gauss, ≥ 0)
    double vertical = 0.0;            ///< vertical intensity (gauss, positive down)
    double intensity = 0.0;           ///< total intensity √(H² + V²) (gauss)
    double inclinationDegrees = 0.0;  ///< dip atan2(V, H) (degrees, positive down)
};

/// The dipole model's field at latitude, longitude (degrees). Non-finite
/// inputs give NaN in every member. The same model the bulk fits use.
[[nodiscard]] THULCARA_HSI_API ReferenceField referenceField(double latitudeDegrees,
                                                            double longitudeDegrees);

/// A field of given intensity (gauss) and inclination (degrees, positive
/// down): horizontal = B·cos(I), vertical = B·sin(I).
[[nodiscard]] THULCARA_HSI_API ReferenceField referenceFieldFrom(double intensityGauss,
                                                                double inclinationDegrees);

/// Gravity direction (unit vector pointing up, sensor axes) of a yaw, pitch,
/// roll in radians, C = Rx(roll)·Ry(pitch)·Rz(yaw) mapping north-east-down to
/// sensor axes. The same bits as TCHSI_computeGravityFromYpr.
[[nodiscard]] THULCARA_HSI_API Vec3 gravityFromYawPitchRoll(const Vec3& yawPitchRoll);

/// gravityFromYawPitchRoll of each attitude (radians), in order.
[[nodiscard]] THULCARA_HSI_API std::vector<Vec3> gravityDirections(
    std::span<const Vec3> yawPitchRoll);

/// Yaw, pitch, roll (radians) whose gravity direction is a / |a| for an
/// accelerometer sample a (specific force, pointing up at rest, any unit):
/// pitch = atan2(a_x, hypot(a_y, a_z)), roll = atan2(−a_y, −a_z), yaw = 0.
/// A zero or non-finite sample gives NaN angles.
[[nodiscard]] THULCARA_HSI_API Vec3 attitudeFromAcceleration(const Vec3& acceleration);

/// S·(m − h) for each reading (input unit in, gauss out), in order.
[[nodiscard]] THULCARA_HSI_API std::vector<Vec3> applyCalibration(
    const HardSoftIron& calibration, std::span<const Vec3> readings);

/// True when all twelve numbers of the calibration are finite.
[[nodiscard]] THULCARA_HSI_API bool isFinite(const HardSoftIron& calibration);

/// Median of |m| over the readings (mean of the two middle values for an even
/// count); NaN for no readings.
[[nodiscard]] THULCARA_HSI_API double medianMagnitude(std::span<const Vec3> readings);

/// Gauss per input unit of a stated unit: 0.01 for µT, 1e-5 for nT, 1e4 for
/// T, 1e-3 for mG, 1 for G; for Counts, (gauss per countsUnit) / countsPerUnit;
/// NaN for Unknown, or for Counts with a count scale that is not finite and
/// positive or a countsUnit that is Unknown or Counts.
[[nodiscard]] THULCARA_HSI_API double gaussPerInputUnit(Unit unit, double countsPerUnit,
                                                        Unit countsUnit);

/// Name of a unit as the tool writes it ("uT", "nT", "T", "mG", "G",
/// "counts", "unknown").
[[nodiscard]] THULCARA_HSI_API const char* unitName(Unit unit);

/// Indices of the samples the 2D measurement selection keeps, run over the
/// stream in order (TCHSI2D_shouldKeepMeasurement). readings any unit,
/// yawPitchRoll in radians, gyroscope in rad/s, all the same length;
/// sampleRate in samples per second.
[[nodiscard]] THULCARA_HSI_API std::vector<std::size_t> selectPlanarMeasurements(
    std::span<const Vec3> readings, std::span<const Vec3> yawPitchRoll,
    std::span<const Vec3> gyroscope, int sampleRate);

// ---- the rotation split -------------------------------------------------------

/// Polar decomposition S = Q·P of a 3×3 matrix: Q orthogonal, P symmetric.
/// When det S < 0 the factor Q would be a reflection; the split then keeps Q
/// a proper rotation and lets P carry the sign (P symmetric, one negative
/// eigenvalue), and `improper` is set.
struct PolarSplit {
    std::array<double, 9> rotation{};   ///< Q, row-major, orthogonal, det +1
    std::array<double, 9> symmetric{};  ///< P, row-major, symmetric
    double angleDegrees = 0.0;          ///< rotation angle of Q, in [0, 180]
    Vec3 axis{};                        ///< unit rotation axis of Q ((0,0,0) at angle 0)
    bool improper = false;              ///< det S < 0
};

/// Polar split of S (row-major). Computed from the SVD S = U·Σ·Vᵀ as
/// Q = U·Vᵀ, P = V·Σ·Vᵀ. Non-finite S gives NaN in every member.
[[nodiscard]] THULCARA_HSI_API PolarSplit polarSplit(const std::array<double, 9>& softIron);

// ---- calibration ---------------------------------------------------------------

/// The kind of fit.
enum class CalibrationKind {
    AttitudeAided3d,   ///< bulk 3D fit of the 13-element model using the attitude
    Ellipsoid3d,       ///< attitude-free 3D ellipsoid fit (readings only)
    Planar2d,          ///< bulk 2D fit (turned about the vertical at nearly constant tilt)
    SequentialFilter,  ///< the sequential filter run over the readings in order
};

/// Where the attitude of the readings comes from.
enum class AttitudeSource {
    YawPitchRoll,   ///< CalibrationInput::attitude (yaw, pitch, roll in radians)
    Accelerometer,  ///< CalibrationInput::acceleration: pitch and roll, yaw 0
    None,           ///< no attitude (the 3D fit becomes the ellipsoid fit)
};

/// The soft-iron model of a 3D result.
enum class SoftIronModel {
    General,    ///< the fit's 9-element S as it is
    Symmetric,  ///< the symmetric polar factor P of the fit's S (S = Q·P)
    /// General when the attitude has a yaw and the general S's headings agree
    /// with it better than P's do (RMS heading residual at least
    /// kSoftIronAutoMargin lower, constant offset removed), else Symmetric.
    Auto,
};

/// The share by which the general S's heading residual against the
/// attitude's yaw must undercut the symmetric factor's for SoftIronModel::Auto
/// to keep the rotation: a rotation in S is more often an attitude error than
/// a property of the sensor, so the symmetric model gets the benefit of the
/// doubt.
inline constexpr double kSoftIronAutoMargin = 0.05;

/// The most readings the cross-check's ellipsoid fit takes (see
/// CalibrationSummary::crossCheckDegrees): 20 000 readings put the ellipsoid
/// fit's statistical error near 0.02 degrees of heading at a few per cent of
/// noise per reading, and the RMS disagreement within 0.5 % of itself, far
/// inside the 2-degree limit the check applies.
inline constexpr std::size_t kCrossCheckSamples = 20000;

/// Time alignment of the magnetic stream to the attitude stream.
enum class LagMode {
    Off,    ///< no alignment
    Fixed,  ///< resample by CalibrationOptions::lagSeconds
    Auto,   ///< estimate the lag from the log and resample by it
};

/// Robust loss of the damped refinement.
enum class RobustLoss { None, Huber, Cauchy };

/// The solver that produced a result.
enum class Solver {
    None,                ///< nothing was computed
    GaussNewton,         ///< the bulk 3D Gauss–Newton fit (as the C entry points)
    LevenbergMarquardt,  ///< the damped refinement (fallback or requested loss)
    Ellipsoid,           ///< the attitude-free ellipsoid fit
    Planar2d,            ///< the bulk 2D fit
    SequentialFilter,    ///< the sequential filter
};

/// The log, as caller-owned spans read only during the call. Every non-empty
/// span has one entry per magnetic reading, in time order.
struct CalibrationInput {
    std::span<const Vec3> magnetic;      ///< readings (any consistent unit); required
    std::span<const Vec3> attitude;      ///< yaw, pitch, roll (radians); optional
    std::span<const Vec3> acceleration;  ///< specific force (up at rest, any unit); optional
    std::span<const Vec3> gyroscope;     ///< angular rate (rad/s, sensor axes); optional
    std::span<const double> time;        ///< sample times (seconds, increasing); optional
};

/// Thresholds of the quasi-static selection used with accelerometer attitude.
struct QuasiStaticOptions {
    double maximumRate = 0.35;       ///< |ω| limit (rad/s, ≈ 20 deg/s)
    double gravityBand = 0.05;       ///< ||a| − g| / g limit (fraction of g)
    double gravity = 9.80665;        ///< g in the accelerometer's unit (m/s² by default)
    std::size_t minimumSamples = 100;  ///< fewer kept → attitude-free fit instead
};

/// Options of calibrate(). Every field has the default the tool uses.
struct CalibrationOptions {
    /// The kind of fit. Default AttitudeAided3d.
    CalibrationKind kind = CalibrationKind::AttitudeAided3d;
    /// Start of the attitude-aided fit when no startState is given: 1 scaled
    /// identity, 2 identity with the mid-range hard iron (as the C entry
    /// point TCHSI3DBULK_process). Default 2.
    int startMethod = 2;
    /// A given 13-element start state of the attitude-aided fit (the filter's
    /// layout, in the input unit; mapped to the rescaled readings first).
    /// Default none.
    std::optional<std::array<double, 13>> startState;
    /// Where the attitude comes from. Default YawPitchRoll.
    AttitudeSource attitude = AttitudeSource::YawPitchRoll;
    /// Latitude and longitude (degrees) of the dipole reference field. Needed
    /// by the 3D and 2D fits unless fieldIntensity is given. Default NaN.
    double latitude = std::numeric_limits<double>::quiet_NaN();
    double longitude = std::numeric_limits<double>::quiet_NaN();
    /// Reference-field override: total intensity (gauss). Default none (the
    /// dipole model at latitude, longitude).
    std::optional<double> fieldIntensity;
    /// Reference-field override: inclination (degrees, positive down); with
    /// fieldIntensity only. Default none (the dipole model's inclination, or
    /// 0 when no location is given either).
    std::optional<double> fieldInclination;
    /// The readings' unit. Recorded in the summary; the fit itself does not
    /// depend on it (the rescaling makes every unit equivalent). Default Unknown.
    Unit unit = Unit::Unknown;
    /// For Unit::Counts: counts per countsUnit (e.g. 1090 counts per gauss).
    /// Default NaN (not stated).
    double countsPerUnit = std::numeric_limits<double>::quiet_NaN();
    /// The physical unit countsPerUnit refers to. Default Gauss.
    Unit countsUnit = Unit::Gauss;
    /// Soft-iron model of a 3D result. Default Auto: on recorded logs the
    /// rotation the general S carries comes from attitude errors and costs
    /// heading accuracy, while a sensor with a rotated soft iron and an
    /// accurate attitude needs it (docs/accuracy.md).
    SoftIronModel softIron = SoftIronModel::Auto;
    /// Time alignment. Default Auto: estimated and applied where the log has
    /// a time column and enough motion (docs/accuracy.md).
    LagMode lag = LagMode::Auto;
    /// Lag for LagMode::Fixed (seconds; positive: the magnetic readings lag
    /// the attitude). Default 0.
    double lagSeconds = 0.0;
    /// Robust loss of the damped refinement. Default None.
    RobustLoss loss = RobustLoss::None;
    /// Scale of the robust loss, in units of the residual's robust standard
    /// deviation (1.345 is Huber's 95 %-efficiency constant, 2.385 Cauchy's).
    /// Default 0: the loss's own constant.
    double lossScale = 0.0;
    /// Quasi-static selection thresholds (accelerometer attitude).
    QuasiStaticOptions quasiStatic;
    /// Opt in to fused multiply-add kernels where they exist (results then
    /// differ from the exact path in the last bits). Default false.
    bool fusedMultiplyAdd = false;
    /// Rescale the readings before a fit (see the header essay). Default true.
    bool rescale = true;
    /// Cross-check of an attitude-aided 3D fit against the attitude-free
    /// ellipsoid fit of every reading: when the two symmetric soft irons
    /// disagree by more than crossCheckLimitDegrees (the RMS angle between
    /// the directions they give the readings, times intensity / horizontal
    /// intensity: the heading difference of a level sensor) and the readings
    /// span the sphere well enough for the ellipsoid fit, the result is the
    /// ellipsoid fit's, and the summary says so. NaN or ≤ 0 turns the
    /// fallback off (the disagreement is still measured). Default 2 degrees.
    double crossCheckLimitDegrees = 2.0;
    /// Sequential filter: keep the state after every sample. Default false.
    bool keepTrajectory = false;
    /// A rotation (degrees) the user expects between the magnetometer's and
    /// the attitude's axes; the verdict's rotation criterion then compares
    /// S's rotation with it instead of with zero. Default NaN (none stated).
    double mountingRotationDegrees = std::numeric_limits<double>::quiet_NaN();
    /// Judge an attitude-aided 3D fit or the filter against the independent
    /// attitude-free ellipsoid fit of the same readings (its heading
    /// differences enter the verdict). Default true.
    bool crossCheck = true;
    /// Fill CalibrationSummary::readings, gravity and calibrated, the
    /// per-sample arrays of the fitted set (24 bytes a sample each). false
    /// leaves them empty, for a caller that only reads the result and the
    /// report (sampleIndices is filled either way). Default true.
    bool perSampleData = true;
};

/// How the readings were rescaled.
struct RescaleInfo {
    bool applied = false;                ///< false: factor 1 (rescale off or no usable magnitude)
    double factor = 1.0;                 ///< k: the fit saw k·m
    double medianMagnitude = 0.0;        ///< median |m| of the readings (input unit)
    double targetMagnitude = 0.0;        ///< the magnitude the start state was made for
    std::string rule;                    ///< e.g. "reference intensity / median magnitude"
};

/// The lag between the magnetic and the attitude stream.
struct LagInfo {
    LagMode mode = LagMode::Off;
    double estimatedSeconds = std::numeric_limits<double>::quiet_NaN();  ///< NaN: not estimated
    double appliedSeconds = 0.0;  ///< the shift the magnetic stream was resampled by
    bool applied = false;
    std::string reason;           ///< why (not) applied, plain sentence
};

/// The quasi-static selection (accelerometer attitude).
struct QuasiStaticInfo {
    bool used = false;
    std::size_t kept = 0;
    std::size_t total = 0;
    std::string note;  ///< e.g. "too few kept: attitude-free fit used"
};

/// Everything calibrate() found. Fields are filled for every kind unless
/// stated. Other parts of the library (the quality report) add their results
/// here: add a member with a default and fill it at the end of calibrate()
/// (api/calibration.cpp marks the place), so the tool, Python and the browser
/// see it without further plumbing.
struct CalibrationSummary {
    // -- what was asked
    CalibrationKind kind = CalibrationKind::AttitudeAided3d;
    AttitudeSource attitude = AttitudeSource::YawPitchRoll;  ///< the source actually used
    SoftIronModel softIronModel = SoftIronModel::General;  ///< the model used (never Auto)
    /// Heading residual against the attitude's yaw (degrees RMS, constant
    /// offset removed) of the general S and of its symmetric factor, as
    /// SoftIronModel::Auto compares them; NaN when not measured.
    double generalHeadingResidualDegrees = std::numeric_limits<double>::quiet_NaN();
    double symmetricHeadingResidualDegrees = std::numeric_limits<double>::quiet_NaN();
    int startMethod = 2;
    bool givenStartState = false;
    Unit unit = Unit::Unknown;
    double countsPerUnit = std::numeric_limits<double>::quiet_NaN();
    Unit countsUnit = Unit::Gauss;
    double gaussPerInputUnit = std::numeric_limits<double>::quiet_NaN();  ///< NaN: unit unknown

    // -- the result
    /// The calibration: input unit → gauss (unit length for the filter).
    HardSoftIron calibration;
    /// The fit's S before any split (equal to calibration.softIron for the
    /// general model), with the same hard iron.
    HardSoftIron general;
    /// Polar split of general.softIron (3D and 2D results).
    PolarSplit polar;
    Solver solver = Solver::None;
    std::string solverNote;       ///< why this solver, plain sentence ("" when the first choice)
    int iterations = 0;           ///< of the solver that produced the result
    std::string failure;          ///< "" on success; else why the result is NaN
    /// Heading disagreement between the attitude-aided fit's symmetric soft
    /// iron and the ellipsoid fit (degrees RMS, see crossCheckLimitDegrees);
    /// NaN when not measured (other kinds, or no usable ellipsoid fit). Above
    /// kCrossCheckSamples readings the ellipsoid fit and this figure are of
    /// an evenly strided subsample of them (every ⌈N / kCrossCheckSamples⌉-th
    /// reading); a fallback to the ellipsoid fit fits every reading.
    double crossCheckDegrees = std::numeric_limits<double>::quiet_NaN();

    // -- reference field and target
    bool haveReferenceField = false;
    ReferenceField field;          ///< the field the fit used
    bool fieldOverridden = false;  ///< from fieldIntensity rather than the dipole model
    bool haveDipole = false;
    ReferenceField dipole;         ///< the dipole model at the location (when given)
    double targetMagnitude = 1.0;  ///< |calibrated| aimed at: intensity (gauss) or 1

    // -- preparation
    RescaleInfo rescale;
    LagInfo lag;
    QuasiStaticInfo quasiStatic;

    // -- per-sample data of the fitted set (the report needs them)
    std::vector<std::size_t> sampleIndices;  ///< index into the input of each fitted sample
    // (readings, gravity and calibrated only with CalibrationOptions::perSampleData)
    std::vector<Vec3> readings;   ///< fitted readings (input unit; resampled when aligned)
    std::vector<Vec3> gravity;    ///< gravity direction of each (unit, up; empty without attitude)
    std::vector<Vec3> calibrated; ///< calibration applied to readings (gauss)

    // -- sequential filter only (input unit as in the filter's layout:
    //    elements 0–8 times k, 9–11 over k, element 12 unchanged)
    std::array<double, 13> finalState{};
    std::vector<std::array<double, 13>> trajectory;  ///< when keepTrajectory

    // -- quality (the quality report adds its members below this line)
    /// The quality report of the result (thulcara/quality.hpp): figures,
    /// parameter uncertainty and predicted heading error, the named criteria,
    /// the verdict and advice. report.refused with failure set: a 2D fit on a
    /// set tilted beyond the 2D method's bound was not computed.
    QualityReport quality;
    /// The attitude-free fit the result was checked against (NaN when none
    /// was run or it failed).
    HardSoftIron crossCheck;

    /// One line: kind, solver, sample count, rotation angle, lag.
    [[nodiscard]] THULCARA_HSI_API std::string BriefReport() const;
    /// Several lines: every figure above in plain text.
    [[nodiscard]] THULCARA_HSI_API std::string FullReport() const;
};

/// Calibrates the log by the options. Throws std::invalid_argument when a
/// non-empty span's length differs from the magnetic readings', a needed
/// input is missing (no attitude for YawPitchRoll, no acceleration for
/// Accelerometer, no location or field for a fit that needs one), or an
/// option is out of range (startMethod other than 1 or 2 without a
/// startState, a negative quasi-static threshold). An empty or otherwise
/// unfittable set gives NaN in the calibration with failure set.
[[nodiscard]] THULCARA_HSI_API CalibrationSummary calibrate(const CalibrationInput& input,
                                                           const CalibrationOptions& options);

// ---- the report document ------------------------------------------------------

/// What a front end knows beside the summary and puts in the report document:
/// the command, the log's name and what its reader found, and the options as
/// given. The tool, the Python package and the browser page fill it the same
/// way, so the three write the same document.
struct ReportContext {
    std::string command;         ///< "calibrate3d", "calibrate2d" or "filter"
    std::string input;           ///< the log's name as given (any bytes)
    std::size_t samples = 0;     ///< readings read from the log
    std::string attitudeSource;  ///< how the reader took the attitude, e.g. "yaw/pitch/roll columns"
    std::string attitudeNote;    ///< why no attitude was used ("" none: no "attitudeNote")
    std::string columns;         ///< the columns the reader used
    SkippedRows skipped;         ///< rows the reader skipped (--skip-bad-rows)
    std::optional<int> method;   ///< the 3D start method ("method"; unset: not written)
    /// The 13-element start state given in place of a method ("initialState").
    std::optional<std::array<double, 13>> initialState;
    /// The location as given (degrees; NaN: not given). The reference field
    /// records it when both are finite, else null.
    double latitude = std::numeric_limits<double>::quiet_NaN();
    double longitude = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> exportNotes;  ///< notes of the exports written beside it
};

/// The report document of a calibrate3d, calibrate2d or filter run as JSON
/// text: the one the tool prints with --json and saves with --output (the
/// saved calibration that apply reads back), and the browser page offers.
/// One object, keys in byte order, indented by two spaces, ending in a line
/// end:
///  - hsiMatrix (three rows of three, S row-major), hsiMatrixLayout,
///    hsiVector (h, input unit), inputUnit, calibratedUnit;
///  - command, input, samples, attitudeSource, attitudeNote, columns,
///    skippedRows, method or initialState (from the context);
///  - referenceField, rescale, fit (kind, solver, lag, soft iron, cross-check,
///    quasi-static selection), finalState (the filter);
///  - quality (qualityReportJson with the target and its name), status,
///    warnings, exportNotes.
/// A summary whose quality report refused the set gives the short document
/// command, input, samples, status and warnings (the failure). Numbers
/// read back as the same double (the shortest of %.15g, %.16g and %.17g that
/// does; outside the quality object a real keeps a decimal point, "1.0");
/// non-finite numbers are null. Bytes of the strings that are not valid
/// UTF-8 (a file name can be any bytes) become U+FFFD. docs/tool.md lists
/// every field.
[[nodiscard]] THULCARA_HSI_API std::string summaryJson(const CalibrationSummary& summary,
                                                       const ReportContext& context);

/// Names as the tool and the JSON report write them.
[[nodiscard]] THULCARA_HSI_API const char* calibrationKindName(CalibrationKind kind);
[[nodiscard]] THULCARA_HSI_API const char* solverName(Solver solver);
[[nodiscard]] THULCARA_HSI_API const char* softIronModelName(SoftIronModel model);
[[nodiscard]] THULCARA_HSI_API const char* lagModeName(LagMode mode);
[[nodiscard]] THULCARA_HSI_API const char* robustLossName(RobustLoss loss);
[[nodiscard]] THULCARA_HSI_API const char* attitudeSourceName(AttitudeSource source);

}  // namespace thulcara
