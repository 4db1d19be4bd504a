// Placeholder until the 3D bulk calibration lands: every output NaN.
#include "bulk3d/bulk_calibration3d.h"

#include "runtime/non_finite.h"

namespace thulcara {

void bulkCalibrate3dFromState(const double*, const emxArray_real_T*, const emxArray_real_T*, double,
                              double, double* hsiMatrix, double* hsiVector) {
    for (int i = 0; i < 9; ++i) hsiMatrix[i] = kNotANumber;
    for (int i = 0; i < 3; ++i) hsiVector[i] = kNotANumber;
}

void bulkCalibrate3d(const emxArray_real_T*, const emxArray_real_T*, double, double, std::int32_t,
                     double* hsiMatrix, double* hsiVector) {
    bulkCalibrate3dFromState(nullptr, nullptr, nullptr, 0, 0, hsiMatrix, hsiVector);
}

}  // namespace thulcara
