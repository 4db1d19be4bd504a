// JavaScript bindings (embind) of the library for the browser page. They use
// only the public headers under include/thulcara/, so the page computes with
// exactly the code the tool and the Python package run. Arrays cross to
// JavaScript as plain arrays of numbers; readings as flat x, y, z triples.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "live_session.hpp"
#include "log_calibration.hpp"
#include "thulcara/calibration.hpp"
#include "thulcara/export.hpp"
#include "sphere_bins.hpp"
#include "thulcara/types.hpp"

namespace {

using emscripten::val;
using thulcara::HardSoftIron;
using thulcara::Vec3;

val numbers(const double* data, std::size_t count) {
    val out = val::array();
    for (std::size_t i = 0; i < count; ++i) {
        out.set(i, data[i]);
    }
    return out;
}

val calibrationObject(const HardSoftIron& c) {
    val out = val::object();
    out.set("softIron", numbers(c.softIron.data(), 9));
    out.set("hardIron", numbers(c.hardIron.data(), 3));
    return out;
}

static_assert(sizeof(Vec3) == 3 * sizeof(double), "readings are packed x, y, z triples");

// A Float64Array copy of the points as x, y, z triples (one copy out of the
// module's memory, not one call per number).
val flatten(const std::vector<Vec3>& points) {
    const val view(emscripten::typed_memory_view(points.size() * 3,
                                                 reinterpret_cast<const double*>(points.data())));
    return view.call<val>("slice");
}

val counts(const std::array<int, thulcara::web::kBins>& bins) {
    val out = val::array();
    for (std::size_t i = 0; i < bins.size(); ++i) {
        out.set(i, bins[i]);
    }
    return out;
}

val answer(const std::string& error) {
    val out = val::object();
    out.set("ok", error.empty());
    out.set("error", error);
    return out;
}

// The live session as JavaScript sees it.
class Live {
public:
    explicit Live(int sampleRate) : session_(sampleRate) {}
    val setHeader(const std::string& header) { return answer(session_.setHeader(header)); }
    val addLine(const std::string& line) { return answer(session_.addLine(line)); }

    // Everything the page draws: counts, the filter's estimate, the points
    // (calibrated by the estimate once the filter runs, else the raw
    // readings about their mid-range scaled to unit median) and the sphere
    // coverage of those points.
    [[nodiscard]] val snapshot() const {
        val out = val::object();
        out.set("samples", static_cast<double>(session_.samples()));
        out.set("kept", static_cast<double>(session_.kept()));
        out.set("haveGyro", session_.haveGyro());
        out.set("haveAttitude", session_.haveAttitude());
        out.set("warmUp", static_cast<double>(thulcara::web::LiveSession::kWarmUp));
        out.set("filterRunning", session_.filterRunning());
        const HardSoftIron estimate = session_.filterEstimate();
        out.set("filter", calibrationObject(estimate));
        const std::vector<Vec3> points = session_.filterRunning()
                                             ? thulcara::applyCalibration(estimate, session_.readings())
                                             : thulcara::web::aboutMidRange(session_.readings());
        out.set("points", flatten(points));
        out.set("sphereCounts", counts(thulcara::sphereBinCounts(points, Vec3{})));
        return out;
    }

private:
    thulcara::web::LiveSession session_;
};

std::string libraryVersion() { return THULCARA_WEB_VERSION; }

// The dipole model's inclination (degrees, positive down) at a site.
double fieldInclination(double latitude, double longitude) {
    return thulcara::referenceField(latitude, longitude).inclinationDegrees;
}

std::string stringOption(const val& options, const char* name, const char* fallback) {
    const val value = options[name];
    return value.isUndefined() || value.isNull() ? std::string(fallback) : value.as<std::string>();
}

// A number option; missing, null or NaN (an empty field) takes the default.
double numberOption(const val& options, const char* name, double fallback) {
    const val value = options[name];
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    const double number = value.as<double>();
    return std::isnan(number) ? fallback : number;
}

bool flagOption(const val& options, const char* name) {
    const val value = options[name];
    return !value.isUndefined() && !value.isNull() && value.as<bool>();
}

val strings(const std::vector<std::string>& items) {
    val out = val::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.set(i, items[i]);
    }
    return out;
}

// calibrateLog(text, sourceName, options) for the page: options as the
// tool's flags (see PageOptions), the result as a plain object.
val calibrateLogBinding(const std::string& text, const std::string& sourceName,
                        const val& options) {
    thulcara::web::PageOptions o;
    o.command = stringOption(options, "kind", "calibrate3d");
    o.latitude = numberOption(options, "latitude", std::numeric_limits<double>::quiet_NaN());
    o.longitude = numberOption(options, "longitude", std::numeric_limits<double>::quiet_NaN());
    o.attitude = stringOption(options, "attitude", "auto");
    o.method = static_cast<int>(numberOption(options, "method", 2));
    const val columns = options["columns"];
    if (!columns.isUndefined() && !columns.isNull()) {
        const auto count = columns["length"].as<unsigned>();
        for (unsigned i = 0; i < count; ++i) {
            o.columns.push_back(columns[i].as<std::string>());
        }
    }
    o.delimiter = stringOption(options, "delimiter", "auto");
    o.noHeader = flagOption(options, "noHeader");
    o.skipBadRows = flagOption(options, "skipBadRows");
    o.degrees = flagOption(options, "degrees");
    o.unit = stringOption(options, "unit", "");
    o.countsPerUnit =
        numberOption(options, "countsPerUnit", std::numeric_limits<double>::quiet_NaN());
    o.countsUnit = stringOption(options, "countsUnit", "G");
    o.compassIndex = static_cast<int>(numberOption(options, "compass", -1));
    // The field's intensity in its unit, turned into gauss as the tool turns
    // its --field (the library's factor for the unit).
    thulcara::Unit fieldUnit = thulcara::Unit::Unknown;
    const double field = numberOption(options, "field", std::numeric_limits<double>::quiet_NaN());
    o.fieldIntensityGauss =
        thulcara::parseUnitName(stringOption(options, "fieldUnit", "uT"), fieldUnit) && field > 0.0
            ? field * thulcara::gaussPerInputUnit(fieldUnit, 1.0, thulcara::Unit::Gauss)
            : std::numeric_limits<double>::quiet_NaN();
    o.fieldInclination =
        numberOption(options, "fieldInclination", std::numeric_limits<double>::quiet_NaN());
    o.lag = stringOption(options, "lag", "auto");
    o.softIron = stringOption(options, "softIron", "auto");
    o.loss = stringOption(options, "loss", "none");
    o.maximumRate = numberOption(options, "maximumRate", o.maximumRate);
    o.gravityBand = numberOption(options, "gravityBand", o.gravityBand);
    o.gravity = numberOption(options, "gravity", o.gravity);
    o.minimumQuasiStatic = numberOption(options, "minimumQuasiStatic", o.minimumQuasiStatic);
    o.crossCheckLimit = numberOption(options, "crossCheckLimit", o.crossCheckLimit);
    o.noRescale = flagOption(options, "noRescale");
    o.mountingRotation =
        numberOption(options, "mountingRotation", std::numeric_limits<double>::quiet_NaN());
    const thulcara::web::PageResult r = thulcara::web::calibrateLog(text, sourceName, o);
    val out = val::object();
    out.set("ok", r.ok);
    out.set("error", r.error);
    if (!r.ok) {
        return out;
    }
    out.set("status", r.status);
    out.set("warnings", strings(r.warnings));
    out.set("report", r.report);
    out.set("calibration", calibrationObject(r.calibration));
    out.set("target", r.target);
    out.set("inclinationDegrees", r.inclinationDegrees);
    out.set("raw", flatten(r.raw));
    out.set("calibrated", flatten(r.calibrated));
    out.set("sphereCounts", counts(r.sphereCounts));
    out.set("sphereCoverage", r.sphereCoverage);
    out.set("json", r.document);
    // Downloads: the saved calibration (the tool's --output document,
    // written only for a finite calibration, as the tool does).
    val downloads = val::array();
    if (r.saveable) {
        val saved = val::object();
        saved.set("id", std::string("calibration"));
        saved.set("label", std::string("Saved calibration (JSON)"));
        saved.set("fileName", std::string("calibration.json"));
        saved.set("mime", std::string("application/json"));
        saved.set("text", r.document);
        downloads.call<void>("push", saved);
    }
    // Then every export format; one that cannot be written (an autopilot
    // format without a stated unit) says why instead.
    val gaps = val::array();
    for (const thulcara::web::PageExport& e : r.exports) {
        if (!e.ok) {
            gaps.call<void>("push", e.format + ": " + e.error + ".");
            continue;
        }
        val item = val::object();
        item.set("id", "export-" + e.format);
        item.set("label", "Export: " + e.format);
        item.set("fileName", e.fileName);
        item.set("mime", std::string("text/plain"));
        item.set("text", e.text);
        item.set("notes", strings(e.notes));
        downloads.call<void>("push", item);
    }
    out.set("downloads", downloads);
    out.set("gaps", gaps);
    return out;
}

}  // namespace

EMSCRIPTEN_BINDINGS(thulcara_web) {
    emscripten::function("libraryVersion", &libraryVersion);
    emscripten::function("calibrateLog", &calibrateLogBinding);
    emscripten::function("fieldInclination", &fieldInclination);
    emscripten::class_<Live>("LiveSession")
        .constructor<int>()
        .function("setHeader", &Live::setHeader)
        .function("addLine", &Live::addLine)
        .function("snapshot", &Live::snapshot);
}
