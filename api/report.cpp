// Names of the calibration API's enumerations and the plain-text reports of
// a CalibrationSummary.
#include <cmath>
#include <cstdio>
#include <string>

#include "thulcara/calibration.hpp"

namespace thulcara {

namespace {

// Renders one double through a printf pattern, which must hold exactly one floating-point
// conversion. Text beyond 63 characters is cut, and snprintf still terminates it.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// NaN and both infinities come out as "NaN", without the pattern's width. The default keeps six
// significant digits, so 0.0123456789 reads 0.0123457.
std::string number(double value, const char* pattern = "%.6g") {
    return std::isfinite(value) ? format(pattern, value) : std::string("NaN");
}

// Entry (r, c) is at 3 * r + c, so row 1, column 2 is m[5]. The fixed width of 13 lines up the
// columns across the rows.
std::string matrixRows(const std::array<double, 9>& m) {
    std::string text;
    for (std::size_t r = 0; r < 3; ++r) {
        text += "    [";
        for (std::size_t c = 0; c < 3; ++c) text += " " + number(m[3 * r + c], "%13.6g");
        text += " ]\n";
    }
    return text;
}

}  // namespace

// These names also go into the JSON report through fitJson, so a changed string here changes that
// document as well as the text reports.
const char* calibrationKindName(CalibrationKind kind) {
    switch (kind) {
        case CalibrationKind::AttitudeAided3d: return "attitude-aided 3D";
        case CalibrationKind::Ellipsoid3d: return "ellipsoid 3D";
        case CalibrationKind::Planar2d: return "planar 2D";
        case CalibrationKind::SequentialFilter: return "sequential filter";
    }
    // Reached only by a value that matches none of the cases above. The switch has no default, so
    // compilers that check enumeration switches can point out an enumerator added without a name.
    return "";
}

const char* solverName(Solver solver) {
    switch (solver) {
        case Solver::None: return "none";
        case Solver::GaussNewton: return "Gauss-Newton";
        case Solver::LevenbergMarquardt: return "Levenberg-Marquardt";
        case Solver::Ellipsoid: return "ellipsoid fit";
        case Solver::Planar2d: return "2D bulk fit";
        case Solver::SequentialFilter: return "sequential filter";
    }
    return "";
}

const char* softIronModelName(SoftIronModel model) {
    switch (model) {
        case SoftIronModel::General: return "general";
        case SoftIronModel::Symmetric: return "symmetric";
        case SoftIronModel::Auto: return "auto";
    }
    return "";
}

const char* lagModeName(LagMode mode) {
    switch (mode) {
        case LagMode::Off: return "off";
        case LagMode::Fixed: return "fixed";
        case LagMode::Auto: return "auto";
    }
    return "";
}

const char* robustLossName(RobustLoss loss) {
    switch (loss) {
        case RobustLoss::None: return "none";
        case RobustLoss::Huber: return "huber";
        case RobustLoss::Cauchy: return "cauchy";
    }
    return "";
}

const char* attitudeSourceName(AttitudeSource source) {
    switch (source) {
        case AttitudeSource::YawPitchRoll: return "yaw/pitch/roll";
        case AttitudeSource::Accelerometer: return "accelerometer";
        case AttitudeSource::None: return "none";
    }
    return "";
}

// Builds a single line without a closing newline; FullReport appends one when it reuses the line
// as its heading. A failed run ends after the failure text, so no rotation or lag is shown for it.
std::string CalibrationSummary::BriefReport() const {
    std::string text = std::string(calibrationKindName(kind)) + " by " + solverName(solver) + ": " +
                       std::to_string(sampleIndices.size()) + " samples";
    if (!failure.empty()) {
        return text + ", FAILED (" + failure + ")";
    }
    // Only these two kinds show the soft-iron model and the rotation; the planar and sequential
    // kinds go straight on to the lag.
    if (kind == CalibrationKind::AttitudeAided3d || kind == CalibrationKind::Ellipsoid3d) {
        text += ", " + std::string(softIronModelName(softIronModel)) + " S, rotation " +
                number(polar.angleDegrees, "%.2f") + " deg";
    }
    // Seconds become milliseconds, so an applied lag of 0.015 reads "lag 15.0 ms applied".
    text += lag.applied ? ", lag " + number(lag.appliedSeconds * 1000.0, "%.1f") + " ms applied"
                        : std::string(", not aligned");
    return text;
}

std::string CalibrationSummary::FullReport() const {
    std::string text = BriefReport() + "\n";
    text += "  solver: " + std::string(solverName(solver)) + ", " + std::to_string(iterations) +
            " iterations" + (solverNote.empty() ? "" : " (" + solverNote + ")") + "\n";
    text += "  attitude: " + std::string(attitudeSourceName(attitude));
    if (quasiStatic.used) {
        text += ", quasi-static samples kept " + std::to_string(quasiStatic.kept) + " of " +
                std::to_string(quasiStatic.total);
        if (!quasiStatic.note.empty()) text += " (" + quasiStatic.note + ")";
    }
    text += "\n";
    if (haveReferenceField) {
        text += "  reference field" + std::string(fieldOverridden ? " (given)" : " (dipole model)") +
                ": intensity " + number(field.intensity, "%.5f") + " G, inclination " +
                number(field.inclinationDegrees, "%.2f") + " deg\n";
    }
    text += "  unit: " + std::string(unitName(unit));
    if (unit == Unit::Counts) {
        text += " (" + number(countsPerUnit) + " per " + unitName(countsUnit) + ")";
    }
    text += "\n";
    // The factor is printed in both cases: 100 applied gives "factor 100", 1.02 not applied gives
    // "none (factor 1.02)". The rule and the median magnitude follow in parentheses of their own.
    text += "  rescale: " + std::string(rescale.applied ? "factor " : "none (factor ") +
            number(rescale.factor) + (rescale.applied ? "" : ")") + " (" + rescale.rule + " " +
            number(rescale.medianMagnitude) + ")\n";
    // Estimate and application are reported apart, as a finite estimate may still not be applied:
    // "estimated 15.0 ms, applied no", then the reason if there is one. A non-finite estimate
    // reads "no".
    text += "  lag: " + std::string(lagModeName(lag.mode)) + ", estimated " +
            (std::isfinite(lag.estimatedSeconds) ? number(lag.estimatedSeconds * 1000.0, "%.1f") + " ms"
                                                 : std::string("no")) +
            ", applied " + (lag.applied ? number(lag.appliedSeconds * 1000.0, "%.1f") + " ms" : "no") +
            (lag.reason.empty() ? "" : " (" + lag.reason + ")") + "\n";
    // A failed run stops here, so its matrices, hard-iron vector and rotation are not printed.
    if (!failure.empty()) {
        text += "  failure: " + failure + "\n";
        return text;
    }
    text += "  soft-iron matrix S (rows):\n" + matrixRows(calibration.softIron);
    text += "  hard-iron vector h (input units): [ " + number(calibration.hardIron[0]) + " " +
            number(calibration.hardIron[1]) + " " + number(calibration.hardIron[2]) + " ]\n";
    text += "  rotation split S = Q P: angle " + number(polar.angleDegrees, "%.3f") +
            " deg about (" + number(polar.axis[0], "%.4f") + ", " + number(polar.axis[1], "%.4f") +
            ", " + number(polar.axis[2], "%.4f") + ")" + (polar.improper ? ", det S < 0" : "") +
            "\n";
    // The general matrix is added only for the symmetric model, so that both can be compared in
    // one report.
    if (softIronModel == SoftIronModel::Symmetric) {
        text += "  general S before the split (rows):\n" + matrixRows(general.softIron);
    }
    return text;
}

}  // namespace thulcara
