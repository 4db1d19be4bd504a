// 2D bulk calibration for a sensor turned about the vertical at nearly
// constant tilt: ellipse-fit start, Gauss–Newton refinement of S and element
// 12 with the hard iron held, and removal of the rotation about the mean
// gravity direction.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// Hard- and soft-iron calibration from readings taken while the sensor turns
/// about the vertical.
///
/// magneticMeasurements: N × 3 column-major readings (in, any consistent
///   unit), N its row count. yprMeasurements: yaw, pitch, roll of each reading
///   in radians (in), at least N rows × 3 columns, read with its own row count
///   as stride. latitude, longitude: degrees (in), for the reference field.
/// hsiMatrix (9 doubles out): soft-iron matrix S, column-major. hsiVector
///   (3 doubles out): hard iron h, reading units; calibrated = S·(m − h).
/// Both outputs are written only at the end; they may not alias the inputs.
///
/// The hard iron is the ellipse-fit estimate, never refined. S is the refined
/// matrix with a rotation about the mean gravity direction applied on the
/// left so that its rotation about that axis is removed.
///
/// Failure, reported as NaN in all nine hsiMatrix and all three hsiVector
/// elements: N = 0, records too small for N rows of three columns, no reading
/// with a horizontal part, no ellipse in the fit, no sampled point on the
/// fitted conic (for instance a ring much narrower than 0.1 reading units),
/// or working storage that cannot be allocated.
///
/// Unsupported: an exactly level set (pitch and roll exactly 0 for every
/// reading). It leaves the rotation about the vertical and S(2,2) against
/// element 12 unseen, the normal matrix is singular to rounding and the
/// refinement diverges into meaningless or non-finite output. Real
/// collections wobble; a wobble of 0.3° or more is enough.
void bulkCalibrate2d(const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                     double* hsiMatrix, double* hsiVector);

/// bulkCalibrate2d with the reference field given as its horizontal and
/// vertical intensity (gauss, vertical positive down) instead of a location;
/// bulkCalibrate2d is this with the dipole model's field.
void bulkCalibrate2dWithField(const emxArray_real_T* magneticMeasurements,
                              const emxArray_real_T* yprMeasurements, double horizontal,
                              double vertical, double* hsiMatrix, double* hsiVector);

}  // namespace thulcara
