// Placeholder until the 2D bulk calibration lands: every output NaN.
#include "calibration2d/bulk_calibration2d.h"

#include "runtime/non_finite.h"

namespace thulcara {

void bulkCalibrate2d(const emxArray_real_T*, const emxArray_real_T*, double, double,
                     double* hsiMatrix, double* hsiVector) {
    for (int i = 0; i < 9; ++i) hsiMatrix[i] = kNotANumber;
    for (int i = 0; i < 3; ++i) hsiVector[i] = kNotANumber;
}

}  // namespace thulcara
