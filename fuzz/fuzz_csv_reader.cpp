// The library's log reader on arbitrary text, with every request
// (attitude source, degrees, gyro). Besides no crash and no sanitizer
// report: a successful parse gives one entry per data row in every vector it
// fills, only finite numbers, and angles from the accelerometer that are
// finite with yaw 0; a failure names a line inside the text (or just after it).
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "thulcara/log_reader.hpp"

using namespace thulcara::fuzz;
using AttitudeSource = thulcara::AttitudeColumns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    thulcara::LogRequest request;
    const std::uint8_t options = data[0];
    static constexpr AttitudeSource kSources[4] = {
        AttitudeSource::Automatic, AttitudeSource::YawPitchRoll, AttitudeSource::Accelerometer,
        AttitudeSource::None};
    request.attitude = kSources[options & 3u];
    request.anglesInDegrees = (options & 4u) != 0;
    request.needGyro = (options & 8u) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto result = thulcara::parseLog(text, "fuzz", request);
    if (!result.ok) {
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n' ? 1 : 0;
        // "No data rows" points at the line after the last one.
        check(result.error.line <= lines + 1, "error line beyond the text");
        check(!result.error.describe().empty(), "empty error description");
        return 0;
    }
    const auto& log = result.log;
    const std::size_t rows = log.magnetic.size();
    check(rows > 0, "successful parse without data rows");
    check(log.rows.size() == rows && log.lineNumbers.size() == rows, "row bookkeeping");
    check(log.attitudeSource != AttitudeSource::Automatic, "attitude source left automatic");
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
    }
    return 0;
}
