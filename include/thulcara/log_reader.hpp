/// @file
/// Reader of measurement logs: delimited text, one reading per row. The
/// command-line tool, the Python package, the fuzzer and the browser page all
/// parse logs with this one reader, so a log that loads in one loads the same
/// way in the others.
///
/// What it reads. A header row names the columns (or, for a log without a
/// header, LogRequest::columns gives them by 1-based index). Column names are
/// matched without regard to case, separators ('_', '-', '.', space) and a
/// bracketed unit ("Mag X [uT]"), against these names and aliases:
///
///   magnetic reading   mag_x mag_y mag_z; also mx, magx, magnetometer_x,
///                      magnetic_x, compass_x (any consistent unit)
///   yaw, pitch, roll   yaw pitch roll; also psi theta phi (radians, or
///                      degrees on request)
///   accelerometer      acc_x acc_y acc_z; also ax, accel_x,
///                      accelerometer_x, acceleration_x (specific force:
///                      points up at rest, any unit)
///   angular rate       gyro_x gyro_y gyro_z; also gx, gyr_x,
///                      gyroscope_x, omega_x (rad/s)
///   time               time, t, timestamp, seconds (s); time_ms, timestamp_ms,
///                      ms (milliseconds); time_us, timestamp_us, us
///                      (microseconds); time_ns, timestamp_ns, ns (ns); a
///                      bracketed unit ("time [ms]") sets the scale too.
///                      Stored in seconds.
///
/// Any other column is ignored and never parsed. LogRequest::columns names a
/// column for any role by its name or 1-based index instead.
///
/// The text. A UTF-8 byte-order mark is skipped; lines end with LF, CR LF,
/// CR CR LF or a lone CR (the ending of the first line decides between LF
/// and CR for the whole text). Blank lines and lines whose first character
/// is '#' are skipped. Fields are separated by a comma, semicolon, tab or
/// runs of white space: detected from the header (or first) line, or given.
/// Fields are trimmed of spaces (and tabs unless tab is the delimiter);
/// header names also of one pair of double quotes. Quoted data fields are
/// not supported.
///
/// Speed and memory. The text is parsed in place: numbers are read straight
/// from the caller's buffer (a plain decimal of up to 15 digits by
/// Clinger's exact fast path, its sixteen bytes classified at once where the
/// text goes on that far, else eight digits at a time; any other number with
/// fast_float where the build finds its header, else std::from_chars: the
/// same correctly rounded numbers every way), only the requested columns
/// are converted, and nothing is allocated per row beyond the output vectors
/// (reserved once: from a count of the line ends in a short text, from the
/// mean length of lines sampled across a long one, with 1/8 to spare). Row text is kept, when
/// asked for, as offsets into the caller's buffer (TextSpan), not as copies.
///
/// The reader does no file I/O: it parses text (bytes) handed to it, so a
/// host reads the file its own way (a file, standard input, a browser upload)
/// and a fuzzer can feed it arbitrary bytes. Every failure is reported as a
/// LogError naming the source, the 1-based line and the 1-based column.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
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
    Accelerometer,  ///< pitch and roll from the accelerometer columns, yaw 0
    None            ///< attitude not needed (no attitude columns are read)
};

/// The field separator of a log.
enum class Delimiter {
    Detect,     ///< the most frequent of ',', ';', tab in the first line; white space if none
    Comma,      ///< ','
    Semicolon,  ///< ';'
    Tab,        ///< a tab character
    Whitespace  ///< runs of spaces and tabs (leading and trailing ones ignored)
};

/// Columns chosen by the caller, each a header name (matched without regard
/// to case) or a 1-based column index written in decimal ("4"). An empty
/// entry leaves the role to the names and aliases above. The three entries
/// of a vector role are its x, y, z (or yaw, pitch, roll); give all three or
/// none.
struct ColumnSelection {
    std::array<std::string, 3> magnetic;       ///< mag=COL,COL,COL
    std::array<std::string, 3> accelerometer;  ///< acc=COL,COL,COL
    std::array<std::string, 3> gyro;           ///< gyro=COL,COL,COL
    std::array<std::string, 3> yawPitchRoll;   ///< ypr=COL,COL,COL
    std::string time;                          ///< time=COL
};

/// Reads column assignments of the form "mag=COL,COL,COL acc=… gyro=… ypr=…
/// time=COL" (in: assignments, one or more, separated by white space)
/// into selection (in/out: the named roles are replaced, others kept).
/// Returns false and sets error (out) to a plain sentence on a malformed
/// assignment: an unknown role, a vector role without exactly three columns, an
/// empty column, or an index of 0.
[[nodiscard]] THULCARA_HSI_API bool parseColumnSelection(std::string_view assignments,
                                                         ColumnSelection& selection,
                                                         std::string& error);

/// The delimiter named by text (in): "auto", "comma" or ",", "semicolon" or
/// ";", "tab" (or a tab character), "space" or "whitespace". Returns false for anything else.
[[nodiscard]] THULCARA_HSI_API bool parseDelimiterName(std::string_view text, Delimiter& delimiter);

/// What the caller needs from a log.
struct LogRequest {
    AttitudeColumns attitude = AttitudeColumns::Automatic;
    bool anglesInDegrees = false;  ///< yaw/pitch/roll columns hold degrees
    bool needGyro = false;         ///< the angular-rate columns are required
    bool needTime = false;         ///< a time column is required (else read when present)
    /// Fill MeasurementLog::acceleration with the raw accelerometer vectors
    /// when the attitude comes from the accelerometer.
    bool keepAcceleration = false;
    /// With Automatic: a log that has neither yaw/pitch/roll nor
    /// accelerometer columns (none of the six, none chosen) is read without
    /// an attitude (MeasurementLog::attitudeSource None) instead of failing
    /// with a missing column. For callers that can do without an attitude
    /// (the attitude-free ellipsoid fit).
    bool attitudeOptional = false;
    /// Fill MeasurementLog::rows and lineNumbers (select, apply, trajectories).
    bool keepRows = false;
    /// false: every line is a data row and columns gives every needed
    /// column by index.
    bool hasHeader = true;
    /// Skip rows that cannot be read (a field that is not a finite number, a
    /// ragged or truncated row, a zero accelerometer sample) instead of
    /// failing; MeasurementLog counts them.
    bool skipBadRows = false;
    Delimiter delimiter = Delimiter::Detect;
    ColumnSelection columns;  ///< explicit columns; overrides the names
    /// Called while the rows are read, about every consumedEvery bytes of text,
    /// with a range [begin, end) of byte offsets the reader will not read
    /// again (never the header line, never after the call returns), and a
    /// last time for the rest of the text once the rows are read. A host
    /// that mapped the file releases those pages as the reader goes, so the
    /// whole text and the whole parsed log are never resident together. Not
    /// called with keepRows (the rows refer into the text). Default none.
    std::function<void(std::size_t begin, std::size_t end)> consumed;
    /// Bytes of text read between two calls of consumed (at least 1).
    /// Default 8 MiB: a few calls per 100 MB.
    std::size_t consumedEvery = std::size_t{8} << 20;
};

/// A row of the parsed text: bytes [offset, offset + size) of the buffer
/// handed to parseLog, without the line end.
struct TextSpan {
    std::size_t offset = 0;
    std::size_t size = 0;

    /// The row's text within text (in: the buffer parseLog read).
    [[nodiscard]] std::string_view in(std::string_view text) const {
        return text.substr(offset, size);
    }
};

/// How many rows were skipped (LogRequest::skipBadRows) and where.
struct SkippedRows {
    static constexpr std::size_t kLinesKept = 5;  ///< first line numbers kept
    std::size_t count = 0;
    std::vector<std::size_t> firstLines;  ///< 1-based lines of the first kLinesKept
    std::string firstReason;              ///< the error of the first skipped row
};

/// A parsed log. Every non-empty vector has one entry per data row, in file
/// order.
struct MeasurementLog {
    std::vector<Vec3> magnetic;      ///< magnetic readings as read
    std::vector<Vec3> attitude;      ///< yaw, pitch, roll in radians (empty for None)
    std::vector<Vec3> acceleration;  ///< raw accelerometer (only with keepAcceleration)
    std::vector<Vec3> gyro;          ///< rad/s (empty unless requested)
    std::vector<double> time;        ///< seconds (empty when the log has no time column)
    AttitudeColumns attitudeSource = AttitudeColumns::None;  ///< the source actually used
    Delimiter delimiter = Delimiter::Comma;  ///< the delimiter used (never Detect)
    std::string header;             ///< the header line as written ("" without a header)
    std::vector<TextSpan> rows;     ///< each data row (only with keepRows)
    std::vector<std::size_t> lineNumbers;  ///< 1-based line of each row (only with keepRows)
    /// The columns used, e.g. "mag=MagX,MagY,MagZ ypr=yaw,pitch,roll time=t_ms (ms)".
    std::string columnsUsed;
    SkippedRows skipped;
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
/// text: the whole file content (in); any bytes are accepted. The returned
///   rows refer into it, so keep it alive while using them.
/// sourceName: the name used in error messages (in), e.g. the file path.
/// request: which columns are required and how they are read (in).
///
/// Errors: an empty file or one without a header; a required column missing
/// (the message lists the columns found and the closest name) or matched by
/// two columns; a data row with a different number of fields from the
/// header (ragged row); a required field that is not a finite number; an
/// accelerometer sample of zero length when the attitude comes from it; no
/// data row at all. With skipBadRows the row errors skip the row instead.
/// With the accelerometer as source, pitch = atan2(g_x, hypot(g_y, g_z)) and
/// roll = atan2(-g_y, -g_z) of the accelerometer vector g, yaw = 0: the
/// angles whose gravity direction is g / |g|.
[[nodiscard]] THULCARA_HSI_API LogParseResult parseLog(std::string_view text,
                                                     std::string_view sourceName,
                                                     const LogRequest& request);

/// The delimiter's character for writing rows back: comma, semicolon, tab or space.
[[nodiscard]] THULCARA_HSI_API char delimiterCharacter(Delimiter delimiter);

}  // namespace thulcara
