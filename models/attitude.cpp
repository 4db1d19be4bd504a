#include "models/attitude.h"

#include <cmath>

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

}  // namespace thulcara
