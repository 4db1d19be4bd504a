// Sample-by-sample selection of measurements for the 2D calibration.
#pragma once

#include <cstdint>

namespace thulcara {

/// Decides whether the current sample joins the 2D calibration set. Stateless:
/// the caller carries the count, the running mean gravity direction and the
/// accumulated turn between calls (start with count 0 and turn 0).
///
/// currentMeasurement (9 doubles in): magnetic 0-2, acceleration 3-5, angular
///   rate 6-8 in rad/s, sensor axes; only the angular rate is read.
/// currentYpr (3 doubles in): yaw, pitch, roll in degrees.
/// numberOfMeasurementsCollected (in): samples kept so far.
/// gravityVector (3 doubles in/out): running mean of the up direction in
///   sensor axes, not normalised.
/// deltaTheta (1 double in/out): turn in radians about the mean gravity
///   direction since the last kept sample.
/// sampleRate (in): samples per second; each call adds 1/sampleRate s of turn.
///
/// Count 0: keeps the sample (returns 1, sets gravityVector to the current up
/// direction, leaves deltaTheta alone) when the angular-rate norm is below
/// 1°/s; otherwise returns 0 and writes nothing. Count > 0: returns 0 and
/// writes nothing when the tilt is 10° or more from gravityVector (or NaN);
/// otherwise updates the mean (divisor count + 1, saturated at INT32_MAX),
/// adds the turn to deltaTheta, and returns 1 (resetting deltaTheta to 0) once
/// it exceeds 2°. A negative count returns 0 and writes nothing. The arrays
/// must not overlap.
std::uint32_t shouldKeepMeasurement(const double* currentMeasurement, const double* currentYpr,
                                    std::int32_t numberOfMeasurementsCollected,
                                    double* gravityVector, double* deltaTheta,
                                    std::int32_t sampleRate);

}  // namespace thulcara
