// The report document of a calibration run (summaryJson), written here once
// so that the command-line tool, the Python package and the browser page
// give the same document. Objects are collected as (key, value text) pairs
// and written in byte order of their keys.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "quality/json_text.h"
#include "thulcara/calibration.hpp"

namespace thulcara {

namespace {

using json_text::boolean;
using json_text::quoted;

std::string real(double value) { return json_text::shortestDouble(value); }

std::string count(std::size_t value) { return std::to_string(value); }

// Gathers members and writes them as one compact JSON object. Keys are quoted on output but values
// are inserted as they are, so each value must already be JSON text: a number, a quoted string or
// the text() of another Object.
class Object {
public:
    // Returns the object itself so that calls can be chained. Duplicate keys are not checked; both
    // would be written.
    Object& add(std::string key, std::string valueText) {
        members_.emplace_back(std::move(key), std::move(valueText));
        return *this;
    }
    [[nodiscard]] std::string text() const {
        // Sorting a copy keeps text() const, and the order of add() calls does not matter for
        // distinct keys. std::string compares bytes, so "applied" comes before
        // "appliedMilliseconds" and upper case before lower case.
        std::vector<std::pair<std::string, std::string>> sorted = members_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out = "{";
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            out += (i ? "," : "") + quoted(sorted[i].first) + ":" + sorted[i].second;
        }
        return out + "}";
    }

private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// Joins the texts that item returns, with a comma before all but the first; an empty range gives
// "[]". item must return finished JSON text, as real, quoted and count do.
template <typename Range, typename Item>
std::string array(const Range& values, Item item) {
    std::string out = "[";
    bool first = true;
    for (const auto& value : values) {
        out += (first ? "" : ",") + item(value);
        first = false;
    }
    return out + "]";
}

// Taking a vector lets callers pass a braced list of values or a pair of iterators.
std::string reals(const std::vector<double>& values) { return array(values, real); }

// Writes nested rows from row-major storage, so the second inner array holds m[3], m[4] and m[5].
std::string matrix(const std::array<double, 9>& m) {
    std::string out = "[";
    for (std::size_t r = 0; r < 3; ++r) {
        out += (r ? "," : "") + reals({m[3 * r], m[3 * r + 1], m[3 * r + 2]});
    }
    return out + "]";
}

std::string strings(const std::vector<std::string>& values) { return array(values, quoted); }

// Takes extra by value so that a caller can hand over members of its own, such as source and
// location, to be merged with the field's. Sorting in text() puts them in order; extra must not
// already hold one of the keys added here.
std::string fieldJson(const ReferenceField& f, Object extra = {}) {
    return extra.add("unit", quoted("gauss"))
        .add("horizontal", real(f.horizontal))
        .add("vertical", real(f.vertical))
        .add("intensity", real(f.intensity))
        .add("inclinationDegrees", real(f.inclinationDegrees))
        .text();
}

std::string fitJson(const CalibrationSummary& s) {
    const LagInfo& lag = s.lag;
    Object fit;
    // Lag times are converted from seconds, 0.015 becoming 15. appliedMilliseconds is written as 0
    // when no lag was applied, whatever appliedSeconds holds, while the estimate is written either
    // way.
    fit.add("kind", quoted(calibrationKindName(s.kind)))
        .add("solver", quoted(solverName(s.solver)))
        .add("solverNote", quoted(s.solverNote))
        .add("iterations", std::to_string(s.iterations))
        .add("samplesFitted", count(s.sampleIndices.size()))
        .add("lag", Object()
                        .add("mode", quoted(lagModeName(lag.mode)))
                        .add("estimatedMilliseconds", real(lag.estimatedSeconds * 1000.0))
                        .add("applied", boolean(lag.applied))
                        .add("appliedMilliseconds", real(lag.applied ? lag.appliedSeconds * 1000.0 : 0.0))
                        .add("reason", quoted(lag.reason))
                        .text())
        .add("softIron",
             Object()
                 .add("model", quoted(softIronModelName(s.softIronModel)))
                 .add("rotationDegrees", real(s.polar.angleDegrees))
                 .add("rotationAxis", reals({s.polar.axis[0], s.polar.axis[1], s.polar.axis[2]}))
                 .add("generalHsiMatrix", matrix(s.general.softIron))
                 .add("generalHeadingResidualDegrees", real(s.generalHeadingResidualDegrees))
                 .add("symmetricHeadingResidualDegrees", real(s.symmetricHeadingResidualDegrees))
                 .text())
        .add("crossCheckDegrees", real(s.crossCheckDegrees));
    // Without quasi-static selection the key is left out, not written as null.
    if (s.quasiStatic.used) {
        fit.add("quasiStatic", Object()
                                   .add("kept", count(s.quasiStatic.kept))
                                   .add("total", count(s.quasiStatic.total))
                                   .add("note", quoted(s.quasiStatic.note))
                                   .text());
    }
    return fit.text();
}

}  // namespace

// Produces one of two forms: a refused run gets a short document of five keys, any other run the
// full one. In the full form optional keys are left out when there is nothing to say, but
// referenceField is then written as null.
std::string summaryJson(const CalibrationSummary& summary, const ReportContext& context) {
    const QualityReport& verdict = summary.quality;
    Object report;
    report.add("command", quoted(context.command))
        .add("input", quoted(context.input))
        .add("samples", count(context.samples))
        .add("status", quoted(reportStatus(verdict)));
    // Returns before any fitted value is read; the failure text becomes the only warning.
    if (verdict.refused) {
        // Not computed: the set lies outside the method's bound.
        report.add("warnings", strings({summary.failure}));
        return json_text::indented(report.text());
    }
    // Results of the sequential filter are labelled as unit length, those of the other kinds as
    // gauss. This flag picks the label for both the calibrated unit and the target below.
    const bool bulk = summary.kind != CalibrationKind::SequentialFilter;
    const HardSoftIron& c = summary.calibration;
    report.add("attitudeSource", quoted(context.attitudeSource));
    if (!context.attitudeNote.empty()) report.add("attitudeNote", quoted(context.attitudeNote));
    report.add("columns", quoted(context.columns))
        .add("skippedRows", Object()
                                .add("count", count(context.skipped.count))
                                .add("firstLines", array(context.skipped.firstLines, count))
                                .add("firstReason", quoted(context.skipped.firstReason))
                                .text());
    if (context.initialState) {
        // Iterators do not convert to double, so the braces choose the vector's range constructor,
        // not a two-element list.
        report.add("initialState", reals({context.initialState->begin(), context.initialState->end()}));
    }
    // Tests for presence, not for the value, so a given method 0 is still written.
    if (context.method) report.add("method", std::to_string(*context.method));
    report.add("hsiMatrixLayout", quoted("row-major 3x3: hsiMatrix[r][c] is S(r, c)"))
        .add("hsiMatrix", matrix(c.softIron))
        .add("hsiVector", reals({c.hardIron[0], c.hardIron[1], c.hardIron[2]}));

    Object unit;
    unit.add("unit", quoted(summary.unit == Unit::Unknown ? "unknown" : unitName(summary.unit)))
        .add("gaussPerUnit", real(summary.gaussPerInputUnit));
    if (summary.unit == Unit::Counts) {
        unit.add("countsPerUnit", real(summary.countsPerUnit))
            .add("countsUnit", quoted(unitName(summary.countsUnit)));
    }
    report.add("inputUnit", unit.text()).add("calibratedUnit", quoted(bulk ? "gauss" : "unit length"));

    if (summary.haveReferenceField) {
        // One non-finite coordinate makes both null, so half a location is never reported.
        const bool haveLocation = std::isfinite(context.latitude) && std::isfinite(context.longitude);
        Object reference;
        reference.add("source", quoted(summary.fieldOverridden ? "given (--field)" : "dipole model"))
            .add("latitude", haveLocation ? real(context.latitude) : "null")
            .add("longitude", haveLocation ? real(context.longitude) : "null");
        // With a given field, the dipole model's field is nested beside it for comparison, or null
        // where there is none.
        if (summary.fieldOverridden) {
            reference.add("dipole", summary.haveDipole ? fieldJson(summary.dipole) : "null");
        }
        report.add("referenceField", fieldJson(summary.field, std::move(reference)));
    } else {
        report.add("referenceField", "null");
    }
    report
        .add("rescale", Object()
                            .add("applied", boolean(summary.rescale.applied))
                            .add("factor", real(summary.rescale.factor))
                            .add("rule", quoted(summary.rescale.rule))
                            .text())
        .add("fit", fitJson(summary));
    if (summary.kind == CalibrationKind::SequentialFilter) {
        report.add("finalState", reals({summary.finalState.begin(), summary.finalState.end()}));
    }
    // The quality report's own object (keys in byte order), with the target
    // it was judged against in its place among them.
    std::string quality = qualityReportJson(verdict);
    // Built as raw text with a closing comma, because it goes in front of an existing member.
    const std::string target = "\"target\":" + real(summary.targetMagnitude) + ",\"targetName\":" +
                               quoted(bulk ? "reference intensity (gauss)" : "unit length") + ",";
    // Byte order puts "target" and "targetName" before "tiltRange2dDegrees", so inserting there
    // keeps the object sorted. The search needs compact text, with no space between key and colon,
    // so indenting has to come later.
    const std::size_t next = quality.find("\"tiltRange2dDegrees\":");
    quality.insert(next == std::string::npos ? quality.size() - 1 : next, target);
    if (next == std::string::npos) quality.erase(quality.size() - 2, 1);  // no trailing comma
    report.add("quality", quality)
        .add("warnings", strings(reportMessages(verdict)))
        .add("exportNotes", strings(context.exportNotes));
    return json_text::indented(report.text());
}

}  // namespace thulcara
