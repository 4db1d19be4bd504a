#include "models/attitude.h"

#include <cfenv>
#include <cmath>

#include "runtime/dynamic_array.h"
#include "thulcara/hsi.h"

namespace thulcara {

namespace {

// True for every value but NaN and ±infinity.
inline bool isFiniteAngle(double x) { return x - x == 0.0; }

}  // namespace

void buildAttitudeMatrix(const double* ypr, double* attitudeMatrix) {
    const double sinYaw = std::sin(ypr[0]);
    const double cosYaw = std::cos(ypr[0]);
    const double sinPitch = std::sin(ypr[1]);
    const double cosPitch = std::cos(ypr[1]);
    const double sinRoll = std::sin(ypr[2]);
    const double cosRoll = std::cos(ypr[2]);
    attitudeMatrix[0] = cosYaw * cosPitch;
    attitudeMatrix[1] = cosYaw * sinPitch * sinRoll - sinYaw * cosRoll;
    attitudeMatrix[2] = cosYaw * sinPitch * cosRoll + sinYaw * sinRoll;
    attitudeMatrix[3] = sinYaw * cosPitch;
    attitudeMatrix[4] = sinYaw * sinPitch * sinRoll + cosYaw * cosRoll;
    attitudeMatrix[5] = sinYaw * sinPitch * cosRoll - cosYaw * sinRoll;
    attitudeMatrix[6] = -sinPitch;
    attitudeMatrix[7] = cosPitch * sinRoll;
    attitudeMatrix[8] = cosPitch * cosRoll;
}

void gravityFromAttitudeMatrix(const double* attitudeMatrix, double* gravity) {
    for (int row = 0; row < 3; ++row) {
        gravity[row] = ((0.0 + 0.0 * attitudeMatrix[row]) + 0.0 * attitudeMatrix[row + 3]) -
                       1.0 * attitudeMatrix[row + 6];
    }
}

void computeGravityFromYpr(const double* ypr, double* gravity) {
    double attitudeMatrix[9];
    buildAttitudeMatrix(ypr, attitudeMatrix);
    gravityFromAttitudeMatrix(attitudeMatrix, gravity);
}

namespace {

// computeGravityWithoutYaw once the rounding direction is known to be to
// nearest.
inline void gravityWithoutYawToNearest(const double* ypr, double* gravity) {
    // In the full product each component is ((0 + 0·C(r, 0)) + 0·C(r, 1)) − C(r, 2).
    // With every angle finite the first two products are ±0, and rounding to
    // nearest makes 0 + ±0 + ±0 = +0, so the component is +0 − C(r, 2): the
    // same bits without yaw's sine and cosine. A non-finite angle (whose NaNs
    // also come from yaw's terms) takes the full product.
    if (!isFiniteAngle(ypr[0]) || !isFiniteAngle(ypr[1]) || !isFiniteAngle(ypr[2])) {
        computeGravityFromYpr(ypr, gravity);
        return;
    }
    const double sinPitch = std::sin(ypr[1]);
    const double cosPitch = std::cos(ypr[1]);
    const double sinRoll = std::sin(ypr[2]);
    const double cosRoll = std::cos(ypr[2]);
    gravity[0] = 0.0 - -sinPitch;
    gravity[1] = 0.0 - cosPitch * sinRoll;
    gravity[2] = 0.0 - cosPitch * cosRoll;
}

}  // namespace

void computeGravityWithoutYaw(const double* ypr, double* gravity) {
    // In the other rounding directions the sum of signed zeros follows yaw.
    if (std::fegetround() != FE_TONEAREST) {
        computeGravityFromYpr(ypr, gravity);
        return;
    }
    gravityWithoutYawToNearest(ypr, gravity);
}

bool buildGravityDirections(const emxArray_real_T* yprMeasurements, std::int64_t count,
                            emxArray_real_T* gravity) {
    if (!resizeMatrix(gravity, static_cast<std::int32_t>(count), 3)) {
        return false;
    }
    const std::int64_t stride = yprMeasurements->extents[0];
    const double* angles = yprMeasurements->elements;
    double* up = gravity->elements;
    const bool toNearest = std::fegetround() == FE_TONEAREST;
    for (std::int64_t i = 0; i < count; ++i) {
        const double ypr[3] = {angles[i], angles[i + stride], angles[i + 2 * stride]};
        double g[3];
        if (toNearest) {
            gravityWithoutYawToNearest(ypr, g);
        } else {
            computeGravityFromYpr(ypr, g);
        }
        up[i] = g[0];
        up[i + count] = g[1];
        up[i + 2 * count] = g[2];
    }
    return true;
}

}  // namespace thulcara
