// Sample-by-sample selection of measurements for the 2D calibration.
#pragma once

#include <cstdint>

namespace thulcara {

/// See TCHSI2D_shouldKeepMeasurement (currentYpr in degrees). Returns 1 to
/// keep the sample, 0 to drop it.
std::uint32_t shouldKeepMeasurement(const double* currentMeasurement, const double* currentYpr,
                                    std::int32_t numberOfMeasurementsCollected,
                                    double* gravityVector, double* deltaTheta,
                                    std::int32_t sampleRate);

}  // namespace thulcara
