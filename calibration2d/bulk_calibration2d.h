// 2D bulk calibration for a sensor turned about the vertical at nearly
// constant tilt: ellipse-fit start, Gauss–Newton refinement of S and element
// 12 with the hard iron held, and removal of the rotation about the mean
// gravity direction.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// See TCHSI2D_bulkProcess. hsiMatrix (9, column-major) and hsiVector (3) out.
void bulkCalibrate2d(const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                     double* hsiMatrix, double* hsiVector);

}  // namespace thulcara
