#include "thulcara/log_reader.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace thulcara {

namespace {

constexpr double kDegreesToRadians = 3.141592653589793 / 180.0;

std::string_view trimField(std::string_view field) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) {
        field.remove_prefix(1);
    }
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) {
        field.remove_suffix(1);
    }
    return field;
}

/// Splits one line at commas; fields are trimmed views into line.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(trimField(line.substr(start)));
            return fields;
        }
        fields.push_back(trimField(line.substr(start, comma - start)));
        start = comma + 1;
    }
}

/// A finite double spelled in full by text, or nothing.
std::optional<double> parseFiniteNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);  // from_chars rejects a leading '+'
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    double value = 0.0;
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
#else
    // Standard libraries without floating-point from_chars (the WebAssembly
    // build's): strtod, correctly rounded like from_chars, held to the same
    // grammar. It would also take leading white space and hexadecimal, which
    // from_chars refuses; the locale is the "C" one there.
    for (char c : text) {
        if (c == 'x' || c == 'X' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
            c == '\v' || c == '\f') {
            return std::nullopt;
        }
    }
    const std::string spelled(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(spelled.c_str(), &end);
    if (errno == ERANGE || end != spelled.c_str() + spelled.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
#endif
    return value;
}

/// Iterates over the lines of text, yielding each with its 1-based number.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}

    /// Next line without its "\n" or "\r\n"; false at the end of the text.
    bool next(std::string_view& line, std::size_t& lineNumber) {
        if (position_ > text_.size() || (position_ == text_.size() && !pendingEmptyTail_)) {
            return false;
        }
        const std::size_t end = text_.find('\n', position_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(position_, stop - position_);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        ++number_;
        lineNumber = number_;
        position_ = end == std::string_view::npos ? text_.size() + 1 : end + 1;
        pendingEmptyTail_ = false;
        return true;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t number_ = 0;
    bool pendingEmptyTail_ = true;  // an empty text still has its (empty) line 1
};

bool isSkippedLine(std::string_view line) {
    const std::string_view trimmed = trimField(line);
    return trimmed.empty() || line.front() == '#';
}

struct ColumnPlan {
    std::array<std::size_t, 3> mag{};
    std::array<std::size_t, 3> angles{};
    std::array<std::size_t, 3> gyro{};
    AttitudeColumns attitude = AttitudeColumns::None;
};

}  // namespace

std::string LogError::describe() const {
    std::string text = source;
    text += ':';
    text += std::to_string(line);
    if (column != 0) {
        text += ':';
        text += std::to_string(column);
    }
    text += ": ";
    text += message;
    return text;
}

LogParseResult parseLog(std::string_view text, std::string_view sourceName,
                                   const LogRequest& request) {
    LogParseResult result;
    const auto fail = [&](std::size_t line, std::size_t column, std::string message) {
        result.ok = false;
        result.log = MeasurementLog{};
        result.error = LogError{std::string(sourceName), line, column, std::move(message)};
        return result;
    };

    LineCursor cursor(text);
    std::string_view line;
    std::size_t lineNumber = 0;
    bool haveHeader = false;
    while (cursor.next(line, lineNumber)) {
        if (!isSkippedLine(line)) {
            haveHeader = true;
            break;
        }
    }
    if (!haveHeader) {
        return fail(lineNumber == 0 ? 1 : lineNumber, 0, "empty file: no header row");
    }

    const std::vector<std::string_view> header = splitFields(line);
    const std::size_t headerLine = lineNumber;
    // Finds a column by name; reports a duplicate as an error.
    std::optional<LogParseResult> duplicateError;
    const auto findColumn = [&](std::string_view name) -> std::optional<std::size_t> {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name) {
                if (found && !duplicateError) {
                    duplicateError = fail(headerLine, i + 1,
                                          "column '" + std::string(name) + "' appears twice");
                }
                found = i;
            }
        }
        return found;
    };
    const auto requireColumns = [&](const std::array<std::string_view, 3>& names,
                                    std::array<std::size_t, 3>& indices,
                                    const char* purpose) -> std::optional<LogParseResult> {
        for (std::size_t k = 0; k < 3; ++k) {
            const std::optional<std::size_t> index = findColumn(names[k]);
            if (duplicateError) {
                return duplicateError;
            }
            if (!index) {
                return fail(headerLine, 0,
                            "missing column '" + std::string(names[k]) + "' (" + purpose + ")");
            }
            indices[k] = *index;
        }
        return std::nullopt;
    };

    ColumnPlan plan;
    if (auto error = requireColumns({"mag_x", "mag_y", "mag_z"}, plan.mag, "magnetic reading")) {
        return *error;
    }
    const std::array<std::string_view, 3> yprNames{"yaw", "pitch", "roll"};
    const std::array<std::string_view, 3> accNames{"acc_x", "acc_y", "acc_z"};
    switch (request.attitude) {
        case AttitudeColumns::None:
            break;
        case AttitudeColumns::YawPitchRoll:
            if (auto error = requireColumns(yprNames, plan.angles, "attitude")) {
                return *error;
            }
            plan.attitude = AttitudeColumns::YawPitchRoll;
            break;
        case AttitudeColumns::Accelerometer:
            if (auto error = requireColumns(accNames, plan.angles, "attitude from accelerometer")) {
                return *error;
            }
            plan.attitude = AttitudeColumns::Accelerometer;
            break;
        case AttitudeColumns::Automatic: {
            const bool haveYpr = findColumn("yaw") || findColumn("pitch") || findColumn("roll");
            if (duplicateError) {
                return *duplicateError;
            }
            if (haveYpr) {
                if (auto error = requireColumns(yprNames, plan.angles, "attitude")) {
                    return *error;
                }
                plan.attitude = AttitudeColumns::YawPitchRoll;
            } else {
                if (auto error = requireColumns(
                        accNames, plan.angles,
                        "attitude: give yaw, pitch, roll or acc_x, acc_y, acc_z")) {
                    return *error;
                }
                plan.attitude = AttitudeColumns::Accelerometer;
            }
            break;
        }
    }
    const bool wantGyro = request.needGyro;
    if (wantGyro) {
        if (auto error = requireColumns({"gyro_x", "gyro_y", "gyro_z"}, plan.gyro, "angular rate")) {
            return *error;
        }
    }

    result.log.header = std::string(line);
    result.log.attitudeSource = plan.attitude;
    const double angleScale = request.anglesInDegrees ? kDegreesToRadians : 1.0;
    const auto readTriple = [&](const std::vector<std::string_view>& fields,
                                const std::array<std::size_t, 3>& indices, Vec3& out,
                                std::size_t row) -> std::optional<LogParseResult> {
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string_view field = fields[indices[k]];
            const std::optional<double> value = parseFiniteNumber(field);
            if (!value) {
                const std::string shown = field.size() > 40
                                              ? std::string(field.substr(0, 40)) + "..."
                                              : std::string(field);
                return fail(row, indices[k] + 1,
                            "column '" + std::string(header[indices[k]]) + "': '" + shown +
                                "' is not a finite number");
            }
            out[k] = *value;
        }
        return std::nullopt;
    };

    while (cursor.next(line, lineNumber)) {
        if (isSkippedLine(line)) {
            continue;
        }
        const std::vector<std::string_view> fields = splitFields(line);
        if (fields.size() != header.size()) {
            const std::size_t column = std::min(fields.size(), header.size()) + 1;
            return fail(lineNumber, column,
                        "ragged row: " + std::to_string(fields.size()) + " fields, header has " +
                            std::to_string(header.size()));
        }
        Vec3 mag{};
        if (auto error = readTriple(fields, plan.mag, mag, lineNumber)) {
            return *error;
        }
        result.log.magnetic.push_back(mag);
        if (plan.attitude != AttitudeColumns::None) {
            Vec3 values{};
            if (auto error = readTriple(fields, plan.angles, values, lineNumber)) {
                return *error;
            }
            if (plan.attitude == AttitudeColumns::YawPitchRoll) {
                result.log.attitude.push_back(
                    {values[0] * angleScale, values[1] * angleScale, values[2] * angleScale});
            } else {
                const double horizontal = std::hypot(values[1], values[2]);
                if (horizontal == 0.0 && values[0] == 0.0) {
                    return fail(lineNumber, plan.angles[0] + 1,
                                "accelerometer reading is zero: no gravity direction");
                }
                result.log.attitude.push_back(
                    {0.0, std::atan2(values[0], horizontal), std::atan2(-values[1], -values[2])});
            }
        }
        if (wantGyro) {
            Vec3 rate{};
            if (auto error = readTriple(fields, plan.gyro, rate, lineNumber)) {
                return *error;
            }
            result.log.gyro.push_back(rate);
        }
        result.log.rows.emplace_back(line);
        result.log.lineNumbers.push_back(lineNumber);
    }
    if (result.log.magnetic.empty()) {
        return fail(headerLine + 1, 0, "no data rows after the header");
    }
    result.ok = true;
    return result;
}

}  // namespace thulcara
