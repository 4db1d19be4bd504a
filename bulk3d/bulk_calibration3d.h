// 3D bulk calibration: Gauss–Newton fit of the 13-element calibration state to
// a whole measurement set, from a given start state or one built by a method.
#pragma once

#include <cstdint>

#include "thulcara/hsi.h"

namespace thulcara {

/// Gauss–Newton fit from x0 (13 doubles). See TCHSI3DBULK_process_x0.
void bulkCalibrate3dFromState(const double* x0, const emxArray_real_T* magneticMeasurements,
                              const emxArray_real_T* yprMeasurements, double latitude,
                              double longitude, double* hsiMatrix, double* hsiVector);

/// Builds the start state by computeMethod, then fits. See TCHSI3DBULK_process.
void bulkCalibrate3d(const emxArray_real_T* magneticMeasurements,
                     const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                     std::int32_t computeMethod, double* hsiMatrix, double* hsiVector);

}  // namespace thulcara
