/*
 * Turns wrong span sizes into exceptions that name the method and the parameter, so that a bad
 * call stops before a pointer reaches the C core. The checks compare counts and build text; the
 * arranging routine runs them on its own arguments first, then transposes triples stored per
 * reading into one column per component. Nothing here keeps state between calls.
 */
#include "interface/argument_checks.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace thulcara {

namespace {

std::string elementCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace

void requireAtLeast(const char* method, const char* parameter, std::size_t needed,
                    std::size_t given) {
    if (given < needed) {
        throw std::out_of_range(std::string(method) + ": " + parameter + " needs at least " +
                                elementCount(needed) + ", got " + std::to_string(given));
    }
}

void requireExactly(const char* method, const char* parameter, std::size_t needed,
                    std::size_t given, const char* reason) {
    if (given != needed) {
        throw std::out_of_range(std::string(method) + ": " + parameter + " needs exactly " +
                                elementCount(needed) + " (" + reason + "), got " +
                                std::to_string(given));
    }
}

std::int32_t requireMeasurementCount(const char* method, const char* parameter,
                                     std::size_t count) {
    // An empty set stops here, so the returned row count lies between 1 and kMaxRows.
    requireAtLeast(method, parameter, 1, count);
    // A wrapper describes rows·3 elements with a 32-bit signed count.
    constexpr std::size_t kMaxRows = static_cast<std::size_t>(INT32_MAX) / kTripleSize;
    // The limit is divided rather than count multiplied, so no product can wrap: 2147483647 / 3
    // gives 715827882 rows, whose 2147483646 elements still fit. The bound also makes the cast
    // below lossless.
    if (count > kMaxRows) {
        throw std::length_error(std::string(method) + ": " + parameter + " holds " +
                                std::to_string(count) + " measurements, more than the " +
                                std::to_string(kMaxRows) + " a measurement set can carry");
    }
    return static_cast<std::int32_t>(count);
}

void arrangeMeasurements(
    const char* method,
    std::span<const Thulcara::Maths::LinearAlgebra::Vector3> magneticMeasurements,
    std::span<const Thulcara::Maths::Kinematics::YawPitchRoll> yprMeasurements,
    std::span<double> arrangedMagnetic, std::span<double> arrangedAttitudes) {
    const std::size_t count = magneticMeasurements.size();
    // Surplus attitudes pass; the loop reads only the first count of them.
    requireAtLeast(method, "yprMeasurements", count, yprMeasurements.size());
    requireAtLeast(method, "arrangedMagMeas", kTripleSize * count, arrangedMagnetic.size());
    requireAtLeast(method, "arrangedYprMeas", kTripleSize * count, arrangedAttitudes.size());
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < kTripleSize; ++k) {
            // With count = 4, reading 1 lands at indices 1, 5 and 9.
            arrangedMagnetic[i + count * k] = magneticMeasurements[i][k];
            arrangedAttitudes[i + count * k] = yprMeasurements[i][k];
        }
    }
}

}  // namespace thulcara
