// The library's log reader on arbitrary text, with every request (attitude
// source, degrees, gyro, time, delimiter, skipped rows, kept rows). Besides
// no crash and no sanitizer report: a successful parse gives one entry per
// data row in every vector it fills, only finite numbers, angles from the
// accelerometer that are finite with yaw 0, and rows inside the text; a
// failure names a line inside the text (or just after it).
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "thulcara/log_reader.hpp"

using namespace thulcara::fuzz;
using AttitudeSource = thulcara::AttitudeColumns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    thulcara::LogRequest request;
    const std::uint8_t options = data[0];
    const std::uint8_t more = data[1];
    static constexpr thulcara::Delimiter kDelimiters[8] = {
        thulcara::Delimiter::Detect, thulcara::Delimiter::Comma, thulcara::Delimiter::Semicolon,
        thulcara::Delimiter::Tab,    thulcara::Delimiter::Whitespace, thulcara::Delimiter::Detect,
        thulcara::Delimiter::Detect, thulcara::Delimiter::Detect};
    static constexpr AttitudeSource kSources[4] = {
        AttitudeSource::Automatic, AttitudeSource::YawPitchRoll, AttitudeSource::Accelerometer,
        AttitudeSource::None};
    request.attitude = kSources[options & 3u];
    request.anglesInDegrees = (options & 4u) != 0;
    request.needGyro = (options & 8u) != 0;
    request.needTime = (options & 16u) != 0;
    request.keepRows = (options & 32u) != 0;
    request.skipBadRows = (options & 64u) != 0;
    request.keepAcceleration = (options & 128u) != 0;
    request.delimiter = kDelimiters[more & 7u];
    request.attitudeOptional = (more & 32u) != 0;
    if ((more & 8u) != 0) {
        // Columns by index, with or without a header.
        request.hasHeader = (more & 16u) != 0;
        std::string error;
        check(thulcara::parseColumnSelection("mag=1,2,3 ypr=4,5,6 acc=4,5,6 gyro=7,8,9",
                                             request.columns, error),
              "fixed column selection refused");
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto result = thulcara::parseLog(text, "fuzz", request);
    if (!result.ok) {
        // Lines end at LF or, in a text whose first line ends with a lone
        // CR, at CR: either count bounds the lines.
        std::size_t feeds = 0;
        std::size_t returns = 0;
        for (char c : text) {
            feeds += c == '\n' ? 1 : 0;
            returns += c == '\r' ? 1 : 0;
        }
        const std::size_t lines = std::max(feeds, returns) + 1;
        // "No data rows" points at the line after the last one.
        check(result.error.line <= lines + 1, "error line beyond the text");
        check(!result.error.describe().empty(), "empty error description");
        return 0;
    }
    const auto& log = result.log;
    const std::size_t rows = log.magnetic.size();
    check(rows > 0, "successful parse without data rows");
    check(log.rows.size() == (request.keepRows ? rows : 0) && log.lineNumbers.size() == log.rows.size(),
          "row bookkeeping");
    for (const auto& row : log.rows) {
        check(row.offset + row.size <= text.size(), "row outside the text");
    }
    check(log.time.empty() || log.time.size() == rows, "time count");
    check(!request.needTime || log.time.size() == rows, "required time missing");
    check(log.acceleration.empty() || log.acceleration.size() == rows, "acceleration count");
    check(log.skipped.count == 0 || request.skipBadRows, "rows skipped in strict mode");
    check(log.skipped.firstLines.size() == std::min<std::size_t>(log.skipped.count, 5),
          "skipped lines");
    check(log.attitudeSource != AttitudeSource::Automatic, "attitude source left automatic");
    check(log.attitudeSource != AttitudeSource::None || request.attitude == AttitudeSource::None ||
              request.attitudeOptional,
          "attitude left out although required");
    check(log.attitude.size() == (log.attitudeSource == AttitudeSource::None ? 0 : rows),
          "attitude count");
    check(log.gyro.size() == (request.needGyro ? rows : log.gyro.size()), "gyro count");
    for (std::size_t i = 0; i < rows; ++i) {
        check(allFinite(log.magnetic[i].data(), 3), "non-finite magnetic value accepted");
        if (!log.attitude.empty()) {
            check(allFinite(log.attitude[i].data(), 3), "non-finite attitude accepted");
            if (log.attitudeSource == AttitudeSource::Accelerometer) {
                check(log.attitude[i][0] == 0.0, "accelerometer attitude with a yaw");
            }
        }
        if (!log.gyro.empty()) check(allFinite(log.gyro[i].data(), 3), "non-finite rate accepted");
        if (!log.time.empty()) check(std::isfinite(log.time[i]), "non-finite time accepted");
    }
    return 0;
}
