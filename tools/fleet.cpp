/*
 * Runs the same calibration over a list of logs on a pool of threads and reports the outcomes
 * together. A worker captures a log's output in string streams, parses its JSON report back and
 * stores it in a vector at the log's index. After the workers are joined, the calling thread
 * prints the messages, derives the overall status, prints a table or a JSON document and, if
 * asked, writes a results file. The formatters look fields up leniently, so a log without a report
 * still gets its row.
 */
#include "tools/fleet.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/file_io.h"

namespace thulcara::tool {

namespace {

using nlohmann::json;

// One log's outcome: its exit status, its JSON report (null when the command
// wrote none, as for an unreadable log) and its messages.
struct LogResult {
    int status = kExitFailure;
    json report;
    std::string messages;
};

const char* commandName(FitKind kind) {
    switch (kind) {
        case FitKind::Bulk3d:
            return "calibrate3d";
        case FitKind::Bulk2d:
            return "calibrate2d";
        case FitKind::Filter:
            return "filter";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "calibrate3d";
}

// Worse statuses rank higher: good, poor, unreadable input, failure.
int severity(int status) {
    switch (status) {
        case kExitOk:
            return 0;
        case kExitPoor:
            return 1;
        case kExitBadInput:
            return 2;
        // A status not named above ranks with outright failure, so an unexpected code cannot be
        // hidden by a milder one.
        default:
            return 3;
    }
}

// Works on its own copy of the options, since the workers share the original. JSON output is
// forced because the report is parsed back below, whatever format the fleet itself prints. Several
// threads may be in runCalibration at once, so it must not depend on unsynchronised shared state.
LogResult calibrateOne(const CalibrationOptions& options, const std::string& input) {
    LogResult result;
    CalibrationOptions one = options;
    one.in.input = input;
    one.in.json = true;
    std::ostringstream out;
    std::ostringstream err;
    // An exception leaving a thread's function would terminate the process, so it becomes this
    // log's failure and message, and the other logs go on.
    try {
        result.status = runCalibration(one, out, err);
    } catch (const std::exception& e) {
        result.status = kExitFailure;
        err << "thulcara-hsi: " << input << ": " << e.what() << "\n";
    }
    result.messages = err.str();
    // With exceptions turned off, empty or cut-off output yields a discarded value, which is then
    // stored as null because a discarded value is not valid JSON to write out.
    result.report = json::parse(out.str(), nullptr, false);
    if (result.report.is_discarded()) result.report = nullptr;
    return result;
}

// Follows the keys down nested objects and returns nullptr as soon as one is missing or its parent
// is not an object, so a null report is fine. The pointer refers into report and is valid only
// while that lives unchanged.
const json* find(const json& report, std::initializer_list<const char*> path) {
    const json* node = &report;
    for (const char* key : path) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

std::string text(const json* node) {
    if (node == nullptr || node->is_null()) return "";
    if (node->is_string()) return node->get<std::string>();
    if (node->is_number_float()) {
        char buffer[32];
        // 17 significant digits let a double be read back exactly; 0.1 becomes
        // 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", node->get<double>());
        return buffer;
    }
    return node->dump();
}

// The 9 elements of S (row-major) and the 3 of h, or empty strings.
std::vector<std::string> calibrationFields(const json& report) {
    std::vector<std::string> fields;
    const json* matrix = find(report, {"hsiMatrix"});
    const json* vector = find(report, {"hsiVector"});
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            fields.push_back(matrix && matrix->is_array() && matrix->size() == 3 &&
                                     (*matrix)[r].is_array() && (*matrix)[r].size() == 3
                                 ? text(&(*matrix)[r][c])
                                 : "");
    for (int k = 0; k < 3; ++k)
        fields.push_back(vector && vector->is_array() && vector->size() == 3 ? text(&(*vector)[k])
                                                                              : "");
    return fields;
}

// A row has 17 columns: 4 leading ones, 12 from calibrationFields and the error. A log with a null
// report keeps its name and exit status and leaves the other 15 empty.
std::string resultsCsv(const FleetOptions& fleet, const std::vector<LogResult>& results) {
    std::ostringstream csv;
    csv << "input,exit_status,status,samples,s00,s01,s02,s10,s11,s12,s20,s21,s22,h_x,h_y,h_z,"
           "magnitude_rms_after\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const json& report = results[i].report;
        csv << fleet.inputs[i] << ',' << results[i].status << ',' << text(find(report, {"status"}))
            << ',' << text(find(report, {"samples"}));
        for (const std::string& field : calibrationFields(report)) csv << ',' << field;
        csv << ',' << text(find(report, {"quality", "after", "magnitudeRmsRelativeError"})) << '\n';
    }
    return csv.str();
}

json resultsJson(const CalibrationOptions& options, const FleetOptions& fleet,
                 const std::vector<LogResult>& results, int status) {
    json logs = json::array();
    for (std::size_t i = 0; i < results.size(); ++i) {
        logs.push_back({{"input", fleet.inputs[i]},
                        {"exitStatus", results[i].status},
                        {"messages", results[i].messages},
                        {"report", results[i].report}});
    }
    return {{"command", commandName(options.kind)},
            {"logs", std::move(logs)},
            {"exitStatus", status}};
}

void printTable(std::ostream& out, const CalibrationOptions& options, const FleetOptions& fleet,
                const std::vector<LogResult>& results) {
    std::size_t width = 3;
    for (const std::string& input : fleet.inputs) width = std::max(width, input.size());
    out << "thulcara-hsi " << commandName(options.kind) << ": " << results.size() << " logs\n";
    out << std::left << std::setw(static_cast<int>(width)) << "log" << "  exit  status      samples"
        << "  |m| error RMS after\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const json& report = results[i].report;
        const json* rms = find(report, {"quality", "after", "magnitudeRmsRelativeError"});
        std::ostringstream error;
        if (rms != nullptr && rms->is_number()) {
            // The report holds a fraction, so 0.0123 is shown as 1.23 %.
            error << std::fixed << std::setprecision(2) << 100.0 * rms->get<double>() << " %";
        } else {
            error << "—";
        }
        const std::string verdict = text(find(report, {"status"}));
        const std::string samples = text(find(report, {"samples"}));
        // Left and right alignment persist on the stream while setw covers just the next item,
        // hence the switch back to left at the end of the row.
        out << std::left << std::setw(static_cast<int>(width)) << fleet.inputs[i] << "  "
            << std::setw(4) << results[i].status << "  " << std::setw(10)
            << (verdict.empty() ? "—" : verdict) << "  " << std::right << std::setw(7)
            << (samples.empty() ? "—" : samples) << "  " << std::setw(19) << error.str() << std::left
            << "\n";
    }
}

}  // namespace

bool isFleet(const FleetOptions& fleet) {
    return fleet.inputs.size() > 1 || fleet.jobs > 0 || !fleet.results.empty();
}

int runFleet(const CalibrationOptions& options, const FleetOptions& fleet, std::ostream& out,
             std::ostream& err) {
    const std::size_t count = fleet.inputs.size();
    // Sized before any thread starts, so workers write to distinct elements without a lock and
    // nothing is reallocated under them.
    std::vector<LogResult> results(count);
    // hardware_concurrency may return 0 when the count is unknown, so at least one job is assumed.
    std::size_t jobs = fleet.jobs > 0 ? static_cast<std::size_t>(fleet.jobs)
                                      : std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min(jobs, count);
    // Workers take the next log in order; each result lands in its log's slot.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands out an index once. A worker stops at its first index past the
        // end, so 3 logs and 2 workers leave next at 5.
        for (std::size_t i = next++; i < count; i = next++) {
            results[i] = calibrateOne(options, fleet.inputs[i]);
        }
    };
    if (jobs <= 1) {
        work();
    } else {
        std::vector<std::thread> workers;
        workers.reserve(jobs);
        for (std::size_t w = 0; w < jobs; ++w) workers.emplace_back(work);
        // Joining makes the workers' results visible here and must come before results is read or
        // the captured locals go out of scope.
        for (std::thread& worker : workers) worker.join();
    }

    int status = kExitOk;
    for (const LogResult& result : results) {
        err << result.messages;
        // Compares ranks, not the numeric codes: kExitPoor, kExitBadInput and kExitOk rank 1, 2
        // and 0, giving kExitBadInput.
        if (severity(result.status) > severity(status)) status = result.status;
    }
    // File names that are not UTF-8 get U+FFFD in the JSON, not an exception.
    const auto resultsText = [&] {
        return resultsJson(options, fleet, results, status)
                   .dump(2, ' ', false, json::error_handler_t::replace) +
               "\n";
    };
    if (options.in.json) {
        out << resultsText();
    } else {
        printTable(out, options, fleet, results);
    }
    if (!fleet.results.empty()) {
        // The length test comes first because size() - 4 would wrap around for a shorter name and
        // make compare throw. The match is case-sensitive.
        const bool csv = fleet.results.size() >= 4 &&
                         fleet.results.compare(fleet.results.size() - 4, 4, ".csv") == 0;
        const std::string content =
            csv ? resultsCsv(fleet, results) : resultsText();
        std::string error;
        // The report is already printed by now, so a failed write changes just the returned status
        // and adds a message.
        if (!writeFileAtomically(fleet.results, content, error)) {
            err << "thulcara-hsi: " << error << "\n";
            return kExitFailure;
        }
    }
    return status;
}

}  // namespace thulcara::tool
