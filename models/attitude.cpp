#include "models/attitude.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// The full product for count attitudes, as every rounding direction other
// than to nearest needs: load(i, k) is angle k (yaw, pitch, roll) of
// attitude i, store(i, g) takes its direction.
template <class Load, class Store>
void fullProductLoop(std::int64_t count, const Load& load, const Store& store) {
    for (std::int64_t i = 0; i < count; ++i) {
        const double ypr[3] = {load(i, 0), load(i, 1), load(i, 2)};
        double g[3];
        computeGravityFromYpr(ypr, g);
        store(i, g);
    }
}

// The bits of x (std::bit_cast's, which the web build's standard library
// does not have).
inline std::uint64_t bitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// No bit set when the three angles are finite: x − x is +0 for every finite
// x and NaN otherwise.
inline std::uint64_t nonFiniteBits(double yaw, double pitch, double roll) {
    return bitsOf(yaw - yaw) | bitsOf(pitch - pitch) | bitsOf(roll - roll);
}

// Readings per chunk of the gravity directions: the chunk's sines and
// cosines stay in the first-level cache between their kernel and the
// products.
constexpr std::int64_t kChunk = 256;

// gravityWithoutYawToNearest of n ≤ kChunk readings held as columns (not
// overlapping the outputs), rounding to nearest: per reading only pitch's
// and roll's sine and cosine (with the C library's bits, several readings at
// a time) and the three products. A reading with a non-finite angle then
// takes the full product. The finiteness test rides on the products' loop:
// the sine and cosine of a finite angle are finite, of a non-finite one NaN,
// so x = sin pitch and z = cos pitch · cos roll are NaN exactly where pitch
// or roll is not finite, and yaw alone is tested on its own.
void gravityChunkToNearest(const double* yaw, const double* pitch, const double* roll,
                           std::int64_t n, double* x, double* y, double* z) {
    double sinPitch[kChunk];
    double cosPitch[kChunk];
    double sinRoll[kChunk];
    double cosRoll[kChunk];
    sineAndCosineToNearest(pitch, n, sinPitch, cosPitch);
    sineAndCosineToNearest(roll, n, sinRoll, cosRoll);
    std::uint64_t nonFinite = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double up = 0.0 - -sinPitch[j];
        const double along = 0.0 - cosPitch[j] * cosRoll[j];
        x[j] = up;
        y[j] = 0.0 - cosPitch[j] * sinRoll[j];
        z[j] = along;
        nonFinite |= nonFiniteBits(yaw[j], up, along);
    }
    if (nonFinite == 0) return;
    for (std::int64_t j = 0; j < n; ++j) {
        if (nonFiniteBits(yaw[j], pitch[j], roll[j]) != 0) {
            const double ypr[3] = {yaw[j], pitch[j], roll[j]};
            double g[3];
            computeGravityFromYpr(ypr, g);
            x[j] = g[0];
            y[j] = g[1];
            z[j] = g[2];
        }
    }
}

}  // namespace

void writeGravityDirections(const double* const yawPitchRoll[3], std::int64_t count,
                            double* const gravity[3]) {
    const double* const* in = yawPitchRoll;
    double* const* out = gravity;
    if (std::fegetround() != FE_TONEAREST) {
        fullProductLoop(
            count, [in](std::int64_t i, int k) { return in[k][i]; },
            [out](std::int64_t i, const double* g) {
                out[0][i] = g[0];
                out[1][i] = g[1];
                out[2][i] = g[2];
            });
        return;
    }
    for (std::int64_t start = 0; start < count; start += kChunk) {
        const std::int64_t n = count - start < kChunk ? count - start : kChunk;
        gravityChunkToNearest(in[0] + start, in[1] + start, in[2] + start, n, out[0] + start,
                              out[1] + start, out[2] + start);
    }
}

void writeGravityDirectionRows(const double* yawPitchRoll, std::int64_t count, double* gravity) {
    if (std::fegetround() != FE_TONEAREST) {
        fullProductLoop(
            count, [yawPitchRoll](std::int64_t i, int k) { return yawPitchRoll[3 * i + k]; },
            [gravity](std::int64_t i, const double* g) {
                gravity[3 * i] = g[0];
                gravity[3 * i + 1] = g[1];
                gravity[3 * i + 2] = g[2];
            });
        return;
    }
    // Each chunk's rows through columns.
    double angles[3][kChunk];
    double up[3][kChunk];
    for (std::int64_t start = 0; start < count; start += kChunk) {
        const std::int64_t n = count - start < kChunk ? count - start : kChunk;
        const double* rows = yawPitchRoll + 3 * start;
        for (std::int64_t j = 0; j < n; ++j)
            for (int k = 0; k < 3; ++k) angles[k][j] = rows[3 * j + k];
        gravityChunkToNearest(angles[0], angles[1], angles[2], n, up[0], up[1], up[2]);
        double* out = gravity + 3 * start;
        for (std::int64_t j = 0; j < n; ++j)
            for (int k = 0; k < 3; ++k) out[3 * j + k] = up[k][j];
    }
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
