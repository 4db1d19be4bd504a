#include "models/attitude.h"

#include <cfenv>
#include <cmath>

#include "models/sine_cosine.h"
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

namespace {

// The gravity directions of count attitudes: load(i, k) is angle k (yaw,
// pitch, roll) of attitude i, store(i, g) takes its direction.
template <class Load, class Store>
void gravityLoop(std::int64_t count, const Load& load, const Store& store) {
    if (std::fegetround() != FE_TONEAREST) {
        for (std::int64_t i = 0; i < count; ++i) {
            const double ypr[3] = {load(i, 0), load(i, 1), load(i, 2)};
            double g[3];
            computeGravityFromYpr(ypr, g);
            store(i, g);
        }
        return;
    }
    // Per reading only pitch's and roll's sine and cosine (with the C
    // library's bits, several readings at a time) and the three products of
    // gravityWithoutYawToNearest; a reading with a non-finite angle then
    // takes the full product. One test covers all three angles: x − x is +0
    // for every finite x and NaN otherwise.
    constexpr std::int64_t kChunk = 256;
    double pitch[kChunk];
    double roll[kChunk];
    double sinPitch[kChunk];
    double cosPitch[kChunk];
    double sinRoll[kChunk];
    double cosRoll[kChunk];
    for (std::int64_t start = 0; start < count; start += kChunk) {
        const std::int64_t n = count - start < kChunk ? count - start : kChunk;
        bool finite = true;
        for (std::int64_t j = 0; j < n; ++j) {
            const double a = load(start + j, 0);
            const double b = load(start + j, 1);
            const double c = load(start + j, 2);
            pitch[j] = b;
            roll[j] = c;
            finite = finite & ((a - a) + (b - b) + (c - c) == 0.0);
        }
        sineAndCosine(pitch, n, sinPitch, cosPitch);
        sineAndCosine(roll, n, sinRoll, cosRoll);
        for (std::int64_t j = 0; j < n; ++j) {
            const double g[3] = {0.0 - -sinPitch[j], 0.0 - cosPitch[j] * sinRoll[j],
                                 0.0 - cosPitch[j] * cosRoll[j]};
            store(start + j, g);
        }
        if (finite) continue;
        for (std::int64_t j = 0; j < n; ++j) {
            const double ypr[3] = {load(start + j, 0), pitch[j], roll[j]};
            if (!((ypr[0] - ypr[0]) + (ypr[1] - ypr[1]) + (ypr[2] - ypr[2]) == 0.0)) {
                double g[3];
                computeGravityFromYpr(ypr, g);
                store(start + j, g);
            }
        }
    }
}

}  // namespace

void writeGravityDirections(const double* const yawPitchRoll[3], std::int64_t count,
                            double* const gravity[3]) {
    const double* const* in = yawPitchRoll;
    double* const* out = gravity;
    gravityLoop(
        count, [in](std::int64_t i, int k) { return in[k][i]; },
        [out](std::int64_t i, const double* g) {
            out[0][i] = g[0];
            out[1][i] = g[1];
            out[2][i] = g[2];
        });
}

void writeGravityDirectionRows(const double* yawPitchRoll, std::int64_t count, double* gravity) {
    gravityLoop(
        count, [yawPitchRoll](std::int64_t i, int k) { return yawPitchRoll[3 * i + k]; },
        [gravity](std::int64_t i, const double* g) {
            gravity[3 * i] = g[0];
            gravity[3 * i + 1] = g[1];
            gravity[3 * i + 2] = g[2];
        });
}

bool buildGravityDirections(const emxArray_real_T* yprMeasurements, std::int64_t count,
                            emxArray_real_T* gravity) {
    if (!resizeMatrix(gravity, static_cast<std::int32_t>(count), 3)) {
        return false;
    }
    const std::int64_t stride = yprMeasurements->extents[0];
    const double* angles = yprMeasurements->elements;
    const double* const columns[3] = {angles, angles + stride, angles + 2 * stride};
    double* up = gravity->elements;
    double* const out[3] = {up, up + count, up + 2 * count};
    writeGravityDirections(columns, count, out);
    return true;
}

}  // namespace thulcara
