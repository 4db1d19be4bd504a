// Text and JSON forms of the quality report, so that every front end (the
// command-line tool, the Python package, the browser page) shows the same.
#include <cmath>
#include <cstdio>
#include <string>

#include "quality/json_text.h"
#include "thulcara/quality.hpp"

namespace thulcara {

namespace {

// The pattern must hold exactly one conversion for a double; a literal percent sign is written %%.
// snprintf stops at 63 characters plus the terminator, so a huge value under %.2f loses its last
// digits instead of running past the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Takes a fraction, not a percentage: 0.0123 gives "1.23 %". Infinities print as NaN too, because
// the test is isfinite.
std::string percentText(double fraction) {
    return std::isfinite(fraction) ? format("%.2f %%", fraction * 100.0) : "NaN";
}

std::string degreesText(double value) {
    return std::isfinite(value) ? format("%.2f deg", value) : "NaN";
}

// Four significant digits, so small and large units both stay readable: 0.01234567 gives 0.01235,
// and 48123.4 switches to the exponent form 4.812e+04.
std::string numberText(double value) {
    return std::isfinite(value) ? format("%.4g", value) : "NaN";
}

// The label is padded to 32 characters and the two values are right-aligned in 14 each. These are
// minimum widths: longer text is not cut but pushes the columns after it to the right. A row
// beyond 199 characters would be cut and lose its newline, so labels and values have to stay
// short.
std::string row(const std::string& label, const std::string& before, const std::string& after) {
    char text[200];
    std::snprintf(text, sizeof text, "  %-32s %14s %14s\n", label.c_str(), before.c_str(),
                  after.c_str());
    return text;
}

// Uses the same label width as row, so the checks line up under the table. The value runs free to
// the right; about 260 characters of it fit before the newline would be cut off.
std::string line(const std::string& label, const std::string& value) {
    char text[300];
    std::snprintf(text, sizeof text, "  %-32s %s\n", label.c_str(), value.c_str());
    return text;
}

// ---- JSON: numbers read back as the same double, non-finite → null
// (json_text.h).
std::string jsonNumber(double value) { return json_text::number(value); }

std::string jsonString(const std::string& value) { return json_text::quoted(value); }

std::string jsonBool(bool value) { return value ? "true" : "false"; }

// The comma goes before each element except the first, so no trailing comma can arise and N = 0
// gives "[]".
template <std::size_t N>
std::string jsonArray(const std::array<double, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        out += (i ? "," : "") + jsonNumber(values[i]);
    }
    return out + "]";
}

// Turns nine row-major values into three nested rows: [[m0,m1,m2],[m3,m4,m5],[m6,m7,m8]].
std::string jsonMatrix(const std::array<double, 9>& m) {
    std::string out = "[";
    for (std::size_t r = 0; r < 3; ++r) {
        out += (r ? "," : "") + jsonArray(std::array<double, 3>{m[3 * r], m[3 * r + 1], m[3 * r + 2]});
    }
    return out + "]";
}

// Keys are in alphabetical order, as in the report's other objects; a new one belongs in its
// sorted place. The relative errors and coverages stay plain fractions here, whereas the text form
// multiplies them by 100.
std::string figuresJson(const QualityFigures& f) {
    return "{\"fieldGravityAngleMeanDegrees\":" + jsonNumber(f.angleMeanDegrees) +
           ",\"fieldGravityAngleSpreadDegrees\":" + jsonNumber(f.angleSpreadDegrees) +
           ",\"headingCoverage\":" + jsonNumber(f.headingCoverage) +
           ",\"magnitudeRmsRelativeError\":" + jsonNumber(f.magnitudeRms) +
           ",\"magnitudeWorstRelativeError\":" + jsonNumber(f.magnitudeWorst) +
           ",\"planarity\":" + jsonNumber(f.planarity) +
           ",\"samples\":" + std::to_string(f.samples) +
           ",\"sphereCoverage\":" + jsonNumber(f.sphereCoverage) +
           ",\"target\":" + jsonNumber(f.target) + "}";
}

}  // namespace

// Failed criteria come first, in their stored order, then the warnings. A criterion that was not
// applied stays silent even when its passed flag is false.
std::vector<std::string> reportMessages(const QualityReport& report) {
    std::vector<std::string> messages;
    for (const Criterion& c : report.criteria) {
        if (c.applied && !c.passed) {
            messages.push_back(c.message);
        }
    }
    messages.insert(messages.end(), report.warnings.begin(), report.warnings.end());
    return messages;
}

// Refused outranks poor, so a report with both flags set gives "refused". The pointer is to a
// string literal: it stays valid and must not be freed.
const char* reportStatus(const QualityReport& report) {
    return report.refused ? "refused" : report.poor ? "poor" : "good";
}

std::string formatQualityReport(const QualityReport& report, const std::string& targetText) {
    const QualityFigures& b = report.before;
    const QualityFigures& a = report.after;
    std::string out = "Quality (magnitude against " + targetText + "):\n";
    out += row("", "before", "after");
    out += row("magnitude error, RMS", percentText(b.magnitudeRms), percentText(a.magnitudeRms));
    out += row("magnitude error, worst", percentText(b.magnitudeWorst),
               percentText(a.magnitudeWorst));
    out += row("field-gravity angle, mean", degreesText(b.angleMeanDegrees),
               degreesText(a.angleMeanDegrees));
    out += row("field-gravity angle, spread (SD)", degreesText(b.angleSpreadDegrees),
               degreesText(a.angleSpreadDegrees));
    // The text shows just the coverage that suits the kind of fit, while the JSON carries both for
    // every kind.
    if (report.kind == FitKind::Bulk2d) {
        out += row("heading coverage (36 sectors)", percentText(b.headingCoverage),
                   percentText(a.headingCoverage));
    } else {
        out += row("sphere coverage (72 bins)", percentText(b.sphereCoverage),
                   percentText(a.sphereCoverage));
    }
    out += "Checks:\n";
    out += line("residual, input units", numberText(report.residualRmsInputUnits));
    out += line("inclination, measured / model",
                degreesText(report.measuredInclinationDegrees) + " / " +
                    degreesText(report.modelInclinationDegrees));
    out += line("rotation of S", degreesText(report.rotationDegrees) +
                                     (report.improper ? " (det S < 0: axes mirrored)" : ""));
    if (report.kind == FitKind::Bulk2d) {
        out += line("headings measured (yaw or raw)", percentText(report.headingCoverage));
        out += line("tilt range (95 % of readings)", degreesText(report.tiltRange2dDegrees));
    }
    // A non-finite largest difference means there is no cross-check to show, and the line is left
    // out. The RMS is not tested, so it would print as NaN on its own.
    if (std::isfinite(report.crossCheck.largestDegrees)) {
        out += line("vs attitude-free fit, heading",
                    degreesText(report.crossCheck.largestDegrees) + " largest, " +
                        degreesText(report.crossCheck.rmsDegrees) + " RMS");
    }
    // A lag of exactly zero is finite and still gets its line; 0.0125 s shows as 12.5 ms.
    if (std::isfinite(report.residualLagSeconds)) {
        out += line("residual lag, heading it costs",
                    format("%.1f ms", report.residualLagSeconds * 1000.0) + ", " +
                        degreesText(report.lagHeadingDegrees));
    }
    const ParameterUncertainty& u = report.uncertainty;
    if (u.computed) {
        out += line("1-sigma of h, input units", numberText(u.hardIronSigma[0]) + " " +
                                                     numberText(u.hardIronSigma[1]) + " " +
                                                     numberText(u.hardIronSigma[2]));
        out += line("predicted heading error, RMS", degreesText(u.predictedHeadingErrorDegrees));
    }
    // The std::string is needed because two character pointers cannot be added. The order of the
    // tests matches reportStatus, but the bad verdicts are in capitals here.
    out += std::string("Verdict: ") +
           (report.refused ? "REFUSED" : report.poor ? "POOR" : "good") + "\n";
    // Messages are appended directly rather than through line, so their length is not limited by
    // its buffer.
    for (const std::string& message : reportMessages(report)) {
        out += "  warning: " + message + "\n";
    }
    return out;
}

// Builds one line of JSON without spaces, its keys sorted alphabetically at every level. Keys are
// written whatever the kind of fit, so a reader finds the same set each time; missing numbers
// appear as null.
std::string qualityReportJson(const QualityReport& report) {
    std::string out = "{\"after\":" + figuresJson(report.after) +
                      ",\"before\":" + figuresJson(report.before) + ",\"criteria\":[";
    // Every criterion is listed, including those passed or not applied; the messages array below
    // holds the text of just the applied ones that failed.
    for (std::size_t i = 0; i < report.criteria.size(); ++i) {
        const Criterion& c = report.criteria[i];
        out += (i ? "," : "") + std::string("{\"applied\":") + jsonBool(c.applied) +
               ",\"message\":" + jsonString(c.message) + ",\"name\":" + jsonString(c.name) +
               ",\"passed\":" + jsonBool(c.passed) + ",\"threshold\":" + jsonNumber(c.threshold) +
               ",\"unit\":" + jsonString(c.unit) + ",\"value\":" + jsonNumber(c.value) + "}";
    }
    out += "],\"crossCheck\":";
    // The same test as in the text form, but here the key stays and its value becomes null.
    out += std::isfinite(report.crossCheck.largestDegrees)
               ? "{\"largestDegrees\":" + jsonNumber(report.crossCheck.largestDegrees) +
                     ",\"rmsDegrees\":" + jsonNumber(report.crossCheck.rmsDegrees) + "}"
               : std::string("null");
    out += ",\"crossCheckFitted\":" + jsonBool(report.crossCheckFitted);
    out += ",\"headingCoverageMeasured\":" + jsonNumber(report.headingCoverage);
    out += ",\"lagHeadingDegrees\":" + jsonNumber(report.lagHeadingDegrees);
    out += ",\"measuredInclinationDegrees\":" + jsonNumber(report.measuredInclinationDegrees);
    out += ",\"messages\":[";
    const std::vector<std::string> messages = reportMessages(report);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        out += (i ? "," : "") + jsonString(messages[i]);
    }
    out += "],\"modelInclinationDegrees\":" + jsonNumber(report.modelInclinationDegrees);
    out += ",\"residualLagSeconds\":" + jsonNumber(report.residualLagSeconds);
    out += ",\"residualRmsInputUnits\":" + jsonNumber(report.residualRmsInputUnits);
    out += ",\"rotation\":{\"angleDegrees\":" + jsonNumber(report.rotationDegrees) +
           ",\"improper\":" + jsonBool(report.improper) +
           ",\"rotation\":" + jsonMatrix(report.rotation) +
           ",\"symmetric\":" + jsonMatrix(report.symmetric) + "}";
    out += ",\"status\":" + jsonString(reportStatus(report));
    out += ",\"tiltRange2dDegrees\":" + jsonNumber(report.tiltRange2dDegrees);
    const ParameterUncertainty& u = report.uncertainty;
    // Written even when nothing was computed, unlike in the text form, so a reader should look at
    // computed before using the sigmas.
    out += ",\"uncertainty\":{\"computed\":" + jsonBool(u.computed) +
           ",\"hardIronSigma\":" + jsonArray(u.hardIronSigma) +
           ",\"predictedHeadingErrorDegrees\":" + jsonNumber(u.predictedHeadingErrorDegrees) +
           ",\"residualRms\":" + jsonNumber(u.residualRms) +
           ",\"softIronSigma\":" + jsonMatrix(u.softIronSigma) + "}";
    // These strings also end the messages array; here they stand alone, so they can be told apart
    // from failed criteria.
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < report.warnings.size(); ++i) {
        out += (i ? "," : "") + jsonString(report.warnings[i]);
    }
    return out + "]}";
}

}  // namespace thulcara
