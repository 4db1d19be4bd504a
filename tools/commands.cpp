/*
 * Carries out the subcommands: reads a log or a saved calibration, lets the library do the
 * mathematics, and turns the outcome into files, a report and an exit status. Helpers signal
 * trouble by throwing InputError, OutputError or UsageError, which the command functions turn into
 * a message and a status. Output files are committed before success is reported, so a report does
 * not claim a file that failed. The JSON saved by a calibration is what apply and export read
 * back, including the status that makes them refuse a poor one.
 */
#include "tools/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "thulcara/calibration.hpp"
#include "thulcara/export.hpp"
#include "tools/file_io.h"
#include "tools/report_json.h"
#include "tools/svg_plot.h"

namespace thulcara::tool {

namespace {

using nlohmann::json;

// Converts the angles of the gravity command only; for the angles of a log, anglesInDegrees in the
// request tells the reader their unit.
constexpr double kDegreesToRadians = 3.141592653589793 / 180.0;

/// An input that cannot be read or parsed (exit status 2).
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
/// An output that cannot be written (exit status 1).
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns readTextFile's false into an InputError, so callers need no error path of their own.
// Calibrations and initial states are read through it as well as logs.
std::string readInput(const std::string& path) {
    std::string content;
    std::string error;
    if (!readTextFile(path, content, error)) {
        throw InputError(error);
    }
    return content;
}

/// A log's text (or standard input's for "-") and what the reader found in it;
/// the log's rows refer into the text.
struct LoadedLog {
    std::string text;
    MeasurementLog log;
};

std::string readLogText(const std::string& path) {
    if (path != "-") {
        return readInput(path);
    }
    std::string content;
    char buffer[1 << 16];
    std::size_t count = 0;
    // fread may return fewer bytes than asked, so the loop appends what came and goes on until it
    // gets none. That also happens on a read error, hence the ferror test afterwards: without it a
    // failed read would pass for a complete log.
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        content.append(buffer, count);
    }
    if (std::ferror(stdin)) {
        throw InputError("standard input: read error");
    }
    return content;
}

/// needGyro: the gyroscope columns are required; gyroIfPresent: they are
/// read when the log has them (the log is parsed again without them when
/// they are missing). attitudeOptional: an automatic attitude may be none
/// when the log has no attitude columns at all.
LoadedLog loadLog(const InputOptions& options, bool needAttitude, bool needGyro,
                  bool keepRows = false, bool keepAcceleration = false,
                  bool gyroIfPresent = false, bool attitudeOptional = false) {
    // The request is filled first, then the text is chosen (mapping or buffer), then it is parsed
    // once or twice. The callbacks put into request refer to locals of this function, so request
    // must not be kept beyond the call.
    LogRequest request;
    // Without needAttitude the user's choice is overridden, so apply asks for no attitude columns.
    request.attitude = needAttitude ? options.attitude : AttitudeSource::None;
    request.attitudeOptional = attitudeOptional;
    request.keepAcceleration = keepAcceleration;
    request.anglesInDegrees = options.degrees;
    request.needGyro = needGyro;
    request.keepRows = keepRows;
    request.hasHeader = !options.noHeader;
    request.skipBadRows = options.skipBadRows;
    std::string error;
    if (!parseDelimiterName(options.delimiter, request.delimiter)) {
        throw InputError("--delimiter " + options.delimiter +
                         ": expected auto, comma, semicolon, tab or whitespace");
    }
    for (const std::string& assignment : options.columns) {
        if (!parseColumnSelection(assignment, request.columns, error)) {
            throw InputError("--columns: " + error);
        }
    }
    LoadedLog loaded;
    // A log file is parsed in place from a read-only mapping whose parsed
    // pages go back to the system as the reader goes, unless its rows are
    // kept (they refer into the text) or it cannot be mapped (standard
    // input, a pipe): then it is read into a buffer whose parsed pages are
    // given back the same way.
    MappedFile mapped;
    std::string_view text;
    // Set once pages of the buffer have been given back, after which the buffer cannot be parsed a
    // second time. The mapping's callback leaves it false, because a mapping can still be read
    // again.
    bool released = false;
    if (!keepRows && options.input != "-") {
        // open can fail in two ways: with a message, which ends the command, or with an empty one,
        // which sends the file down the buffered path. Clearing error first keeps an earlier text
        // from being taken for open's.
        error.clear();
        if (mapped.open(options.input, error)) {
            text = mapped.text();
            request.consumed = [&mapped](std::size_t begin, std::size_t end) { mapped.release(begin, end); };
        } else if (!error.empty()) {
            throw InputError(error);
        }
    }
    // Also true for a mapped file without content, which then takes the buffered path. text is a
    // view into loaded.text, so it is set after the string is filled and must be set again
    // whenever the string is replaced.
    if (text.empty()) {
        loaded.text = readLogText(options.input);
        text = loaded.text;
        if (!keepRows) {
            request.consumed = [&loaded, &released](std::size_t begin, std::size_t end) {
                releasePages(loaded.text, begin, end);
                released = true;
            };
        }
    }
    const std::string source = options.input == "-" ? "<stdin>" : options.input;
    // Tries the log with the gyroscope columns first and without them second. Any failure of the
    // first attempt leads to the second, not only missing columns, so the message shown for a
    // malformed log is the second attempt's.
    if (gyroIfPresent && !needGyro) {
        request.needGyro = true;
        // Standard input cannot be read twice: its text is kept whole until
        // the log is read with or without the gyroscope.
        LogRequest first = request;
        if (options.input == "-") first.consumed = nullptr;
        LogParseResult withGyro = parseLog(text, source, first);
        if (withGyro.ok) {
            loaded.log = std::move(withGyro.log);
            // Swapping with an empty temporary gives the memory up, while clear() would normally
            // keep the capacity.
            if (!keepRows) std::string().swap(loaded.text);
            return loaded;
        }
        request.needGyro = false;
        if (released) {
            // The attempt failed after giving back pages of the buffer: read
            // the file again (a mapping reads given-back pages anew).
            loaded.text = readLogText(options.input);
            text = loaded.text;
        }
    }
    LogParseResult parsed = parseLog(text, source, request);
    if (!parsed.ok) {
        throw InputError(parsed.error.describe());
    }
    loaded.log = std::move(parsed.log);
    if (!keepRows) {
        // Nothing refers into the text: free it before the fit (it is the
        // largest single buffer, about 70 bytes a row).
        std::string().swap(loaded.text);
    }
    return loaded;
}

/// "skipped 3 unreadable rows (lines 5, 9, 12)", or "" when none was skipped.
std::string skippedRowsText(const SkippedRows& skipped) {
    if (skipped.count == 0) {
        return {};
    }
    std::string text = "skipped " + std::to_string(skipped.count) + " unreadable row" +
                       (skipped.count == 1 ? "" : "s") + " (line";
    text += skipped.firstLines.size() == 1 ? " " : "s ";
    for (std::size_t i = 0; i < skipped.firstLines.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(skipped.firstLines[i]);
    }
    text += skipped.count > skipped.firstLines.size() ? ", ...)" : ")";
    text += "; first: " + skipped.firstReason;
    return text;
}

nlohmann::json skippedRowsJson(const SkippedRows& skipped) {
    return {{"count", skipped.count}, {"firstLines", skipped.firstLines},
            {"firstReason", skipped.firstReason}};
}

void writeOutputs(OutputFiles& files) {
    std::string error;
    // commit reports failure by its return value; raised as an OutputError it ends the command
    // before a success message is printed.
    if (!files.commit(error)) {
        throw OutputError(error);
    }
}

void writeOutput(const std::string& path, const std::string& content) {
    OutputFiles files;
    files.add(path, content);
    writeOutputs(files);
}

/// A JSON document as indented text. Strings that are not valid UTF-8 (a
/// file name can be any bytes) get U+FFFD for each bad byte instead of an
/// exception.
std::string jsonText(const json& document) {
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// pattern must take exactly one double. snprintf cuts the result to 63 characters, a length that
// %f can exceed for a very large value.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string percentText(double fraction) {
    return std::isfinite(fraction) ? format("%.2f %%", fraction * 100.0) : "NaN";
}

// The reports pass the source found in the log, not the one asked for on the command line. The
// switch has no default, so a compiler can warn about a new enumerator that is not named here.
const char* attitudeSourceName(AttitudeSource source) {
    switch (source) {
        case AttitudeSource::YawPitchRoll: return "yaw/pitch/roll columns";
        case AttitudeSource::Accelerometer: return "accelerometer (pitch and roll; yaw 0)";
        case AttitudeSource::None: return "none";
        case AttitudeSource::Automatic: break;
    }
    return "automatic";
}

// These strings repeat the subcommand names registered in runCommandLine and appear in messages,
// titles and reports, so the two places have to stay in step.
const char* commandName(FitKind kind) {
    switch (kind) {
        case FitKind::Bulk3d: return "calibrate3d";
        case FitKind::Bulk2d: return "calibrate2d";
        case FitKind::Filter: return "filter";
    }
    return "";
}

std::vector<Vec3> scaled(const std::vector<Vec3>& readings, double k) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        out.push_back({m[0] * k, m[1] * k, m[2] * k});
    }
    return out;
}

/// Unit vector along the mean of the gravity directions, and two axes
/// completing a right-handed frame with it (horizontal plane of a 2D set).
struct LevelFrame {
    Vec3 first{};
    Vec3 second{};
};
// Only the direction of the summed vectors matters, so the sum is normalised without dividing by
// the count. With up = (0, 0, 1) the result is first = (1, 0, 0) and second = (0, -1, 0). One
// frame serves both the raw and the calibrated points of a plot, which keeps the two comparable.
LevelFrame levelFrame(const std::vector<Vec3>& gravity) {
    Vec3 mean{};
    for (const Vec3& g : gravity) {
        for (std::size_t k = 0; k < 3; ++k) {
            mean[k] += g[k];
        }
    }
    const double length = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
    // Directions that cancel out, or an empty list, leave no length to divide by, and NaN fails
    // the comparison as well. In these cases sensor z is taken as up.
    Vec3 up = length > 0.0 ? Vec3{mean[0] / length, mean[1] / length, mean[2] / length}
                           : Vec3{0.0, 0.0, 1.0};
    // First axis: sensor x made horizontal (or y when x is nearly vertical).
    Vec3 axis = std::fabs(up[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    // Taking away the part along up leaves a horizontal vector. The 0.9 limit keeps it from
    // vanishing: below it the rest of x is longer than sqrt(1 - 0.81), about 0.44, and otherwise
    // the rest of y is at least 0.9 long, so the division by n is well conditioned.
    const double along = axis[0] * up[0] + axis[1] * up[1] + axis[2] * up[2];
    Vec3 first{axis[0] - along * up[0], axis[1] - along * up[1], axis[2] - along * up[2]};
    const double n = std::sqrt(first[0] * first[0] + first[1] * first[1] + first[2] * first[2]);
    for (double& v : first) {
        v /= n;
    }
    // second = first × (−up) keeps the picture a view from above.
    const Vec3 down{-up[0], -up[1], -up[2]};
    const Vec3 second{down[1] * first[2] - down[2] * first[1], down[2] * first[0] - down[0] * first[2],
                      down[0] * first[1] - down[1] * first[0]};
    return {first, second};
}

// a and b are component indices from 0 to 2. The third component is dropped without levelling, as
// the 3D panels show the sensor's own axes.
std::vector<Point2> project(const std::vector<Vec3>& points, std::size_t a, std::size_t b) {
    std::vector<Point2> out;
    out.reserve(points.size());
    for (const Vec3& p : points) {
        out.push_back({p[a], p[b]});
    }
    return out;
}

/// Horizontal part of each point, levelled by its own gravity direction
/// (p − (p·g)g, g unit), in the frame of the mean level plane. Levelling by
/// the mean gravity alone would let the tilt's wobble leak the vertical
/// field, 2.5 times the horizontal at mid latitudes, into the picture.
std::vector<Point2> levelledProjection(const std::vector<Vec3>& points,
                                       const std::vector<Vec3>& gravity, const LevelFrame& frame) {
    std::vector<Point2> out;
    out.reserve(points.size());
    // gravity is indexed along with points, so it must have an entry for each of them.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec3& p = points[i];
        const Vec3& g = gravity[i];
        // Dividing by the squared length makes the result independent of the length of g: for p =
        // (3, 0, 4) and g = (0, 0, 2), along is 8 / 4 = 2 and h is (3, 0, 0). A zero g leaves the
        // point as it is.
        const double length2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
        const double along =
            length2 > 0.0 ? (p[0] * g[0] + p[1] * g[1] + p[2] * g[2]) / length2 : 0.0;
        const Vec3 h{p[0] - along * g[0], p[1] - along * g[1], p[2] - along * g[2]};
        out.push_back({h[0] * frame.first[0] + h[1] * frame.first[1] + h[2] * frame.first[2],
                       h[0] * frame.second[0] + h[1] * frame.second[1] + h[2] * frame.second[2]});
    }
    return out;
}

/// The state after every fitted sample, labelled with the sample's line
/// (the fitted samples are the log's rows, resampled when aligned).
std::string trajectoryCsv(const std::vector<std::array<double, 13>>& trajectory,
                          const std::vector<std::size_t>& sampleIndices, const MeasurementLog& log) {
    // The columns follow the state's own layout, with the diagonal of S first and then the other
    // elements row by row. This differs from the row-major softIron of a Calibration, so the two
    // must not be copied into each other element by element.
    std::string text =
        "line,s00,s11,s22,s01,s02,s10,s12,s20,s21,h_x,h_y,h_z,d\n";
    char number[40];
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
        // sampleIndices leads from a fitted sample to its row in the log: with indices 0 and 2 and
        // line numbers 2, 3, 4, the two states are labelled 2 and 4. It has to be at least as long
        // as trajectory.
        text += std::to_string(log.lineNumbers[sampleIndices[i]]);
        for (double v : trajectory[i]) {
            std::snprintf(number, sizeof number, ",%.10g", v);
            text += number;
        }
        text += '\n';
    }
    return text;
}

void printMatrix(std::ostream& out, const Calibration& c) {
    for (std::size_t r = 0; r < 3; ++r) {
        out << "    [";
        for (std::size_t col = 0; col < 3; ++col) {
            // softIron is row-major, so row 1, column 2 is element 5.
            out << format(" %13.6g", c.softIron[3 * r + col]);
        }
        out << " ]\n";
    }
}

/// Milliseconds with one decimal, a rounded-away negative zero shown as 0.0.
std::string millisecondsText(double seconds) {
    const double ms = seconds * 1000.0;
    return format("%.1f", std::fabs(ms) < 0.05 ? 0.0 : ms);
}

// Builds the part of the text report that tells how the fit was made. Entries that do not apply
// are left out; a lag estimate or cross-check that is not finite prints nothing.
std::string fitText(const thulcara::CalibrationSummary& s) {
    std::string text = "  fit: " + std::string(thulcara::calibrationKindName(s.kind)) + " by " +
                       thulcara::solverName(s.solver) + ", " + std::to_string(s.iterations) +
                       " iterations, " + std::to_string(s.sampleIndices.size()) + " samples\n";
    if (!s.solverNote.empty()) text += "    " + s.solverNote + "\n";
    text += "  lag: ";
    // The applied lag and the estimate are separate figures: the estimate is printed whenever it
    // is finite, even if nothing was resampled.
    if (s.lag.applied) {
        text += "magnetic readings resampled by " + millisecondsText(s.lag.appliedSeconds) + " ms";
    } else {
        text += "not applied";
    }
    text += " (" + s.lag.reason;
    if (std::isfinite(s.lag.estimatedSeconds)) {
        text += ", estimate " + millisecondsText(s.lag.estimatedSeconds) + " ms";
    }
    text += ")\n";
    if (s.kind == thulcara::CalibrationKind::AttitudeAided3d || s.kind == thulcara::CalibrationKind::Ellipsoid3d) {
        text += "  soft iron: " + std::string(thulcara::softIronModelName(s.softIronModel)) +
                "; rotation of the general S " + format("%.2f", s.polar.angleDegrees) + " deg";
        // Below this limit the angle prints as 0.00, so no axis is shown for it.
        if (s.polar.angleDegrees > 0.005) {
            text += " about (" + format("%.3f", s.polar.axis[0]) + ", " + format("%.3f", s.polar.axis[1]) +
                    ", " + format("%.3f", s.polar.axis[2]) + ")";
        }
        text += "\n";
    }
    if (s.quasiStatic.used) {
        text += "  quasi-static samples kept: " + std::to_string(s.quasiStatic.kept) + " of " +
                std::to_string(s.quasiStatic.total) +
                (s.quasiStatic.note.empty() ? "" : " (" + s.quasiStatic.note + ")") + "\n";
    }
    if (std::isfinite(s.crossCheckDegrees)) {
        text += "  cross-check with the ellipsoid fit: " + format("%.2f", s.crossCheckDegrees) +
                " deg heading disagreement\n";
    }
    return text;
}

// Runs a command's body; an unreadable or unparseable input becomes exit
// status 2 and an output that cannot be written status 1, each with its
// message on err.
template <typename Body>
int reportingFileErrors(std::ostream& err, Body body) {
    // Only the two file errors are handled here. UsageError and exceptions such as std::bad_alloc
    // pass through: runCalibration and runExport catch UsageError outside this call, while
    // runSelect and runApply do not, so helpers that throw it must not be called from those two
    // without adding a handler.
    try {
        return body();
    } catch (const InputError& e) {
        err << "thulcara-hsi: " << e.what() << "\n";
        return kExitBadInput;
    } catch (const OutputError& e) {
        err << "thulcara-hsi: " << e.what() << "\n";
        return kExitFailure;
    }
}


// Declared here because runCalibration calls it before its definition. The unnamed namespace that
// is opened again further down is the same one within this source file.
int runCalibrationChecked(const CalibrationOptions& options, std::ostream& out, std::ostream& err);

/// A usage error found after parsing (exit status 1).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The unit options as the library takes them; throws UsageError for counts
/// without a scale.
struct ReadingUnit {
    Unit unit = Unit::Unknown;
    // NaN means that no scale was given, which matters only when unit is Counts.
    double countsPerUnit = std::numeric_limits<double>::quiet_NaN();
    Unit countsUnit = Unit::Gauss;
};

ReadingUnit readingUnit(const UnitOptions& options) {
    ReadingUnit u;
    // An empty --unit is allowed and leaves Unknown; the text report then omits its input unit
    // line.
    if (!options.unit.empty() && !parseUnitName(options.unit, u.unit)) {
        throw UsageError("--unit " + options.unit + ": expected uT, nT, T, mG, G or counts");
    }
    if (!parseUnitName(options.countsUnit, u.countsUnit) || u.countsUnit == Unit::Counts) {
        throw UsageError("--counts-unit " + options.countsUnit + ": expected uT, nT, T, mG or G");
    }
    u.countsPerUnit = options.countsPerUnit;
    // The negated test refuses NaN as well as zero, negative and infinite scales.
    if (u.unit == Unit::Counts && !(std::isfinite(u.countsPerUnit) && u.countsPerUnit > 0.0)) {
        throw UsageError("--unit counts needs --counts-per-unit N (counts per " + options.countsUnit +
                         ", positive)");
    }
    return u;
}

/// The unit recorded in a saved calibration ("inputUnit"), or Unknown.
ReadingUnit savedUnit(const std::string& text) {
    // Reads leniently: with exceptions turned off, text that is not JSON yields a value that is no
    // object, and a missing or mistyped entry keeps its default. The result is then Unknown
    // instead of an error, and it is left to the export to decide whether it can do without a
    // unit.
    ReadingUnit u;
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("inputUnit") || !document["inputUnit"].is_object()) {
        return u;
    }
    const json& saved = document["inputUnit"];
    if (saved.contains("unit") && saved["unit"].is_string()) {
        if (!parseUnitName(saved["unit"].get<std::string>(), u.unit)) u.unit = Unit::Unknown;
    }
    if (saved.contains("countsPerUnit") && saved["countsPerUnit"].is_number()) {
        u.countsPerUnit = saved["countsPerUnit"].get<double>();
    }
    if (saved.contains("countsUnit") && saved["countsUnit"].is_string()) {
        if (!parseUnitName(saved["countsUnit"].get<std::string>(), u.countsUnit)) {
            u.countsUnit = Unit::Gauss;
        }
    }
    return u;
}

/// Reads "INTENSITY[,INCLINATION]" with a unit on the intensity ("50uT,67",
/// "0.5G", "49000nT,66.5"); intensity in gauss, inclination in degrees (NaN
/// when not given). Throws UsageError.
void parseField(const std::string& text, double& intensityGauss, double& inclinationDegrees) {
    // For "49.6uT,66.9" the part before the comma is "49.6uT"; strtod reads 49.6 and leaves end at
    // "uT", which is then looked up as the unit. Without a comma, substr takes the whole text.
    const std::size_t comma = text.find(',');
    const std::string intensity = text.substr(0, comma);
    char* end = nullptr;
    const double value = std::strtod(intensity.c_str(), &end);
    Unit unit = Unit::Unknown;
    const std::string unitText = std::string(end);
    if (end == intensity.c_str() || !parseUnitName(unitText, unit) || unit == Unit::Counts ||
        !std::isfinite(value) || value <= 0.0) {
        throw UsageError("--field " + text +
                         ": expected a positive intensity with its unit (uT, nT, T, mG or G), then "
                         "optionally ,INCLINATION in degrees: e.g. 49.6uT,66.9");
    }
    // For example, 49.6 uT becomes 0.496 G, since 1 G is 100 uT.
    intensityGauss = value * gaussPerInputUnit(unit, 1.0, Unit::Gauss);
    inclinationDegrees = std::numeric_limits<double>::quiet_NaN();
    if (comma != std::string::npos) {
        const std::string inclination = text.substr(comma + 1);
        inclinationDegrees = std::strtod(inclination.c_str(), &end);
        // A comma with nothing behind it is refused, and so are NaN and trailing text such as
        // 66.9deg.
        if (end == inclination.c_str() || *end != '\0' || !(std::fabs(inclinationDegrees) <= 90.0)) {
            throw UsageError("--field " + text + ": the inclination must be degrees in [-90, 90]");
        }
    }
}

/// FORMAT[=FILE] of --export: the format and the file (the log's name with
/// the format's extension when FILE is left out).
struct ExportRequest {
    ExportFormat format = ExportFormat::Json;
    std::string file;
};

ExportRequest exportRequest(const std::string& text) {
    ExportRequest request;
    // The first equals sign separates format and file, so the file name may contain others. "px4="
    // leaves file empty and is treated like "px4" alone: the caller then derives the name from the
    // log's.
    const std::size_t equals = text.find('=');
    if (!parseExportFormat(text.substr(0, equals), request.format)) {
        throw UsageError("--export " + text + ": expected px4, ardupilot, c-header, matlab or json");
    }
    if (equals != std::string::npos) {
        request.file = text.substr(equals + 1);
    }
    return request;
}

std::string defaultExportFile(const std::string& input, const std::string& extension) {
    if (input == "-") {
        throw UsageError("--export needs =FILE when the log comes from standard input");
    }
    // A dot counts as the start of an extension only behind the last slash. With the extension
    // ".params", logs/run1.csv becomes logs/run1.params, and logs.d/run becomes logs.d/run.params
    // instead of losing part of its directory. The extension is appended as given and has to bring
    // its own dot.
    const std::size_t slash = input.find_last_of('/');
    const std::size_t dot = input.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? input.substr(0, dot) : input) + extension;
}

}  // namespace

// Outer layer of a calibration run. File errors have already become a status inside
// runCalibrationChecked, so only usage errors that the parser could not detect, such as counts
// without a scale, arrive here.
int runCalibration(const CalibrationOptions& options, std::ostream& out, std::ostream& err) {
    try {
        return runCalibrationChecked(options, out, err);
    } catch (const UsageError& e) {
        err << "thulcara-hsi: " << e.what() << "\n";
        return kExitFailure;
    }
}

// Reads a saved calibration, refuses it if it is marked poor, settles the unit of its readings and
// has the library write it in the requested format. The conversion is finished before the output
// file is touched, so a failed export leaves no file behind.
int runExport(const ExportCommandOptions& options, std::ostream& out, std::ostream& err) {
    try {
        return reportingFileErrors(err, [&]() -> int {
            Calibration calibration;
            std::string error;
            const std::string saved = readInput(options.calibrationFile);
            if (!calibrationFromJson(saved, calibration, error)) {
                throw InputError(options.calibrationFile + ": " + error);
            }
            // Only the exact status poor is held back; a calibration saved with another status
            // goes on.
            if (savedStatus(saved) == "poor" && !options.acceptPoor) {
                err << "thulcara-hsi: " << options.calibrationFile
                    << " was saved with status poor; its warnings say why. Calibrate again, or "
                       "pass --accept-poor to export it anyway\n";
                return kExitPoor;
            }
            // A unit given on the command line replaces the saved one as a whole, scale included.
            // Without --unit the saved entry is used and the two counts options are not consulted.
            const ReadingUnit unit =
                options.units.unit.empty() ? savedUnit(saved) : readingUnit(options.units);
            ExportOptions exportOptions;
            if (!parseExportFormat(options.format, exportOptions.format)) {
                throw UsageError("--format " + options.format +
                                 ": expected px4, ardupilot, c-header, matlab or json");
            }
            exportOptions.unit = unit.unit;
            exportOptions.countsPerUnit = unit.countsPerUnit;
            exportOptions.countsUnit = unit.countsUnit;
            exportOptions.compassIndex = options.compassIndex;
            exportOptions.identifier = options.identifier;
            exportOptions.comment = "from " + options.calibrationFile;
            const ExportResult exported =
                exportCalibration(HardSoftIron{calibration.softIron, calibration.hardIron}, exportOptions);
            if (!exported.ok) {
                err << "thulcara-hsi: export " << options.format << ": " << exported.error << "\n";
                return kExitFailure;
            }
            // Notes go to err because out may carry the exported text itself, which would no
            // longer be a valid file with notes mixed in.
            for (const std::string& note : exported.notes) {
                err << "thulcara-hsi: note: " << note << "\n";
            }
            if (options.output.empty()) {
                out << exported.text;
            } else {
                writeOutput(options.output, exported.text);
                out << "thulcara-hsi export: wrote " << options.output << " (" << exported.formula
                    << "; " << exported.units << ")\n";
            }
            return kExitOk;
        });
    } catch (const UsageError& e) {
        err << "thulcara-hsi: " << e.what() << "\n";
        return kExitFailure;
    }
}

namespace {

// Runs one calibration in four stages: check the arguments, load the log, let the library fit,
// then write files and report. The order matters. Argument errors must surface before a long log
// is read, the files are only collected while later steps can still fail, and they are committed
// before the report names them as written.
int runCalibrationChecked(const CalibrationOptions& options, std::ostream& out, std::ostream& err) {
    return reportingFileErrors(err, [&]() -> int {
        // bulk also decides the unit of the result: gauss for the two bulk fits, unit length for
        // the filter.
        const bool bulk = options.kind != FitKind::Filter;
        // An accelerometer attitude needs the raw accelerometer and, where
        // the log has one, the gyroscope (quasi-static selection).
        const bool attitudeFree = options.in.attitude == AttitudeSource::None;
        if (attitudeFree && options.kind != FitKind::Bulk3d) {
            err << "thulcara-hsi: --attitude none is for calibrate3d only (the attitude-free "
                   "ellipsoid fit)\n";
            return kExitFailure;
        }
        std::array<double, 13> initialState{};
        const bool haveInitialState = !options.initialStateFile.empty();
        if (haveInitialState) {
            std::string error;
            if (!parseInitialState(readInput(options.initialStateFile), initialState, error)) {
                throw InputError(options.initialStateFile + ": " + error);
            }
        }
        // NaN stands for a coordinate that was not given. As soon as one of them is given both are
        // checked, so a latitude without a longitude reaches locationError too. This applies to
        // the filter as well, although it can run without a location.
        if (!std::isnan(options.latitude) || !std::isnan(options.longitude)) {
            const std::string locationProblem = locationError(options.latitude, options.longitude);
            if (!locationProblem.empty()) {
                err << "thulcara-hsi: " << locationProblem << "\n";
                return kExitBadInput;
            }
        }
        const bool haveLocation = std::isfinite(options.latitude) && std::isfinite(options.longitude);
        double givenIntensity = std::numeric_limits<double>::quiet_NaN();
        double givenInclination = std::numeric_limits<double>::quiet_NaN();
        if (!options.field.empty()) {
            parseField(options.field, givenIntensity, givenInclination);
        }
        const bool fieldGiven = std::isfinite(givenIntensity);
        // A bulk fit needs both the strength and the dip of the field. A location supplies both
        // through the dipole model, and --field does so only with an inclination. So --field
        // 49.6uT,66.9 is enough alone, while --field 49.6uT also needs --lat and --lon.
        if (bulk && !haveLocation && !(fieldGiven && std::isfinite(givenInclination))) {
            err << "thulcara-hsi: " << commandName(options.kind)
                << (fieldGiven ? " needs the inclination (--field INTENSITY,INCLINATION) or --lat "
                                 "and --lon for the dipole model's\n"
                               : " needs --lat and --lon (degrees) for the reference field, or "
                                 "--field INTENSITY,INCLINATION\n");
            return kExitFailure;
        }
        const ReadingUnit readings = readingUnit(options.units);
        std::vector<ExportRequest> exportRequests;
        // Every file this run writes, so that an export cannot replace the
        // saved calibration, the plot or another export.
        std::vector<std::string> outputPaths;
        for (const std::string* path : {&options.in.output, &options.plot, &options.trajectory}) {
            if (!path->empty()) outputPaths.push_back(*path);
        }
        for (const std::string& text : options.exports) {
            ExportRequest request = exportRequest(text);
            if (request.file.empty()) {
                request.file = defaultExportFile(options.in.input, exportFileExtension(request.format));
            }
            // For example, --output a.json together with --export json=a.json is refused here.
            // Derived default names are tested in the same way as given ones, and each accepted
            // name joins the list for the exports that follow.
            if (std::find(outputPaths.begin(), outputPaths.end(), request.file) != outputPaths.end()) {
                throw UsageError("--export " + text + " would write " + request.file +
                                 ", which another output of this command names; give it =FILE");
            }
            outputPaths.push_back(request.file);
            exportRequests.push_back(request);
        }

        thulcara::LagMode lagMode = thulcara::LagMode::Auto;
        double lagSeconds = 0.0;
        // "off", "0" and any other spelling of zero, such as 0.0, turn the alignment off. "-12.5"
        // becomes a fixed lag of -0.0125 s, 1000 is still accepted, and 1000.5 or 5ms is refused.
        // With "auto" lagSeconds stays 0.
        if (options.lag == "off" || options.lag == "0") {
            lagMode = thulcara::LagMode::Off;
        } else if (options.lag != "auto") {
            char* end = nullptr;
            const double milliseconds = std::strtod(options.lag.c_str(), &end);
            if (end == options.lag.c_str() || *end != '\0' || !std::isfinite(milliseconds) ||
                std::fabs(milliseconds) > 1000.0) {
                err << "thulcara-hsi: --lag " << options.lag
                    << ": expected auto, off or a number of milliseconds within +-1000\n";
                return kExitFailure;
            }
            lagMode = milliseconds == 0.0 ? thulcara::LagMode::Off : thulcara::LagMode::Fixed;
            lagSeconds = milliseconds / 1000.0;
        }

        // Every argument is checked above: only now is the log read (a long
        // one takes a while). calibrate3d with the automatic attitude takes
        // a log without any attitude columns: the attitude-free ellipsoid fit.
        // calibrate3d with the automatic attitude takes a log without any
        // attitude columns: the attitude-free ellipsoid fit.
        const LoadedLog loaded =
            loadLog(options.in, !attitudeFree, false, !options.trajectory.empty(), true, !attitudeFree,
                    options.kind == FitKind::Bulk3d && options.in.attitude == AttitudeSource::Automatic);
        const MeasurementLog& log = loaded.log;
        // Tells a log that turned out to have no attitude apart from a user who asked for none;
        // only the first gets the explanatory note. It concerns calibrate3d, the one kind for
        // which loadLog is told that the attitude is optional.
        const bool noAttitudeColumns = !attitudeFree && log.attitudeSource == AttitudeSource::None;
        const char* const noAttitudeNote =
            "the log has no yaw/pitch/roll or accelerometer columns: attitude-free ellipsoid fit";

        // The library does the fit, the rescaling and the split; the tool
        // formats its summary.
        thulcara::CalibrationInput input;
        input.magnetic = log.magnetic;
        input.attitude = log.attitude;
        input.time = log.time;
        input.gyroscope = log.gyro;
        thulcara::CalibrationOptions fit;
        fit.kind = options.kind == FitKind::Bulk3d   ? thulcara::CalibrationKind::AttitudeAided3d
                   : options.kind == FitKind::Bulk2d ? thulcara::CalibrationKind::Planar2d
                                                     : thulcara::CalibrationKind::SequentialFilter;
        // The accelerometer path needs the raw accelerations, from which quasi-static samples are
        // picked. If the reader kept none, the angles in log.attitude are used as they are, like
        // yaw, pitch and roll columns.
        if (attitudeFree || noAttitudeColumns) {
            fit.attitude = thulcara::AttitudeSource::None;
        } else if (log.attitudeSource == AttitudeSource::Accelerometer && !log.acceleration.empty()) {
            fit.attitude = thulcara::AttitudeSource::Accelerometer;
            input.acceleration = log.acceleration;
        } else {
            fit.attitude = thulcara::AttitudeSource::YawPitchRoll;
        }
        fit.lag = lagMode;
        fit.lagSeconds = lagSeconds;
        fit.softIron = options.softIron == "general"     ? thulcara::SoftIronModel::General
                       : options.softIron == "symmetric" ? thulcara::SoftIronModel::Symmetric
                                                         : thulcara::SoftIronModel::Auto;
        fit.loss = options.loss == "huber"    ? thulcara::RobustLoss::Huber
                   : options.loss == "cauchy" ? thulcara::RobustLoss::Cauchy
                                              : thulcara::RobustLoss::None;
        fit.quasiStatic.maximumRate = options.maximumRate;
        fit.quasiStatic.gravityBand = options.gravityBand;
        fit.quasiStatic.gravity = options.gravity;
        fit.quasiStatic.minimumSamples = options.minimumQuasiStatic;
        fit.crossCheckLimitDegrees = options.crossCheckLimit;
        fit.latitude = options.latitude;
        fit.longitude = options.longitude;
        fit.startMethod = options.method;
        // startMethod is set either way. startState is filled only when a file was given, and the
        // reports then show that file or state in place of the method.
        if (haveInitialState) {
            fit.startState = initialState;
        }
        fit.rescale = !options.noRescale;
        fit.keepTrajectory = !options.trajectory.empty();
        fit.unit = readings.unit;
        fit.countsPerUnit = readings.countsPerUnit;
        fit.countsUnit = readings.countsUnit;
        if (fieldGiven) {
            fit.fieldIntensity = givenIntensity;
            if (std::isfinite(givenInclination)) {
                fit.fieldInclination = givenInclination;
            }
        }
        fit.mountingRotationDegrees = options.mountingRotation;
        // Only the plot draws the per-sample arrays.
        fit.perSampleData = !options.plot.empty();
        // What follows formats this summary. Its readings, calibrated and gravity arrays are used
        // only for the plot, and perSampleData is set to match; code that needs them elsewhere
        // must widen that condition as well.
        const thulcara::CalibrationSummary summary = thulcara::calibrate(input, fit);

        const thulcara::ReferenceField field = summary.field;
        const double target = summary.targetMagnitude;
        const double median = summary.rescale.medianMagnitude;
        // A median of zero or NaN cannot be divided by, and the scale of the raw readings then
        // stays 1. With a target of 0.5 G and a median of 50 the scale is 0.01.
        const bool medianUsable = std::isfinite(median) && median > 0.0;
        const bool rescale = summary.rescale.applied;
        const double k = summary.rescale.factor;
        const Calibration calibration = summary.calibration;
        const std::vector<Vec3>& gravity = summary.gravity;

        // "Before" compares the raw readings scaled so that their median
        // magnitude is the target: the best a pure scale can do.
        const double beforeScale = medianUsable ? target / median : 1.0;
        // The fitted set: the log's readings, resampled when aligned and
        // cut to the quasi-static samples of an accelerometer attitude.
        // Only the plot draws them.
        const std::vector<Vec3> rawScaled =
            options.plot.empty() ? std::vector<Vec3>{} : scaled(summary.readings, beforeScale);
        const std::vector<Vec3>& calibrated = summary.calibrated;
        // What the report document adds to the summary.
        thulcara::ReportContext context;
        context.command = commandName(options.kind);
        context.input = options.in.input;
        context.samples = log.magnetic.size();
        context.attitudeSource = attitudeSourceName(log.attitudeSource);
        if (noAttitudeColumns) context.attitudeNote = noAttitudeNote;
        context.columns = log.columnsUsed;
        context.skipped = log.skipped;
        if (options.kind == FitKind::Bulk3d) {
            if (haveInitialState) {
                context.initialState = initialState;
            } else {
                context.method = options.method;
            }
        }
        context.latitude = options.latitude;
        context.longitude = options.longitude;
        const QualityReport& verdict = summary.quality;
        // Returns before a file has been collected, so --output, --export and --plot leave nothing
        // behind. The reason still reaches the user, as JSON if that was asked for, and the status
        // is the one for a poor result.
        if (verdict.refused) {
            // Not computed: the set lies outside the method's bound.
            if (options.in.json) {
                out << thulcara::summaryJson(summary, context);
            } else {
                out << "thulcara-hsi " << commandName(options.kind) << ": " << options.in.input
                    << "\nVerdict: REFUSED\n  warning: " << summary.failure << "\n";
            }
            return kExitPoor;
        }
        const QualityFigures& before = verdict.before;
        const QualityFigures& after = verdict.after;
        const bool finite = isFinite(calibration);

        // Outputs: everything is computed; the files are written all or
        // none (see file_io.h).
        OutputFiles files;
        std::vector<std::string> written;
        std::vector<std::string> exportNotes;
        // Exports are made only from a finite calibration, since other systems would load the
        // numbers as they are. For a result that is not finite the requests are passed over, and
        // the verdict and exit status report the outcome.
        if (finite) {
            for (const ExportRequest& request : exportRequests) {
                ExportOptions exportOptions;
                exportOptions.format = request.format;
                exportOptions.unit = readings.unit;
                exportOptions.countsPerUnit = readings.countsPerUnit;
                exportOptions.countsUnit = readings.countsUnit;
                exportOptions.compassIndex = options.compassIndex;
                exportOptions.comment = "from " + options.in.input;
                const ExportResult exported = exportCalibration(calibration, exportOptions);
                // Nothing has been committed at this point, so one failing format also holds back
                // the exports before it, the saved calibration and the plot.
                if (!exported.ok) {
                    err << "thulcara-hsi: --export " << exportFormatName(request.format) << ": "
                        << exported.error << "; nothing written\n";
                    return kExitFailure;
                }
                files.add(request.file, exported.text);
                written.push_back(request.file);
                for (const std::string& note : exported.notes) {
                    exportNotes.push_back(std::string(exportFormatName(request.format)) + ": " + note);
                }
            }
        }
        // The notes must be in context before summaryJson runs, because the same report text is
        // both saved with --output and printed with --json.
        context.exportNotes = exportNotes;
        const std::string report = thulcara::summaryJson(summary, context);
        if (!options.in.output.empty() && finite) {
            files.add(options.in.output, report);
            written.push_back(options.in.output);
        }
        // Unlike the saved calibration and the exports, the trajectory and the plot do not depend
        // on a finite result.
        if (!options.trajectory.empty()) {
            files.add(options.trajectory, trajectoryCsv(summary.trajectory, summary.sampleIndices, log));
            written.push_back(options.trajectory);
        }
        if (!options.plot.empty()) {
            std::vector<PlotPanel> panels;
            std::vector<std::string> notes;
            const std::string unit = bulk ? "gauss" : "unit length";
            notes.push_back(std::to_string(log.magnetic.size()) + " readings from " +
                            displayText(options.in.input) + "; raw readings scaled by " +
                            format("%.4g", beforeScale) + " so that their median magnitude is " +
                            format("%.4g", target) + " " + unit + ".");
            notes.push_back("Magnitude error RMS " + percentText(before.magnitudeRms) +
                            " before, " + percentText(after.magnitudeRms) + " after; verdict: " +
                            (verdict.poor ? "POOR" : "good") + ".");
            // The planar fit gets one panel in which each reading is levelled by its own gravity
            // direction. Levelling removes the vertical part, so the panel is given the horizontal
            // intensity; the 3D panels get the whole target magnitude. All of them show the raw
            // readings after beforeScale, which brings both sets to a similar size.
            if (options.kind == FitKind::Bulk2d) {
                const LevelFrame frame = levelFrame(gravity);
                PlotPanel panel{"horizontal plane (each reading levelled)", "first level axis",
                                "second level axis", levelledProjection(rawScaled, gravity, frame),
                                levelledProjection(calibrated, gravity, frame), field.horizontal};
                panels.push_back(std::move(panel));
            } else {
                const std::array<std::array<std::size_t, 2>, 3> planes{{{0, 1}, {0, 2}, {1, 2}}};
                const char* names[] = {"x", "y", "z"};
                for (const auto& plane : planes) {
                    PlotPanel panel{std::string(names[plane[0]]) + "-" + names[plane[1]] + " plane",
                                    names[plane[0]], names[plane[1]],
                                    project(rawScaled, plane[0], plane[1]),
                                    project(calibrated, plane[0], plane[1]), target};
                    panels.push_back(std::move(panel));
                }
            }
            const std::string title = std::string("thulcara-hsi ") + commandName(options.kind) +
                                      ": raw and calibrated readings";
            files.add(options.plot, renderPanelsSvg(title, notes, panels));
            written.push_back(options.plot);
        }
        // Commits all collected files. It has to come before the report, because the lines that
        // say "wrote" are printed from the list without a further check, and a failure here leaves
        // by an exception.
        writeOutputs(files);

        if (options.in.json) {
            out << report;
        } else {
            out << "thulcara-hsi " << commandName(options.kind) << ": " << options.in.input << "\n";
            out << "  readings: " << log.magnetic.size() << ", attitude from "
                << attitudeSourceName(log.attitudeSource) << "\n";
            if (noAttitudeColumns) {
                out << "  " << noAttitudeNote << "\n";
            }
            out << "  columns: " << log.columnsUsed << "\n";
            if (log.skipped.count > 0) {
                out << "  " << skippedRowsText(log.skipped) << "\n";
            }
            if (options.kind == FitKind::Bulk3d) {
                if (haveInitialState) {
                    out << "  initial state: from " << options.initialStateFile << "\n";
                } else {
                    out << "  initial state: method " << options.method << "\n";
                }
            }
            const auto fieldText = [](const thulcara::ReferenceField& f) {
                return "horizontal " + format("%.5f", f.horizontal) + " G, vertical " +
                       format("%.5f", f.vertical) + " G, intensity " + format("%.5f", f.intensity) +
                       " G, inclination " + format("%.2f", f.inclinationDegrees) + " deg";
            };
            // A field given with --field takes the place of the model's, and the dipole's values
            // are then added only for comparison, when a location allowed computing them. Without
            // --field the location's values are the reference.
            if (summary.haveReferenceField && summary.fieldOverridden) {
                out << "  reference field (given): " << fieldText(field) << "\n";
                if (summary.haveDipole) {
                    out << "  dipole model at " << format("%.4f", options.latitude) << " deg, "
                        << format("%.4f", options.longitude) << " deg (not used): "
                        << fieldText(summary.dipole) << "\n";
                }
            } else if (haveLocation) {
                out << "  reference field at " << format("%.4f", options.latitude) << " deg, "
                    << format("%.4f", options.longitude) << " deg: " << fieldText(field) << "\n";
            }
            if (readings.unit != Unit::Unknown) {
                out << "  input unit: " << unitName(readings.unit)
                    << (readings.unit == Unit::Counts ? " (" + format("%.6g", readings.countsPerUnit) + " per " +
                                                        unitName(readings.countsUnit) + ")"
                                                  : std::string())
                    << "\n";
            }
            out << "  rescale: " << (rescale ? "readings multiplied by " : "none (factor ")
                << format("%.6g", k) << (rescale ? "" : ")") << " ("
                << summary.rescale.rule << " "
                << format("%.6g", median) << ")\n";
            out << fitText(summary);
            out << "Soft-iron matrix S (rows; calibrated = S (m - h), in " 
                << (bulk ? "gauss" : "unit length") << "):\n";
            printMatrix(out, calibration);
            out << "Hard-iron vector h (input units):\n    ["
                << format(" %13.6g", calibration.hardIron[0])
                << format(" %13.6g", calibration.hardIron[1])
                << format(" %13.6g", calibration.hardIron[2]) << " ]\n";
            out << formatQualityReport(verdict, bulk ? "reference intensity " +
                                                           format("%.5f", target) + " G"
                                                     : std::string("unit length"));
            // Said only in the text report; with --json the reader has to notice the missing file
            // by the status.
            if (!options.in.output.empty() && !finite) {
                out << "  calibration not written to " << options.in.output
                    << ": it is not finite\n";
            }
            for (const std::string& note : exportNotes) {
                out << "  export note: " << note << "\n";
            }
            for (const std::string& path : written) {
                out << "  wrote " << path << "\n";
            }
        }
        // A poor verdict does not keep the files from being written. It is carried by the exit
        // status and by the status in the saved report, which apply and export look at before
        // using the calibration.
        return verdict.poor ? kExitPoor : kExitOk;
    });
}

}  // namespace

// Picks the samples of a log that suit the planar fit and writes their rows to a new log. The rate
// the library needs is either given or measured from the time column; the library returns indices,
// and the matching rows are copied unchanged, so calibrate2d can read the result like the
// original.
int runSelect(const InputOptions& options, const std::string& rate, std::ostream& out,
              std::ostream& err) {
    return reportingFileErrors(err, [&]() -> int {
        if (options.attitude == AttitudeSource::None) {
            err << "thulcara-hsi: select needs an attitude (--attitude auto, ypr or acc)\n";
            return kExitFailure;
        }
        // Both attitude and gyroscope are required here, without a fallback. The rows are kept
        // because their text is copied below, which also keeps the whole log in memory.
        const LoadedLog loaded = loadLog(options, true, true, true);
        const MeasurementLog& log = loaded.log;
        // The selection takes a whole rate; a fractional or measured one is
        // rounded, and both are reported.
        double givenRate = std::strtod(rate.c_str(), nullptr);
        std::string rateSource = "given";
        if (rate == "auto") {
            // Only positive steps are collected, so repeated or backward times do not count.
            // Without a time column the loop does not run, and the empty list leads to the error
            // below.
            std::vector<double> intervals;
            for (std::size_t i = 1; i < log.time.size(); ++i) {
                const double dt = log.time[i] - log.time[i - 1];
                if (dt > 0.0) intervals.push_back(dt);
            }
            if (intervals.empty()) {
                err << "thulcara-hsi: select --rate auto needs a time column with increasing times"
                       " (found: " << log.columnsUsed << ")\n";
                return kExitBadInput;
            }
            // The median ignores a few long gaps that would distort a mean. nth_element puts it in
            // place without sorting the whole list; with an even count the upper of the two middle
            // values is taken, so 0.01 and 0.02 give 0.02 s and 50 samples per second.
            std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2,
                             intervals.end());
            const double median = intervals[intervals.size() / 2];
            givenRate = 1.0 / median;
            rateSource = "time column (median interval " + format("%.6g", median) + " s)";
        }
        // A rate of 12.5 becomes 13, since std::round takes halves away from zero. The lower bound
        // keeps a slow log from being passed on with a rate of 0.
        const int sampleRate = static_cast<int>(std::max(1.0, std::round(givenRate)));
        const std::vector<std::size_t> kept =
            thulcara::selectPlanarMeasurements(log.magnetic, log.attitude, log.gyro, sampleRate);
        std::string text = log.header.empty() ? std::string() : log.header + "\n";
        for (std::size_t index : kept) {
            text += log.rows[index].in(loaded.text);
            text += '\n';
        }
        writeOutput(options.output, text);
        // The file has already been written at this point, even if it holds too few rows or only
        // the header. The shortage shows as a warning and in the exit status.
        const bool tooFew = kept.size() < minimumSamples(FitKind::Bulk2d);
        std::vector<std::string> warnings;
        if (kept.empty()) {
            warnings.emplace_back(
                "No sample was kept: the first is kept only while the sensor turns slower than "
                "1 deg/s.");
        } else if (tooFew) {
            warnings.push_back("Only " + std::to_string(kept.size()) +
                               " samples kept: calibrate2d needs at least " +
                               std::to_string(minimumSamples(FitKind::Bulk2d)) + ".");
        }
        if (options.json) {
            json report{{"command", "select"},   {"input", options.input},
                        {"samples", log.magnetic.size()}, {"kept", kept.size()},
                        {"sampleRate", sampleRate}, {"sampleRateMeasured", givenRate},
                        {"sampleRateSource", rateSource}, {"output", options.output},
                        {"status", tooFew ? "poor" : "good"}, {"warnings", warnings},
                        {"skippedRows", skippedRowsJson(log.skipped)}};
            out << jsonText(report);
        } else {
            // A measured rate is shown with its source in any case, a given one only if rounding
            // changed it.
            out << "thulcara-hsi select: kept " << kept.size() << " of " << log.magnetic.size()
                << " samples (" << sampleRate << " samples/s"
                << (static_cast<double>(sampleRate) != givenRate || rateSource != "given"
                        ? ", rounded from " + format("%.6g", givenRate) +
                              (rateSource == "given" ? std::string() : " measured in the " + rateSource)
                        : std::string())
                << "); wrote " << options.output << "\n";
            if (log.skipped.count > 0) {
                out << "  " << skippedRowsText(log.skipped) << "\n";
            }
            for (const std::string& warning : warnings) {
                out << "  warning: " << warning << "\n";
            }
        }
        return tooFew ? kExitPoor : kExitOk;
    });
}

// Corrects every reading of a log with a saved calibration. The status is checked before the log
// is read, and the results are tested for overflow before output begins, so a refused run writes
// nothing. The outcome takes one of three forms: a JSON document holding the values, delimited
// text on out, or a file with a short report.
int runApply(const InputOptions& options, const std::string& calibrationFile, bool acceptPoor,
             std::ostream& out, std::ostream& err) {
    return reportingFileErrors(err, [&]() -> int {
        Calibration calibration;
        std::string error;
        const std::string saved = readInput(calibrationFile);
        if (!calibrationFromJson(saved, calibration, error)) {
            throw InputError(calibrationFile + ": " + error);
        }
        const std::string status = savedStatus(saved);
        if (status == "poor" && !acceptPoor) {
            err << "thulcara-hsi: " << calibrationFile
                << " was saved with status poor; its warnings say why. Calibrate again, or pass "
                   "--accept-poor to apply it anyway\n";
            return kExitPoor;
        }
        const LoadedLog loaded = loadLog(options, false, false, true);
        const MeasurementLog& log = loaded.log;
        // The calibration holds for readings in the unit of the log it was made from; nothing here
        // converts units.
        const std::vector<Vec3> calibrated = applyCalibration(calibration, log.magnetic);
        // Readings and calibration are finite (both readers refuse anything
        // else), so a value that is not is an overflow of S·(m − h).
        for (std::size_t i = 0; i < calibrated.size(); ++i) {
            const Vec3& v = calibrated[i];
            if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
                err << "thulcara-hsi: " << options.input << ":" << log.lineNumbers[i]
                    << ": the calibrated reading overflows (not finite); nothing written\n";
                return kExitPoor;
            }
        }
        // Without an output file the JSON document has to carry the corrected values itself. They
        // are listed in the same order as the line numbers, so entry i of both belongs to one
        // reading.
        if (options.output.empty() && options.json) {
            json rows = json::array();
            for (const Vec3& v : calibrated) {
                rows.push_back({v[0], v[1], v[2]});
            }
            out << jsonText(json{{"command", "apply"},
                                 {"input", options.input},
                                 {"calibration", calibrationFile},
                                 {"calibrationStatus", status.empty() ? json(nullptr) : json(status)},
                                 {"samples", calibrated.size()},
                                 {"lines", log.lineNumbers},
                                 {"calibrated", rows},
                                 {"skippedRows", skippedRowsJson(log.skipped)}});
            return kExitOk;
        }
        // The new columns use the log's own delimiter; a log without a header
        // gets none.
        const char separator = delimiterCharacter(log.delimiter);
        std::string text;
        if (!log.header.empty()) {
            text = log.header + separator + "cal_x" + separator + "cal_y" + separator + "cal_z\n";
        }
        // Seventeen significant digits are enough to read a double back unchanged. The longest
        // such text has 24 characters, so it fits with the separator and the terminating zero.
        char number[48];
        for (std::size_t i = 0; i < calibrated.size(); ++i) {
            text += log.rows[i].in(loaded.text);
            for (double v : calibrated[i]) {
                std::snprintf(number, sizeof number, "%c%.17g", separator, v);
                text += number;
            }
            text += '\n';
        }
        // out carries only the table here, so that it can be piped on; the note about skipped rows
        // goes to err.
        if (options.output.empty()) {
            out << text;
            if (log.skipped.count > 0) {
                err << "thulcara-hsi apply: " << skippedRowsText(log.skipped) << "\n";
            }
            return kExitOk;
        }
        writeOutput(options.output, text);
        if (options.json) {
            out << jsonText(json{{"command", "apply"},
                                 {"input", options.input},
                                 {"calibration", calibrationFile},
                                 {"calibrationStatus", status.empty() ? json(nullptr) : json(status)},
                                 {"samples", calibrated.size()},
                                 {"output", options.output},
                                 {"skippedRows", skippedRowsJson(log.skipped)}});
        } else {
            out << "thulcara-hsi apply: calibrated " << calibrated.size() << " readings; wrote "
                << options.output << "\n";
            if (log.skipped.count > 0) {
                out << "  " << skippedRowsText(log.skipped) << "\n";
            }
        }
        return kExitOk;
    });
}

// Computes the gravity direction of a single attitude without reading a log. Angles go to the
// library in radians, but the JSON report repeats them as they were given and names their unit. It
// returns its status directly, as nothing here throws one of the file errors.
int runGravity(double yaw, double pitch, double roll, bool degrees, bool json, std::ostream& out,
               std::ostream& err) {
    if (!std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(roll)) {
        err << "thulcara-hsi: gravity: yaw, pitch and roll must be finite numbers\n";
        return kExitBadInput;
    }
    const double scale = degrees ? kDegreesToRadians : 1.0;
    const Vec3 gravity = thulcara::gravityFromYawPitchRoll({yaw * scale, pitch * scale, roll * scale});
    // The bool parameter json hides the type alias of the same name, so the type is written with
    // its namespace below.
    if (json) {
        out << jsonText(nlohmann::json{{"command", "gravity"},
                                       {"ypr", {yaw, pitch, roll}},
                                       {"yprUnit", degrees ? "degrees" : "radians"},
                                       {"gravity", {gravity[0], gravity[1], gravity[2]}}});
    } else {
        out << format("%.17g", gravity[0]) << " " << format("%.17g", gravity[1]) << " "
            << format("%.17g", gravity[2]) << "\n";
    }
    return kExitOk;
}

}  // namespace thulcara::tool
