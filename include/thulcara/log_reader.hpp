/// @file
/// Reader of measurement logs: delimited text with a header row, one reading
/// per row. The command-line tool, the Python package, the fuzzer and the
/// browser page all parse logs with this one reader, so a log that loads in
/// one loads the same way in the others.
//
// Recognised columns (others are ignored and never parsed):
//   mag_x, mag_y, mag_z        magnetic reading, any consistent unit
//   yaw, pitch, roll           attitude in radians (or degrees on request)
//   acc_x, acc_y, acc_z        accelerometer (specific force, points up at
//                              rest); used for pitch and roll when no
//                              yaw/pitch/roll columns are present
//   gyro_x, gyro_y, gyro_z     angular rate in rad/s
//
// The reader does no file I/O: it parses text (bytes) handed to it, so a
// host reads the file its own way (a file, standard input, a browser upload)
// and a fuzzer can feed it arbitrary bytes. Every failure is reported as a
// LogError naming the source, the 1-based line and the 1-based column.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "thulcara/hsi_export.h"
#include "thulcara/types.hpp"

namespace thulcara {

/// Which columns the attitude of a log is read from.
enum class AttitudeColumns {
    Automatic,      ///< yaw/pitch/roll when present, else the accelerometer
    YawPitchRoll,   ///< the yaw, pitch, roll columns
    Accelerometer,  ///< pitch and roll from acc_x..acc_z, yaw 0
    None            ///< attitude not needed (no attitude columns are read)
};

/// What the caller needs from a log.
struct LogRequest {
    AttitudeColumns attitude = AttitudeColumns::Automatic;
    bool anglesInDegrees = false;  ///< yaw/pitch/roll columns hold degrees
    bool needGyro = false;         ///< gyro_x..gyro_z are required
};

/// A parsed log. All vectors have one entry per data row, in file order.
struct MeasurementLog {
    std::vector<Vec3> magnetic;     ///< mag_x, mag_y, mag_z as read
    std::vector<Vec3> attitude;     ///< yaw, pitch, roll in radians (empty for None)
    std::vector<Vec3> gyro;         ///< rad/s (empty unless requested)
    AttitudeColumns attitudeSource = AttitudeColumns::None;  ///< the source actually used
    std::string header;             ///< the header line as written (no line end)
    std::vector<std::string> rows;  ///< each data row as written (no line end)
    std::vector<std::size_t> lineNumbers;  ///< 1-based line of each data row
};

/// A parse failure. line and column are 1-based; column 0 means the whole line.
struct LogError {
    std::string source;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string message;

    /// "source:line:column: message" (":column" left out when it is 0).
    [[nodiscard]] THULCARA_HSI_API std::string describe() const;
};

/// Result of parseLog: either a log (ok) or an error.
struct LogParseResult {
    bool ok = false;
    MeasurementLog log;
    LogError error;
};

/// Parses the text of a log into a measurement log.
///
/// text: the whole file content (in); any bytes are accepted. Lines end with
///   "\n" or "\r\n"; blank lines and lines whose first character is '#' are
///   skipped. Fields are separated by ',' and trimmed of spaces and tabs;
///   quoting is not supported.
/// sourceName: the name used in error messages (in), e.g. the file path.
/// request: which columns are required and how angles are read (in).
///
/// Errors: an empty file or one without a header; a required column missing
/// or given twice; a data row with a different number of fields from the
/// header (ragged row); a required field that is not a finite number; an
/// accelerometer sample of zero length when the attitude comes from it; no
/// data row at all. With the accelerometer as source, pitch = atan2(g_x,
/// hypot(g_y, g_z)) and roll = atan2(-g_y, -g_z) of the accelerometer
/// vector g, yaw = 0: the angles whose gravity direction is g / |g|.
[[nodiscard]] THULCARA_HSI_API LogParseResult parseLog(std::string_view text,
                                                     std::string_view sourceName,
                                                     const LogRequest& request);

}  // namespace thulcara
