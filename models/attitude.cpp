#include "models/attitude.h"

#include <cmath>

#include "runtime/dynamic_array.h"
#include "thulcara/hsi.h"

namespace thulcara {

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

bool buildGravityDirections(const emxArray_real_T* yprMeasurements, std::int64_t count,
                            emxArray_real_T* gravity) {
    if (!resizeMatrix(gravity, static_cast<std::int32_t>(count), 3)) {
        return false;
    }
    const std::int64_t stride = yprMeasurements->extents[0];
    const double* angles = yprMeasurements->elements;
    for (std::int64_t i = 0; i < count; ++i) {
        const double ypr[3] = {angles[i], angles[i + stride], angles[i + 2 * stride]};
        double g[3];
        computeGravityFromYpr(ypr, g);
        for (int k = 0; k < 3; ++k) gravity->elements[i + k * count] = g[k];
    }
    return true;
}

}  // namespace thulcara
