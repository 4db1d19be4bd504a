// The shared recorded logs (tests/data/recorded, CC BY 4.0: see the README
// there) as the library's log reader reads them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "thulcara/log_reader.hpp"

namespace thulcara::testing {

/// The recorded log `name` parsed with the given attitude columns, the rest of
/// the request at its defaults.
inline LogParseResult parseRecordedLog(const std::string& name, AttitudeColumns attitude) {
    std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    LogRequest request;
    request.attitude = attitude;
    return parseLog(text.str(), name, request);
}

}  // namespace thulcara::testing
