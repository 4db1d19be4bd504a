// JavaScript bindings (embind) of the library for the browser page. They use
// only the public headers under include/thulcara/, so the page computes with
// exactly the code the tool and the Python package run. Arrays cross to
// JavaScript as plain arrays of numbers; readings as flat x, y, z triples.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "live_session.hpp"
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
                                             ? thulcara::web::applied(estimate, session_.readings())
                                             : thulcara::web::aboutMidRange(session_.readings());
        out.set("points", flatten(points));
        out.set("sphereCounts", counts(thulcara::web::sphereBinCounts(points, Vec3{})));
        return out;
    }

private:
    thulcara::web::LiveSession session_;
};

std::string libraryVersion() { return THULCARA_WEB_VERSION; }

}  // namespace

EMSCRIPTEN_BINDINGS(thulcara_web) {
    emscripten::function("libraryVersion", &libraryVersion);
    emscripten::class_<Live>("LiveSession")
        .constructor<int>()
        .function("setHeader", &Live::setHeader)
        .function("addLine", &Live::addLine)
        .function("snapshot", &Live::snapshot);
}
