// Attitude matrix and gravity direction from yaw, pitch and roll.
//
// C = Rx(roll)·Ry(pitch)·Rz(yaw) maps local-level (north-east-down)
// coordinates to sensor (body) coordinates. The gravity direction is
// C·(0, 0, -1): the unit vector pointing up, in sensor axes, which is what an
// accelerometer at rest reports.
#pragma once

#include <cstdint>

#include "thulcara/hsi.h"

namespace thulcara {

/// Builds C (9 doubles out, column-major) from ypr (3 doubles in: yaw, pitch,
/// roll in radians). A non-finite angle makes the elements that use it NaN.
void buildAttitudeMatrix(const double* ypr, double* attitudeMatrix);

/// gravity (3 doubles out) = C·(0, 0, -1) as a full matrix-vector product:
/// every element is multiplied by its weight, so a NaN anywhere in C (a NaN
/// yaw included) makes every component NaN, and the zeros carry the signs
/// of that product.
void gravityFromAttitudeMatrix(const double* attitudeMatrix, double* gravity);

/// gravity (3 doubles out) of ypr (3 doubles in, radians).
void computeGravityFromYpr(const double* ypr, double* gravity);

/// computeGravityFromYpr's bits without yaw's sine and cosine where they
/// cannot reach the result: every angle finite and the rounding direction to
/// nearest; otherwise the full product (so a non-finite yaw still gives NaN).
void computeGravityWithoutYaw(const double* ypr, double* gravity);

/// Gravity directions of count attitudes, each as computeGravityWithoutYaw
/// (the bits of computeGravityFromYpr): yawPitchRoll holds the yaw, pitch and
/// roll columns (count doubles each), gravity the x, y and z columns written
/// (count doubles each, not overlapping the input). Per reading only pitch's
/// and roll's sine and cosine are evaluated where every angle is finite and
/// the rounding direction is to nearest.
void writeGravityDirections(const double* const yawPitchRoll[3], std::int64_t count,
                            double* const gravity[3]);

/// writeGravityDirections for rows: yawPitchRoll holds count attitudes as
/// (yaw, pitch, roll) triples, gravity receives count (x, y, z) triples (not
/// overlapping the input).
void writeGravityDirectionRows(const double* yawPitchRoll, std::int64_t count, double* gravity);

/// Gravity directions of the first count attitudes of yprMeasurements (yaw,
/// pitch, roll columns, read with the record's own row count as the stride;
/// the caller checks that count rows can be read), written to gravity resized
/// to count × 3 column-major, each as computeGravityWithoutYaw (the bits of
/// computeGravityFromYpr). A record that already holds count × 3 elements is
/// reused without allocating. False when gravity cannot be sized.
[[nodiscard]] bool buildGravityDirections(const emxArray_real_T* yprMeasurements,
                                          std::int64_t count, emxArray_real_T* gravity);

}  // namespace thulcara
