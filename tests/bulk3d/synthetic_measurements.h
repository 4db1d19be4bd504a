// Seeded measurement sets for the bulk calibration tests and benchmarks:
// attitudes spread over the sphere and readings m = S⁻¹·C·(H, 0, V) + h
// (+ optional Gaussian noise), column-major N × 3.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/attitude.h"
#include "models/reference_field.h"
#include "thulcara/hsi.h"

namespace thulcara::testing {

// Row-major 3×3 soft-iron matrix and hard-iron vector of a simulated sensor.
struct Distortion {
    std::array<double, 9> softIron;  // S, row-major
    std::array<double, 3> hardIron;  // h, units of the readings
};

// A realistic distortion for readings in gauss.
inline Distortion typicalDistortion() {
    return {{1.12, 0.05, -0.03, 0.04, 0.91, 0.06, -0.02, 0.07, 1.05}, {0.21, -0.13, 0.08}};
}

// Column-major N × 3 arrays with their wrapper records.
struct MeasurementSet {
    std::int32_t count = 0;
    std::vector<double> magnetic;  // N × 3
    std::vector<double> ypr;       // N × 3, radians
    emxArray_real_T* magneticRecord = nullptr;
    emxArray_real_T* yprRecord = nullptr;

    MeasurementSet() = default;
    MeasurementSet(const MeasurementSet&) = delete;
    MeasurementSet& operator=(const MeasurementSet&) = delete;
    ~MeasurementSet() {
        emxDestroyArray_real_T(magneticRecord);
        emxDestroyArray_real_T(yprRecord);
    }
    void wrap() {
        magneticRecord = emxCreateWrapper_real_T(magnetic.data(), count, 3);
        yprRecord = emxCreateWrapper_real_T(ypr.data(), count, 3);
    }
    // Multiplies every reading by factor (a change of unit) in place.
    void scale(double factor) {
        for (double& value : magnetic) value *= factor;
    }
};

// Uniform in [0, 1) from the raw 64-bit output, the same on every platform.
inline double unitUniform(std::mt19937_64& rng) {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

inline double standardNormal(std::mt19937_64& rng) {
    const double u = 1.0 - unitUniform(rng);
    const double w = unitUniform(rng);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * w);
}

inline std::array<double, 9> invert3x3RowMajor(const std::array<double, 9>& a) {
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    return {c00 / det,
            (a[2] * a[7] - a[1] * a[8]) / det,
            (a[1] * a[5] - a[2] * a[4]) / det,
            c01 / det,
            (a[0] * a[8] - a[2] * a[6]) / det,
            (a[2] * a[3] - a[0] * a[5]) / det,
            c02 / det,
            (a[1] * a[6] - a[0] * a[7]) / det,
            (a[0] * a[4] - a[1] * a[3]) / det};
}

// N readings at latitude, longitude of a sensor with the given distortion,
// attitudes uniform over the sphere; noiseFraction·|field| standard deviation
// of Gaussian noise per component of the raw reading (before distortion).
inline void generateMeasurements(MeasurementSet& set, std::int32_t count, const Distortion& truth,
                                 double latitude, double longitude, double noiseFraction,
                                 std::uint64_t seed) {
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(latitude, longitude, &horizontal, &vertical);
    const double intensity = std::sqrt(horizontal * horizontal + vertical * vertical);
    const std::array<double, 9> inverse = invert3x3RowMajor(truth.softIron);
    std::mt19937_64 rng(seed);
    set.count = count;
    set.magnetic.assign(3 * static_cast<std::size_t>(count), 0.0);
    set.ypr.assign(3 * static_cast<std::size_t>(count), 0.0);
    const std::size_t n = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < n; ++i) {
        const double ypr[3] = {(2.0 * unitUniform(rng) - 1.0) * 3.141592653589793,
                               std::asin(2.0 * unitUniform(rng) - 1.0),
                               (2.0 * unitUniform(rng) - 1.0) * 3.141592653589793};
        double c[9];
        buildAttitudeMatrix(ypr, c);
        double field[3];
        for (int r = 0; r < 3; ++r) {
            field[r] = c[r] * horizontal + c[r + 6] * vertical +
                       noiseFraction * intensity * standardNormal(rng);
        }
        for (int r = 0; r < 3; ++r) {
            const double raw = inverse[3 * r] * field[0] + inverse[3 * r + 1] * field[1] +
                               inverse[3 * r + 2] * field[2];
            set.magnetic[i + r * n] = raw + truth.hardIron[r];
            set.ypr[i + r * n] = ypr[r];
        }
    }
    set.wrap();
}

// Loads a recorded log (header row; mag_x … mag_z in µT, yaw, pitch, roll in
// radians). Returns false when the file cannot be read.
inline bool loadRecordedLog(MeasurementSet& set, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return false;
    }
    std::vector<std::array<double, 6>> rows;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string cell;
        std::vector<double> values;
        while (std::getline(fields, cell, ',')) values.push_back(std::stod(cell));
        if (values.size() < 13) continue;
        rows.push_back({values[1], values[2], values[3], values[10], values[11], values[12]});
    }
    const std::size_t n = rows.size();
    set.count = static_cast<std::int32_t>(n);
    set.magnetic.assign(3 * n, 0.0);
    set.ypr.assign(3 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            set.magnetic[i + k * n] = rows[i][k];
            set.ypr[i + k * n] = rows[i][3 + k];
        }
    }
    set.wrap();
    return n > 0;
}

}  // namespace thulcara::testing
