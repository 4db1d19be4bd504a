// The library's small JSON writer, shared by the quality report and the
// calibration report document (api/report_json.cpp): strings escaped as
// JSON needs, numbers that read back as the same double, non-finite numbers
// as null. No dependency beyond the standard library.
#pragma once

#include <string>

namespace thulcara::json_text {

/// A JSON string literal. Quotes, backslashes and control characters are
/// escaped; bytes that are not valid UTF-8 become U+FFFD, one for each
/// maximal ill-formed subsequence, so the text is always valid JSON.
[[nodiscard]] std::string quoted(const std::string& value);

/// The shortest of %.15g, %.16g and %.17g that reads back as the same
/// double (an integral value has no decimal point); "null" when not finite.
[[nodiscard]] std::string number(double value);

/// number(), with ".0" added where it would otherwise read as an integer, so
/// that a reader that tells integers from reals sees a real.
[[nodiscard]] std::string shortestDouble(double value);

/// "true" or "false".
[[nodiscard]] inline std::string boolean(bool value) { return value ? "true" : "false"; }

/// Compact JSON (no whitespace outside strings) laid out as an indented
/// document: one member or element a line, two spaces a level, "key": value,
/// empty objects and arrays as {} and [], a line end at the close.
[[nodiscard]] std::string indented(const std::string& compact);

}  // namespace thulcara::json_text
