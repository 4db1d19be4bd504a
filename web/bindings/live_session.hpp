// The live path of the browser page: readings streamed from a board, one at a
// time, through the 2D measurement selection and the sequential filter, with
// the library's C entry points doing the work as the samples arrive.
//
// The filter's fixed start (0.4·I) suits readings of magnitude near 2.5, so
// the session waits for the first kWarmUp readings, takes the rescaling
// factor k = 2.5 / median |m| from them (the rule the batch filter uses over
// a whole log), runs the filter over those and every later reading scaled by
// k, and maps the estimate back to the readings' unit (S·k, h / k).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "thulcara/log_reader.hpp"
#include "thulcara/types.hpp"

namespace thulcara::web {

class LiveSession {
public:
    /// Readings collected before the filter starts (they fix its scale).
    static constexpr std::size_t kWarmUp = 50;

    /// sampleRate: samples per second, for the selection test.
    explicit LiveSession(int sampleRate);

    /// Sets the header row the following lines are read against (the log
    /// reader's column names). Returns "" when it names the magnetic columns,
    /// else the reader's message. Attitude (yaw/pitch/roll, else the
    /// accelerometer) and the gyroscope are used when the header has them.
    std::string setHeader(std::string_view header);

    /// Reads one data line with the library's log reader (against the
    /// header) and feeds it to add(). Returns "" on success, else the
    /// reader's message (the line is then left out).
    std::string addLine(std::string_view line);

    [[nodiscard]] bool haveAttitude() const { return request_.attitude != AttitudeColumns::None; }
    [[nodiscard]] bool haveGyro() const { return request_.needGyro; }
    /// The readings so far (input unit), in arrival order.
    [[nodiscard]] const std::vector<Vec3>& readings() const { return readings_; }

    /// Feeds one sample: a reading (any unit), its attitude (yaw, pitch,
    /// roll in radians) and, when haveGyro, the angular rate (rad/s). Returns
    /// true when the 2D selection keeps it (always false without a gyroscope).
    bool add(const Vec3& reading, const Vec3& attitude, const Vec3& gyro, bool haveGyro);

    [[nodiscard]] std::size_t samples() const { return readings_.size(); }
    [[nodiscard]] std::size_t kept() const { return kept_; }
    /// True once the filter has started (after kWarmUp readings).
    [[nodiscard]] bool filterRunning() const { return started_; }
    /// The filter's current estimate in the readings' unit (unit-length
    /// calibrated field); NaN before the filter starts.
    [[nodiscard]] HardSoftIron filterEstimate() const;
    /// The rescaling factor the filter runs with (NaN before it starts).
    [[nodiscard]] double filterScale() const { return scale_; }

private:
    void step(std::size_t index);

    int sampleRate_;
    std::string header_;
    LogRequest request_;
    std::size_t lines_ = 0;
    std::vector<Vec3> readings_;
    std::vector<Vec3> gravity_;
    // Selection state (running mean gravity and the turn since the last
    // kept sample), carried between calls as the entry point expects.
    std::array<double, 3> selectionGravity_{};
    double deltaTheta_ = 0.0;
    std::size_t kept_ = 0;
    // Filter state and covariance.
    bool started_ = false;
    double scale_;
    std::array<double, 13> state_{};
    std::vector<double> covariance_;
};

}  // namespace thulcara::web
