/*
 * Runs a whole-log calibration, from the log's text and a set of command-style options to a
 * PageResult with points, reports and exports. calibrateLog parses the log, checks the options,
 * maps them onto a fit and hands it to calibrate(); the summary that comes back then supplies the
 * result. Problems found before or during the fit end in failed(), whereas a refused verdict still
 * returns a result with its report. The exports are made last and need a finite calibration.
 */
#include "log_calibration.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "thulcara/calibration.hpp"
#include "thulcara/export.hpp"
#include "thulcara/log_reader.hpp"
#include "thulcara/quality.hpp"

namespace thulcara::web {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Names other than these three, "auto" among them, give Automatic without an error.
AttitudeColumns attitudeColumns(const std::string& name) {
    if (name == "ypr") return AttitudeColumns::YawPitchRoll;
    if (name == "acc") return AttitudeColumns::Accelerometer;
    if (name == "none") return AttitudeColumns::None;
    return AttitudeColumns::Automatic;
}

const char* attitudeColumnsName(AttitudeColumns source) {
    switch (source) {
        case AttitudeColumns::YawPitchRoll: return "yaw/pitch/roll columns";
        case AttitudeColumns::Accelerometer: return "accelerometer (pitch and roll; yaw 0)";
        case AttitudeColumns::None: return "none";
        case AttitudeColumns::Automatic: break;
    }
    return "automatic";
}

std::vector<Vec3> scaled(const std::vector<Vec3>& readings, double k) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        out.push_back({m[0] * k, m[1] * k, m[2] * k});
    }
    return out;
}

// Starts from a fresh PageResult, so nothing calibrateLog has already filled in travels along with
// the message.
PageResult failed(std::string message) {
    PageResult result;
    result.error = std::move(message);
    return result;
}

// The log's name with another extension, as the tool names --export files.
std::string withExtension(const std::string& name, const std::string& extension) {
    // A dot counts when it lies after the last slash: "data/log.csv" loses its ".csv", while
    // "run.2/log" keeps its full name because the dot belongs to the folder.
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? name.substr(0, dot) : name) + extension;
}

std::vector<PageExport> exportsOf(const HardSoftIron& calibration, const std::string& sourceName,
                                  const PageOptions& options) {
    std::vector<PageExport> out;
    ExportOptions exportOptions;
    if (!options.unit.empty() && !parseUnitName(options.unit, exportOptions.unit)) {
        exportOptions.unit = Unit::Unknown;
    }
    exportOptions.countsPerUnit = options.countsPerUnit;
    if (!parseUnitName(options.countsUnit, exportOptions.countsUnit)) {
        exportOptions.countsUnit = Unit::Gauss;
    }
    exportOptions.compassIndex = options.compassIndex;
    exportOptions.comment = "from " + sourceName;
    // A format that fails still gets its entry, with ok and error copied over, so one failure does
    // not hide the others. The options are shared, and just the format changes between rounds.
    for (const ExportFormat format : {ExportFormat::Px4, ExportFormat::ArduPilot,
                                      ExportFormat::CHeader, ExportFormat::Matlab,
                                      ExportFormat::Json}) {
        exportOptions.format = format;
        const ExportResult exported = exportCalibration(calibration, exportOptions);
        PageExport e;
        e.format = exportFormatName(format);
        e.ok = exported.ok;
        e.error = exported.error;
        e.fileName = withExtension(sourceName, exported.fileExtension);
        e.text = exported.text;
        e.notes = exported.notes;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

PageResult calibrateLog(const std::string& text, const std::string& sourceName,
                        const PageOptions& options) {
    // A command other than "calibrate2d" and "filter" falls through to the 3D fit. bulk covers
    // both non-filter fits, which need a reference field further down.
    const bool planar = options.command == "calibrate2d";
    const bool filter = options.command == "filter";
    const bool bulk = !filter;
    const FitKind kind = planar ? FitKind::Bulk2d : filter ? FitKind::Filter : FitKind::Bulk3d;

    // --attitude none is the attitude-free ellipsoid fit of calibrate3d.
    const bool attitudeFree = options.attitude == "none";
    if (attitudeFree && options.command != "calibrate3d") {
        return failed("--attitude none is for calibrate3d only (the attitude-free ellipsoid fit)");
    }
    LogRequest request;
    request.attitude = attitudeFree ? AttitudeColumns::None : attitudeColumns(options.attitude);
    // An accelerometer attitude needs the raw accelerometer and, where the
    // log has one, the gyroscope (quasi-static selection).
    request.keepAcceleration = true;
    // calibrate3d with the automatic attitude takes a log without any
    // attitude columns: the attitude-free ellipsoid fit.
    request.attitudeOptional = options.command == "calibrate3d" && options.attitude == "auto";
    request.anglesInDegrees = options.degrees;
    request.hasHeader = !options.noHeader;
    request.skipBadRows = options.skipBadRows;
    if (!parseDelimiterName(options.delimiter, request.delimiter)) {
        return failed("--delimiter " + options.delimiter +
                      ": expected auto, comma, semicolon, tab or whitespace");
    }
    for (const std::string& assignment : options.columns) {
        std::string error;
        if (!parseColumnSelection(assignment, request.columns, error)) {
            return failed("--columns: " + error);
        }
    }
    LogParseResult parsed;
    // The gyroscope is asked for first and given up if that parse fails. A log that fails for
    // another reason is parsed twice, and the second error is the one reported, so the message
    // does not blame a missing gyroscope. The attitude-free fit skips the first attempt; the test
    // below then relies on a default LogParseResult not being ok.
    if (!attitudeFree) {
        request.needGyro = true;
        parsed = parseLog(text, sourceName, request);
        request.needGyro = false;
    }
    if (!parsed.ok) {
        parsed = parseLog(text, sourceName, request);
    }
    if (!parsed.ok) {
        return failed(parsed.error.describe());
    }
    const MeasurementLog& log = parsed.log;
    // Tells a log without attitude columns from a caller who asked for none: both get the same
    // fit, but the note in the report is added for the first alone.
    const bool noAttitudeColumns = !attitudeFree && log.attitudeSource == AttitudeColumns::None;
    const char* const noAttitudeNote =
        "the log has no yaw/pitch/roll or accelerometer columns: attitude-free ellipsoid fit";
    // The "or" sends a lone latitude or longitude to the check as well; with both NaN no location
    // was given and the check is skipped.
    if (!std::isnan(options.latitude) || !std::isnan(options.longitude)) {
        const std::string problem = locationError(options.latitude, options.longitude);
        if (!problem.empty()) {
            return failed(problem);
        }
    }
    const bool haveLocation = std::isfinite(options.latitude) && std::isfinite(options.longitude);
    const bool fieldGiven = std::isfinite(options.fieldIntensityGauss);
    // A location is enough, and so are intensity and inclination together. Intensity alone is not,
    // and gets its own message. The filter passes without either, as its result is scaled to unit
    // length.
    if (bulk && !haveLocation && !(fieldGiven && std::isfinite(options.fieldInclination))) {
        return failed(options.command +
                      (fieldGiven ? " needs the inclination (--field INTENSITY,INCLINATION) or --lat "
                                    "and --lon for the dipole model's"
                                  : " needs --lat and --lon (degrees) for the reference field, or "
                                    "--field INTENSITY,INCLINATION"));
    }
    Unit unit = Unit::Unknown;
    if (!options.unit.empty() && !parseUnitName(options.unit, unit)) {
        return failed("--unit " + options.unit + ": expected uT, nT, T, mG, G or counts");
    }
    Unit countsUnit = Unit::Gauss;
    // countsPerUnit is a number of counts per one of these units, so Counts cannot be its own
    // reference and is refused although the name parses.
    if (!parseUnitName(options.countsUnit, countsUnit) || countsUnit == Unit::Counts) {
        return failed("--counts-unit " + options.countsUnit + ": expected uT, nT, T, mG or G");
    }
    if (unit == Unit::Counts && !(std::isfinite(options.countsPerUnit) && options.countsPerUnit > 0.0)) {
        return failed("--unit counts needs --counts-per-unit N (counts per " + options.countsUnit +
                      ", positive)");
    }

    PageResult result;
    result.ok = true;
    CalibrationInput input;
    input.magnetic = log.magnetic;
    input.attitude = log.attitude;
    input.time = log.time;
    input.gyroscope = log.gyro;
    CalibrationOptions fit;
    fit.kind = planar   ? CalibrationKind::Planar2d
               : filter ? CalibrationKind::SequentialFilter
                        : CalibrationKind::AttitudeAided3d;
    // The cases are tried in order. The middle one needs the raw accelerometer samples as well as
    // an attitude taken from them; without the samples the angles are used like yaw/pitch/roll
    // columns.
    if (attitudeFree || noAttitudeColumns) {
        fit.attitude = AttitudeSource::None;
    } else if (log.attitudeSource == AttitudeColumns::Accelerometer && !log.acceleration.empty()) {
        fit.attitude = AttitudeSource::Accelerometer;
        input.acceleration = log.acceleration;
    } else {
        fit.attitude = AttitudeSource::YawPitchRoll;
    }
    if (options.lag == "auto") {
        fit.lag = LagMode::Auto;
    } else if (options.lag == "off" || options.lag == "0") {
        fit.lag = LagMode::Off;
    } else {
        char* end = nullptr;
        const double milliseconds = std::strtod(options.lag.c_str(), &end);
        // The whole string must be a number: "12ms" stops strtod early and "abc" does not move it
        // at all, so both fail. The limit is on the absolute value, so 1000 and -1000 still pass.
        if (end == options.lag.c_str() || *end != '\0' || !std::isfinite(milliseconds) ||
            std::fabs(milliseconds) > 1000.0) {
            return failed("--lag " + options.lag +
                          ": expected auto, off or a number of milliseconds within +-1000");
        }
        // "0.0" gets past the text comparison above and is mapped to Off here, while "250" becomes
        // a fixed lag of 0.25 s.
        fit.lag = milliseconds == 0.0 ? LagMode::Off : LagMode::Fixed;
        fit.lagSeconds = milliseconds / 1000.0;
    }
    // Unlike the unit names, unknown names here raise no error: the soft-iron model falls back to
    // Auto and the loss to None.
    fit.softIron = options.softIron == "general"     ? SoftIronModel::General
                   : options.softIron == "symmetric" ? SoftIronModel::Symmetric
                                                     : SoftIronModel::Auto;
    fit.loss = options.loss == "huber"    ? RobustLoss::Huber
               : options.loss == "cauchy" ? RobustLoss::Cauchy
                                          : RobustLoss::None;
    fit.quasiStatic.maximumRate = options.maximumRate;
    fit.quasiStatic.gravityBand = options.gravityBand;
    fit.quasiStatic.gravity = options.gravity;
    fit.quasiStatic.minimumSamples = static_cast<std::size_t>(options.minimumQuasiStatic);
    fit.crossCheckLimitDegrees = options.crossCheckLimit;
    fit.latitude = options.latitude;
    fit.longitude = options.longitude;
    fit.startMethod = options.method;
    fit.rescale = !options.noRescale;
    fit.mountingRotationDegrees = options.mountingRotation;
    fit.unit = unit;
    fit.countsPerUnit = options.countsPerUnit;
    fit.countsUnit = countsUnit;
    // The inclination is handed on together with an intensity; one given alone is ignored here,
    // whatever the command.
    if (fieldGiven) {
        fit.fieldIntensity = options.fieldIntensityGauss;
        if (std::isfinite(options.fieldInclination)) {
            fit.fieldInclination = options.fieldInclination;
        }
    }
    CalibrationSummary summary;
    // An invalid_argument from calibrate becomes the page's error message; other exceptions go on
    // to the caller.
    try {
        summary = calibrate(input, fit);
    } catch (const std::invalid_argument& e) {
        return failed(e.what());
    }

    const ReferenceField field = summary.field;
    const double target = summary.targetMagnitude;
    const double median = summary.rescale.medianMagnitude;
    // Guards the division below: a zero or non-finite median gives a scale of 1. With a target of
    // 0.5 and a median of 50 the scale is 0.01.
    const bool medianUsable = std::isfinite(median) && median > 0.0;
    result.calibration = summary.calibration;
    result.target = target;
    result.inclinationDegrees = summary.haveReferenceField ? field.inclinationDegrees : kNaN;

    // "Before" is the raw readings scaled so that their median magnitude is
    // the target: the best a pure scale can do.
    const double beforeScale = medianUsable ? target / median : 1.0;
    result.raw = scaled(log.magnetic, beforeScale);
    // Takes the readings as logged, not the rescaled result.raw, since the calibration is in the
    // input's unit.
    result.calibrated = applyCalibration(result.calibration, log.magnetic);

    // What the report document adds to the summary, as the tool fills it.
    ReportContext context;
    context.command = options.command;
    context.input = sourceName;
    context.samples = log.magnetic.size();
    context.attitudeSource = attitudeColumnsName(log.attitudeSource);
    if (noAttitudeColumns) context.attitudeNote = noAttitudeNote;
    context.columns = log.columnsUsed;
    context.skipped = log.skipped;
    if (kind == FitKind::Bulk3d) context.method = options.method;
    context.latitude = options.latitude;
    context.longitude = options.longitude;

    const QualityReport& verdict = summary.quality;
    // The result keeps ok as true, with the refused status and the failure text as its warning.
    // The calibrated points computed above are dropped, and coverage is counted on the raw points
    // about their mid-range, as they still carry their offset. No exports are made.
    if (verdict.refused) {
        // Not computed: the set lies outside the method's bound.
        result.status = reportStatus(verdict);
        result.warnings = {summary.failure};
        result.report = "Verdict: REFUSED\n  warning: " + summary.failure + "\n";
        result.document = summaryJson(summary, context);
        result.calibrated.clear();
        result.sphereCounts = sphereBinCounts(result.raw, midRange(result.raw));
        return result;
    }
    result.status = reportStatus(verdict);
    result.warnings = reportMessages(verdict);
    // With a target of 0.5 a bulk fit is labelled "reference intensity 0.50000 G"; the filter's
    // calibrated field has unit length, so its label names no intensity.
    result.report = formatQualityReport(
        verdict, bulk ? "reference intensity " + format("%.5f", target) + " G"
                      : std::string("unit length"));
    // The coverage drawn is the report's: of the fitted set (resampled when
    // the lag was applied; the quasi-static samples with an accelerometer).
    if (!summary.calibrated.empty()) {
        result.calibrated = summary.calibrated;
    }
    // The calibration has taken the offset off, so the bins are centred on the origin and not on
    // the mid-range as in the refused case.
    result.sphereCounts = sphereBinCounts(result.calibrated, Vec3{});
    result.sphereCoverage = verdict.after.sphereCoverage;

    // The tool's report document, written by the library. The saved
    // document is the tool's without --export: no export notes (the page's
    // exports show their notes on their buttons).
    result.document = summaryJson(summary, context);
    // A calibration with a non-finite entry still yields its report and document, but no exports.
    result.saveable = isFinite(result.calibration);
    if (result.saveable) {
        result.exports = exportsOf(result.calibration, sourceName, options);
    }
    return result;
}

}  // namespace thulcara::web
