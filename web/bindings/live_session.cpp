/*
 * Feeds a live stream of readings through the 2D selection and the sequential filter. setHeader
 * settles which columns a line carries, addLine parses one line against it, and add stores the
 * sample, runs the selection and then the filter. The filter waits for a warm-up, replays the
 * stored readings and from then on takes one step per sample, so readings_ and gravity_ must grow
 * together.
 */
#include "live_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "thulcara/calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara::web {

namespace {

constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;
// The magnitude the filter's fixed start state was made for.
constexpr double kFilterInputMagnitude = 2.5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The covariance is 13 by 13, to match the 13-element state. Until setHeader succeeds no attitude
// is assumed, so add collects readings without filtering them.
LiveSession::LiveSession(int sampleRate)
    : sampleRate_(sampleRate), scale_(kNaN), covariance_(169, 0.0) {
    request_.attitude = AttitudeColumns::None;
}

std::string LiveSession::setHeader(std::string_view header) {
    // A row of ones stands in for data: it shows which columns the header
    // offers without the reader failing on a zero accelerometer sample.
    std::size_t fields = 1;
    for (char ch : header) {
        fields += ch == ',' ? 1 : 0;
    }
    std::string probe(header);
    probe += '\n';
    for (std::size_t i = 0; i < fields; ++i) {
        probe += i == 0 ? "1" : ",1";
    }
    probe += '\n';
    const auto request = [](AttitudeColumns attitude, bool needGyro) {
        LogRequest r;
        r.attitude = attitude;
        r.needGyro = needGyro;
        return r;
    };
    // Ordered from the fullest request to the plainest, and the first that parses wins, so
    // dropping the gyroscope is tried before dropping the attitude.
    const LogRequest attempts[] = {
        request(AttitudeColumns::Automatic, true),
        request(AttitudeColumns::Automatic, false),
        request(AttitudeColumns::None, true),
        request(AttitudeColumns::None, false),
    };
    std::string firstError;
    for (const LogRequest& attempt : attempts) {
        const LogParseResult parsed = parseLog(probe, "header", attempt);
        if (parsed.ok) {
            // Header and request change together and after success, so a rejected header leaves
            // the previous one in force.
            header_ = std::string(header);
            request_ = attempt;
            request_.attitude = parsed.log.attitudeSource;
            return "";
        }
        if (firstError.empty()) {
            firstError = parsed.error.message;
        }
    }
    return "header: " + firstError;
}

std::string LiveSession::addLine(std::string_view line) {
    // Counted before any check, so that rejected lines keep the numbers in the messages in step
    // with the input.
    ++lines_;
    if (header_.empty()) {
        return "no header yet";
    }
    // The header is put in front of the line, so the parser sees a one-row log and the sample sits
    // at index 0.
    std::string text = header_;
    text += '\n';
    text += line;
    text += '\n';
    const LogParseResult parsed = parseLog(text, "serial", request_);
    if (!parsed.ok) {
        std::string where = "line " + std::to_string(lines_);
        if (parsed.error.column > 0) {
            where += ", field " + std::to_string(parsed.error.column);
        }
        return where + ": " + parsed.error.message;
    }
    const MeasurementLog& log = parsed.log;
    const Vec3 noAttitude{};
    add(log.magnetic[0], log.attitude.empty() ? noAttitude : log.attitude[0],
        log.gyro.empty() ? Vec3{} : log.gyro[0], !log.gyro.empty());
    return "";
}

bool LiveSession::add(const Vec3& reading, const Vec3& attitude, const Vec3& gyro,
                      bool haveGyro) {
    double ypr[3] = {attitude[0], attitude[1], attitude[2]};
    double up[3];
    TCHSI_computeGravityFromYpr(ypr, up);
    readings_.push_back(reading);
    gravity_.push_back({up[0], up[1], up[2]});

    bool keep = false;
    if (haveGyro) {
        const double sample[9] = {reading[0], reading[1], reading[2], 0.0,    0.0,
                                  0.0,        gyro[0],    gyro[1],    gyro[2]};
        const double yprDegrees[3] = {attitude[0] * kRadiansToDegrees,
                                      attitude[1] * kRadiansToDegrees,
                                      attitude[2] * kRadiansToDegrees};
        const auto collected = static_cast<int32_t>(std::min<std::size_t>(kept_, 2147483647));
        keep = TCHSI2D_shouldKeepMeasurement(sample, yprDegrees, collected,
                                             selectionGravity_.data(), &deltaTheta_,
                                             sampleRate_) != 0;
        if (keep) {
            ++kept_;
        }
    }

    if (!haveAttitude()) {
        return keep;  // no gravity direction: collect and show only
    }
    if (started_) {
        step(readings_.size() - 1);
    } else if (readings_.size() >= kWarmUp) {
        // First reached on the 50th reading; with an unusable median it is tried again on the next
        // one, over the longer set.
        const double middle = medianMagnitude(readings_);
        if (std::isfinite(middle) && middle > 0.0) {
            scale_ = kFilterInputMagnitude / middle;
            TCHSI3DSEQ_initialize(state_.data(), covariance_.data());
            started_ = true;
            // This replay includes the sample just added, so it gets no separate step.
            for (std::size_t i = 0; i < readings_.size(); ++i) {
                step(i);
            }
        }
    }
    return keep;
}

void LiveSession::step(std::size_t index) {
    const Vec3& m = readings_[index];
    const double scaled[3] = {m[0] * scale_, m[1] * scale_, m[2] * scale_};
    TCHSI3DSEQ_runFilterStep(scaled, gravity_[index].data(), state_.data(), covariance_.data(),
                             state_.data());
}

HardSoftIron LiveSession::filterEstimate() const {
    HardSoftIron result;
    if (!started_) {
        result.softIron.fill(kNaN);
        result.hardIron.fill(kNaN);
        return result;
    }
    double matrix[9];
    double vector[3];
    TCHSI_extractHsi(state_.data(), matrix, vector);  // row-major S
    // The filter saw k·m, and S·(k·m − h) = S·k·(m − h / k), so the matrix is multiplied and the
    // vector divided. With k = 5 an offset of 1 becomes 0.2.
    for (std::size_t k = 0; k < 9; ++k) {
        result.softIron[k] = matrix[k] * scale_;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        result.hardIron[k] = vector[k] / scale_;
    }
    return result;
}

}  // namespace thulcara::web
