// JSON forms of the tool's results, and the readers of the files the tool
// takes back: a saved calibration (for apply) and an initial state (--x0).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "thulcara/calibration.hpp"

namespace thulcara::tool {

/// A calibration in the input's unit: calibrated = S·(m − h).
using Calibration = ::thulcara::HardSoftIron;

/// The layout note stored beside every hsiMatrix.
inline constexpr const char* kMatrixLayout = "row-major 3x3: hsiMatrix[r][c] is S(r, c)";

/// {"hsiMatrixLayout", "hsiMatrix" (three rows of three), "hsiVector"}.
/// Non-finite numbers come out as null.
[[nodiscard]] nlohmann::json calibrationToJson(const Calibration& calibration);

/// Reads hsiMatrix (rows of three) and hsiVector from a JSON document such as
/// the tool's --output file. False, with error (out) set, when the text is
/// not JSON, a field is missing or malformed, or a number is null.
[[nodiscard]] bool calibrationFromJson(std::string_view text, Calibration& calibration,
                                       std::string& error);

/// The "status" saved in a calibration document ("good", "poor", ...), or ""
/// when the text is not JSON or has no string status.
[[nodiscard]] std::string savedStatus(std::string_view text);

/// Reads a 13-element initial state: a JSON array of 13 numbers, a JSON object
/// with such an array under "initialState", or 13 numbers separated by
/// commas, spaces or line ends. False, with error (out) set, otherwise.
[[nodiscard]] bool parseInitialState(std::string_view text, std::array<double, 13>& state,
                                     std::string& error);

}  // namespace thulcara::tool
