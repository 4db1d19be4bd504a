// Sample-by-sample selection for the 2D calibration: keep the first sample
// when the sensor is nearly still, then one sample for every 2 degrees of
// turn about the running mean gravity direction, as long as the tilt stays
// within 10 degrees of that mean.
#include "calibration2d/measurement_selection.h"

#include <cmath>

#include "models/attitude.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr double kPi = 3.141592653589793;
// Angular-rate limit for the first sample: one degree per second, in rad/s.
constexpr double kStillRateLimit = 0.017453292519943295;
// Largest tilt away from the running mean gravity direction: ten degrees.
constexpr double kTiltLimit = 0.17453292519943295;
// Turn between kept samples: two degrees.
constexpr double kTurnStep = 0.03490658503988659;
constexpr std::int32_t kLargestCount = 2147483647;

}  // namespace

std::uint32_t shouldKeepMeasurement(const double* currentMeasurement, const double* currentYpr,
                                    std::int32_t numberOfMeasurementsCollected,
                                    double* gravityVector, double* deltaTheta,
                                    std::int32_t sampleRate) {
    const std::int32_t n = numberOfMeasurementsCollected;
    // A count is never negative; such a call is dropped before any output is
    // touched (the averaging below would divide by n + 1 = 0 for n = -1).
    if (n < 0) {
        return 0;
    }

    double yprRadians[3];
    for (int k = 0; k < 3; ++k) {
        yprRadians[k] = (currentYpr[k] * kPi) / 180.0;
    }
    double attitudeMatrix[9];
    buildAttitudeMatrix(yprRadians, attitudeMatrix);
    double up[3];
    gravityFromAttitudeMatrix(attitudeMatrix, up);

    const double* rate = currentMeasurement + 6;

    if (n == 0) {
        if (scaledNorm3(rate) < kStillRateLimit) {
            gravityVector[0] = up[0];
            gravityVector[1] = up[1];
            gravityVector[2] = up[2];
            return 1;
        }
        return 0;
    }

    // The mean G is not normalised, so the dot product can exceed 1 by
    // rounding even at the mean tilt itself; that is an angle of 0, not a
    // failure. A NaN stays NaN and fails the comparison.
    double cosine = up[0] * gravityVector[0] + up[1] * gravityVector[1] + up[2] * gravityVector[2];
    if (cosine > 1.0) {
        cosine = 1.0;
    }
    if (!(std::acos(cosine) < kTiltLimit)) {
        return 0;
    }

    const std::int32_t divisor = n == kLargestCount ? kLargestCount : n + 1;
    const double oldWeight = static_cast<double>(n);
    const double newWeight = static_cast<double>(divisor);
    for (int k = 0; k < 3; ++k) {
        gravityVector[k] = (oldWeight * gravityVector[k] + up[k]) / newWeight;
    }

    const double samplePeriod = 1.0 / static_cast<double>(sampleRate);
    const double turnRate =
        std::fabs(rate[0] * gravityVector[0] + rate[1] * gravityVector[1] + rate[2] * gravityVector[2]);
    *deltaTheta = *deltaTheta + turnRate * samplePeriod;

    if (*deltaTheta > kTurnStep) {
        *deltaTheta = 0.0;
        return 1;
    }
    return 0;
}

}  // namespace thulcara
