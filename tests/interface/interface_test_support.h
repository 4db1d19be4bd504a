// Shared pieces of the object-layer tests: the recorded sensor logs as host
// objects, native measurement sets built independently of the layer, and
// bitwise comparison of results (NaN results must compare equal to NaN).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "thulcara/hsi.h"
#include "thulcara/maths/matrix.hpp"
#include "thulcara/maths/vector3.hpp"
#include "thulcara/maths/yaw_pitch_roll.hpp"

namespace thulcara::interface_test {

using Thulcara::Maths::Kinematics::YawPitchRoll;
using Thulcara::Maths::LinearAlgebra::Matrix;
using Thulcara::Maths::LinearAlgebra::Vector3;

/// Berlin, where the logs were recorded (degrees).
inline constexpr double kLogLatitude = 52.51;
inline constexpr double kLogLongitude = 13.33;

/// One row of a recorded log: magnetometer (µT), accelerometer (m/s²),
/// gyroscope (rad/s), optical attitude (rad).
struct LogSample {
    Vector3 magnetic;
    Vector3 acceleration;
    Vector3 angularRate;
    YawPitchRoll attitude;
};

/// Reads every row of a log under the shared data folder; empty when the file
/// cannot be read (callers assert on the size).
inline std::vector<LogSample> readLog(const std::string& fileName) {
    std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + fileName);
    std::vector<LogSample> samples;
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        std::array<double, 13> v{};
        std::istringstream row(line);
        std::string cell;
        std::size_t column = 0;
        while (column < v.size() && std::getline(row, cell, ',')) {
            v[column++] = std::stod(cell);
        }
        if (column != v.size()) {
            return {};
        }
        samples.push_back({Vector3(v[1], v[2], v[3]), Vector3(v[4], v[5], v[6]),
                           Vector3(v[7], v[8], v[9]), YawPitchRoll(v[10], v[11], v[12])});
    }
    return samples;
}

/// The first log, read once per test program.
inline const std::vector<LogSample>& slowRotationLog() {
    static const std::vector<LogSample> samples = readLog("broad-02-slow-rotation.csv");
    return samples;
}

/// count samples from first on, every stride-th.
inline std::vector<LogSample> logSlice(std::size_t first, std::size_t count, std::size_t stride) {
    const std::vector<LogSample>& log = slowRotationLog();
    std::vector<LogSample> slice;
    for (std::size_t i = first; slice.size() < count && i < log.size(); i += stride) {
        slice.push_back(log[i]);
    }
    return slice;
}

inline std::vector<Vector3> magneticOf(std::span<const LogSample> samples) {
    std::vector<Vector3> result;
    for (const LogSample& sample : samples) {
        result.push_back(sample.magnetic);
    }
    return result;
}

inline std::vector<YawPitchRoll> attitudesOf(std::span<const LogSample> samples) {
    std::vector<YawPitchRoll> result;
    for (const LogSample& sample : samples) {
        result.push_back(sample.attitude);
    }
    return result;
}

/// An N×3 column-major measurement set and its wrapper, built directly from
/// the definition of the layout (component k of item i at i + N·k).
class NativeSet {
public:
    explicit NativeSet(std::span<const Vector3> items) { arrange(items); }
    explicit NativeSet(std::span<const YawPitchRoll> items) { arrange(items); }
    ~NativeSet() { emxDestroyArray_real_T(wrapper_); }
    NativeSet(const NativeSet&) = delete;
    NativeSet& operator=(const NativeSet&) = delete;

    const emxArray_real_T* get() const { return wrapper_; }

private:
    template <class Triple>
    void arrange(std::span<const Triple> items) {
        const std::size_t n = items.size();
        elements_.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                elements_[i + n * k] = items[i][k];
            }
        }
        wrapper_ = emxCreateWrapper_real_T(elements_.data(), static_cast<std::int32_t>(n), 3);
    }

    std::vector<double> elements_;
    emxArray_real_T* wrapper_ = nullptr;
};

inline std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

/// Bit patterns of a run of doubles, so that EXPECT_EQ on two of them is a
/// bit-for-bit comparison that treats equal NaNs as equal and tells -0 from +0.
inline std::vector<std::uint64_t> bitsOf(std::span<const double> values) {
    std::vector<std::uint64_t> bits;
    for (double value : values) {
        bits.push_back(bitsOf(value));
    }
    return bits;
}

/// The 9 elements of a Matrix in native column-major order: element k is
/// hsiMatrix(k mod 3, k div 3), the inverse of the layer's copy rule.
inline std::array<double, 9> columnMajorOf(const Matrix& matrix) {
    std::array<double, 9> elements{};
    for (std::size_t k = 0; k < 9; ++k) {
        elements[k] = matrix(k % 3, k / 3);
    }
    return elements;
}

inline std::array<double, 3> elementsOf(const Vector3& vector) {
    return {vector[0], vector[1], vector[2]};
}

}  // namespace thulcara::interface_test
