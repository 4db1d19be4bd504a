// The C entry points: thin forwards to the subsystems, plus the lifecycle.
#include "bulk3d/bulk_calibration3d.h"
#include "calibration2d/bulk_calibration2d.h"
#include "calibration2d/measurement_selection.h"
#include "filter/sequential_filter.h"
#include "models/attitude.h"
#include "runtime/non_finite.h"
#include "thulcara/hsi.h"

extern "C" {

// Fills in the non-finite constants and does nothing more. No other entry point here runs it on
// the caller's behalf.
void ThulcaraAlgorithms_initialize(void) { thulcara::initNonFiniteConstants(); }

// Has no effect, so calling it twice, or not at all, changes nothing for the other entry points.
void ThulcaraAlgorithms_terminate(void) {}

// currentYpr is in degrees here, while TCHSI2D_bulkProcess takes radians. The count is passed by
// value, so the caller must add one after each return of 1: a count of 0 selects the first-sample
// test, and a larger one weights the running mean.
uint32_t TCHSI2D_shouldKeepMeasurement(const double* currentMeasurement, const double* currentYpr,
                                       int32_t numberOfMeasurementsCollected, double* gravityVector,
                                       double* deltaTheta, int32_t sampleRate) {
    return thulcara::shouldKeepMeasurement(currentMeasurement, currentYpr,
                                           numberOfMeasurementsCollected, gravityVector, deltaTheta,
                                           sampleRate);
}

// Angles are in radians, latitude and longitude in degrees. There is no status to return: a failed
// calibration shows as NaN in all twelve outputs, so test those before use.
void TCHSI2D_bulkProcess(const emxArray_real_T* magneticMeasurements,
                         const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                         double* hsiMatrix, double* hsiVector) {
    thulcara::bulkCalibrate2d(magneticMeasurements, yprMeasurements, latitude, longitude, hsiMatrix,
                              hsiVector);
}

void TCHSI3DSEQ_initialize(double* x0, double* p0) { thulcara::initializeFilter(x0, p0); }

// x0 is read-only and the new state goes to updatedX. This layer keeps no filter state between
// steps; the caller holds it.
void TCHSI3DSEQ_runFilterStep(const double* magneticMeasurement, const double* gravityMeasurement,
                              const double* x0, double* pkm, double* updatedX) {
    thulcara::runFilterStep(magneticMeasurement, gravityMeasurement, x0, pkm, updatedX);
}

void TCHSI_extractHsi(const double* x0, double* hsiMatrix, double* hsiVector) {
    thulcara::extractHsi(x0, hsiMatrix, hsiVector);
}

void TCHSI_computeGravityFromYpr(const double* ypr, double* gravity) {
    thulcara::computeGravityFromYpr(ypr, gravity);
}

void TCHSI3DBULK_process(const emxArray_real_T* magneticMeasurements,
                         const emxArray_real_T* yprMeasurements, double latitude, double longitude,
                         int32_t computeMethod, double* hsiMatrix, double* hsiVector) {
    thulcara::bulkCalibrate3d(magneticMeasurements, yprMeasurements, latitude, longitude,
                              computeMethod, hsiMatrix, hsiVector);
}

// Takes a starting state from the caller in place of the computeMethod argument of
// TCHSI3DBULK_process.
void TCHSI3DBULK_process_x0(const double* x0, const emxArray_real_T* magneticMeasurements,
                            const emxArray_real_T* yprMeasurements, double latitude,
                            double longitude, double* hsiMatrix, double* hsiVector) {
    thulcara::bulkCalibrate3dFromState(x0, magneticMeasurements, yprMeasurements, latitude,
                                       longitude, hsiMatrix, hsiVector);
}

}  // extern "C"
