/*
 * Turns a calibration into JSON and reads calibrations, a saved status and initial states back
 * from text. The readers parse with exceptions off, so malformed text arrives as a discarded value
 * that they test before looking at a field. Numbers pass through readNumber, or through a matching
 * finite check for plain text, and the two readers with an output argument fill it once the whole
 * input has passed.
 */
#include "tools/report_json.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace thulcara::tool {

namespace {

using nlohmann::json;

// A null written here is turned down again by readNumber, so a calibration holding a NaN can be
// saved but not read back.
json finiteOrNull(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Integers and floating-point values both count, while null, booleans and quoted numbers are
// refused. On a non-finite value out has already been written, so callers must drop it when the
// result is false.
bool readNumber(const json& value, double& out) {
    if (!value.is_number()) {
        return false;
    }
    out = value.get<double>();
    return std::isfinite(out);
}

}  // namespace

json calibrationToJson(const Calibration& calibration) {
    json rows = json::array();
    for (std::size_t r = 0; r < 3; ++r) {
        rows.push_back({finiteOrNull(calibration.softIron[3 * r]),
                        finiteOrNull(calibration.softIron[3 * r + 1]),
                        finiteOrNull(calibration.softIron[3 * r + 2])});
    }
    return json{{"hsiMatrixLayout", kMatrixLayout},
                {"hsiMatrix", rows},
                {"hsiVector",
                 {finiteOrNull(calibration.hardIron[0]), finiteOrNull(calibration.hardIron[1]),
                  finiteOrNull(calibration.hardIron[2])}}};
}

bool calibrationFromJson(std::string_view text, Calibration& calibration, std::string& error) {
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
        error = "not a JSON document";
        return false;
    }
    // These tests guard the lookups below: operator[] on a const document requires that the key
    // exists.
    if (!document.is_object() || !document.contains("hsiMatrix") ||
        !document.contains("hsiVector")) {
        error = "no hsiMatrix and hsiVector in the document";
        return false;
    }
    const json& matrix = document["hsiMatrix"];
    const json& vector = document["hsiVector"];
    if (!matrix.is_array() || matrix.size() != 3 || !vector.is_array() || vector.size() != 3) {
        error = "hsiMatrix must be three rows of three numbers and hsiVector three numbers";
        return false;
    }
    // Filled as a local, so that a bad number in the last row leaves the caller's calibration as
    // it was.
    Calibration read;
    for (std::size_t r = 0; r < 3; ++r) {
        if (!matrix[r].is_array() || matrix[r].size() != 3) {
            error = "hsiMatrix row " + std::to_string(r) + " is not three numbers";
            return false;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            if (!readNumber(matrix[r][c], read.softIron[3 * r + c])) {
                error = "hsiMatrix[" + std::to_string(r) + "][" + std::to_string(c) +
                        "] is not a finite number";
                return false;
            }
        }
        // Vector element r is checked right after row r, so a bad hsiVector[0] is reported before
        // a bad row 1.
        if (!readNumber(vector[r], read.hardIron[r])) {
            error = "hsiVector[" + std::to_string(r) + "] is not a finite number";
            return false;
        }
    }
    calibration = read;
    return true;
}

std::string savedStatus(std::string_view text) {
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("status") ||
        !document["status"].is_string()) {
        return {};
    }
    return document["status"].get<std::string>();
}

// Text that parses as JSON takes the first branch, anything else is split by hand. "1 2 3" is not
// valid JSON and reaches the splitter; a lone "5" is valid JSON but no array, so it fails in the
// first branch.
bool parseInitialState(std::string_view text, std::array<double, 13>& state, std::string& error) {
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    std::vector<double> values;
    if (!document.is_discarded()) {
        const json* list = &document;
        if (document.is_object() && document.contains("initialState")) {
            list = &document["initialState"];
        }
        if (!list->is_array()) {
            error = "expected an array of 13 numbers";
            return false;
        }
        for (const json& item : *list) {
            double value = 0.0;
            if (!readNumber(item, value)) {
                error = "element " + std::to_string(values.size()) + " is not a finite number";
                return false;
            }
            values.push_back(value);
        }
    } else {
        std::size_t position = 0;
        while (position < text.size()) {
            const char c = text[position];
            // A run of separators counts as one, so "1,,2" gives two values with nothing in
            // between.
            if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++position;
                continue;
            }
            std::size_t end = position;
            while (end < text.size() && text[end] != ',' && text[end] != ' ' && text[end] != '\t' &&
                   text[end] != '\n' && text[end] != '\r') {
                ++end;
            }
            double value = 0.0;
            // from_chars stops at the first character it cannot use. Requiring the stop to be the
            // token's end rejects "1.5x", and isfinite rejects "inf" and "nan", which from_chars
            // accepts.
            const auto [stop, status] = std::from_chars(text.data() + position, text.data() + end, value);
            if (status != std::errc() || stop != text.data() + end || !std::isfinite(value)) {
                error = "element " + std::to_string(values.size()) + " ('" +
                        std::string(text.substr(position, std::min<std::size_t>(end - position, 40))) +
                        "') is not a finite number";
                return false;
            }
            values.push_back(value);
            position = end;
        }
    }
    if (values.size() != state.size()) {
        error = "expected 13 numbers, found " + std::to_string(values.size());
        return false;
    }
    std::copy(values.begin(), values.end(), state.begin());
    return true;
}

}  // namespace thulcara::tool
