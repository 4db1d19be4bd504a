#include "log_calibration.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"
#include "thulcara/quality.hpp"

namespace thulcara::web {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

AttitudeColumns attitudeColumns(const std::string& name) {
    if (name == "ypr") return AttitudeColumns::YawPitchRoll;
    if (name == "acc") return AttitudeColumns::Accelerometer;
    if (name == "none") return AttitudeColumns::None;
    return AttitudeColumns::Automatic;
}

std::vector<Vec3> scaled(const std::vector<Vec3>& readings, double k) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        out.push_back({m[0] * k, m[1] * k, m[2] * k});
    }
    return out;
}

PageResult failed(std::string message) {
    PageResult result;
    result.error = std::move(message);
    return result;
}

}  // namespace

PageResult calibrateLog(const std::string& text, const std::string& sourceName,
                        const PageOptions& options) {
    const bool planar = options.command == "calibrate2d";
    const bool filter = options.command == "filter";
    const bool bulk = !filter;

    LogRequest request;
    request.attitude = attitudeColumns(options.attitude);
    request.anglesInDegrees = options.degrees;
    const LogParseResult parsed = parseLog(text, sourceName, request);
    if (!parsed.ok) {
        return failed(parsed.error.describe());
    }
    const MeasurementLog& log = parsed.log;
    const bool haveLocation = std::isfinite(options.latitude) && std::isfinite(options.longitude);
    if (bulk && !haveLocation) {
        return failed(options.command + " needs --lat and --lon (degrees) for the reference field");
    }

    CalibrationInput input;
    input.magnetic = log.magnetic;
    input.attitude = log.attitude;
    CalibrationOptions fit;
    fit.kind = planar ? CalibrationKind::Planar2d
               : filter ? CalibrationKind::SequentialFilter
                        : CalibrationKind::AttitudeAided3d;
    // The reader has already turned an accelerometer into yaw/pitch/roll.
    fit.attitude = AttitudeSource::YawPitchRoll;
    fit.latitude = options.latitude;
    fit.longitude = options.longitude;
    fit.startMethod = options.method;
    fit.rescale = !options.noRescale;
    CalibrationSummary summary;
    try {
        summary = calibrate(input, fit);
    } catch (const std::invalid_argument& e) {
        return failed(e.what());
    }

    PageResult result;
    result.ok = true;
    const double target = summary.targetMagnitude;
    const double median = summary.rescale.medianMagnitude;
    const bool medianUsable = std::isfinite(median) && median > 0.0;
    result.calibration = summary.calibration;
    result.target = target;
    result.inclinationDegrees = haveLocation ? summary.field.inclinationDegrees : kNaN;

    // The tool's report: "before" is the raw readings scaled so that their
    // median magnitude is the target, the best a pure scale can do.
    const FitKind kind = planar ? FitKind::Bulk2d : filter ? FitKind::Filter : FitKind::Bulk3d;
    const double beforeScale = medianUsable ? target / median : 1.0;
    result.raw = scaled(log.magnetic, beforeScale);
    result.calibrated = applyCalibration(result.calibration, log.magnetic);
    const std::vector<Vec3>& gravity = summary.gravity;
    const QualityFigures before = measureQuality(result.raw, gravity, target, midRange(result.raw));
    const QualityFigures after = measureQuality(result.calibrated, gravity, target, Vec3{});
    Assessment verdict = assessCalibration(kind, result.calibration, before, after);
    if (!medianUsable) {
        verdict.poor = true;
        verdict.warnings.insert(verdict.warnings.begin(),
                                "The readings have no usable magnitude (zero or not finite).");
    }
    result.status = verdict.poor ? "poor" : "good";
    result.warnings = verdict.warnings;
    result.report = "Verdict: " + std::string(verdict.poor ? "POOR" : "good") + "\n";
    for (const std::string& warning : verdict.warnings) {
        result.report += "  warning: " + warning + "\n";
    }
    result.sphereCounts = sphereBinCounts(result.calibrated, Vec3{});
    result.sphereCoverage = after.sphereCoverage;
    return result;
}

}  // namespace thulcara::web
