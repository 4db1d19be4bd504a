// Fixed, seeded benchmark data sets, built once per size and kept for the run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "tests/bulk3d/synthetic_measurements.h"

namespace thulcara::bench {

inline constexpr double kLatitude = 52.5;
inline constexpr double kLongitude = 13.3;

// N readings in µT of a typically distorted sensor with 0.5 % noise, over
// attitudes spread across the sphere.
inline const testing::MeasurementSet& realisticSet(std::int32_t count) {
    static std::map<std::int32_t, std::unique_ptr<testing::MeasurementSet>> sets;
    auto& slot = sets[count];
    if (!slot) {
        slot = std::make_unique<testing::MeasurementSet>();
        testing::Distortion microtesla = testing::typicalDistortion();
        for (double& s : microtesla.softIron) s *= 0.01;  // gauss per µT
        for (double& h : microtesla.hardIron) h *= 100.0;
        testing::generateMeasurements(*slot, count, microtesla, kLatitude, kLongitude, 0.005,
                                      20261222u + static_cast<std::uint64_t>(count));
    }
    return *slot;
}

}  // namespace thulcara::bench
