/*
 * Thulcara HSI: hard- and soft-iron calibration of three-axis magnetometers.
 *
 * This is the library's C interface. A raw magnetic reading m is calibrated as
 *
 *     calibrated = hsiMatrix * (m - hsiVector)
 *
 * where hsiVector is the hard-iron offset (units of the readings) and
 * hsiMatrix the soft-iron matrix. The entry points take and return plain
 * arrays of doubles owned by the caller; measurement sets of variable length
 * travel in emxArray_real_T records made with emxCreateWrapper_real_T over
 * caller storage and released with emxDestroyArray_real_T.
 *
 * Conventions shared by every entry point:
 *  - Vectors are 3 doubles (x, y, z). Attitude triples are 3 doubles (yaw,
 *    pitch, roll) in radians, except TCHSI2D_shouldKeepMeasurement, which
 *    takes degrees. The attitude matrix is C = Rx(roll)*Ry(pitch)*Rz(yaw),
 *    mapping a north-east-down frame to sensor axes.
 *  - Latitude and longitude are in degrees; reference fields are in gauss.
 *  - A measurement set is N rows by 3 columns, column-major: component k of
 *    measurement i is element i + N*k.
 *  - hsiMatrix is 9 doubles. The bulk entry points write it column-major
 *    (element r + 3c is S(r,c)); TCHSI_extractHsi writes it row-major
 *    (element 3r + c is S(r,c)).
 *  - No entry point checks its pointers or lengths: the element counts given
 *    below are the caller's obligation. Each entry point writes exactly its
 *    listed outputs and nothing else.
 *  - No entry point reports an error. A calibration that cannot be computed
 *    comes out as NaN; non-finite input propagates into the outputs.
 *  - Entry points are re-entrant and keep no state between calls.
 *  - Overlapping storage. Outputs must never overlap one another. An entry
 *    point that reads all of its inputs before its first write lets its
 *    outputs share storage with those inputs: TCHSI_computeGravityFromYpr
 *    (gravity may be written over ypr), TCHSI3DSEQ_runFilterStep
 *    (magneticMeasurement, gravityMeasurement and x0 may overlap updatedX or
 *    pkm) and the three bulk entry points (hsiMatrix and hsiVector may lie in
 *    x0 or in the storage of either measurement set). TCHSI_extractHsi,
 *    TCHSI3DSEQ_initialize and TCHSI2D_shouldKeepMeasurement read while they
 *    write: their outputs must not overlap their inputs
 *    (TCHSI_extractHsi(x, x, x + 9) gives a wrong matrix). The C++ object
 *    layer copies where this matters, so there only outputs must not overlap
 *    one another; the C++ API of thulcara/calibration.hpp returns fresh
 *    values and never writes through its arguments.
 *  - Magnitudes. The entry points take the readings as they are, and their
 *    fixed start values were made for one magnitude each: the 3D bulk fit
 *    with method 2, the 2D bulk fit, and the 3D bulk fit from an x0 built in
 *    gauss suit readings in gauss near the reference intensity (0.22 to
 *    0.67 G on Earth); method 1 suits readings of magnitude near 2.06; the
 *    sequential filter from TCHSI3DSEQ_initialize (S = 0.4 I, calibrated
 *    field of unit length) suits readings of magnitude near 2.5. Far from
 *    these (microtesla, raw counts, tesla) a fit can end in a finite but
 *    wrong minimum, with no sign of failure. Scale the readings first (m' =
 *    k m; then S = k S', h = h' / k) or call thulcara::calibrate
 *    (thulcara/calibration.hpp), which does so and takes any unit.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef THULCARA_HSI_H
#define THULCARA_HSI_H

#include <stdint.h>

#include "thulcara/hsi_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Dynamic N-dimensional array of doubles, column-major.
 *
 * Records made by emxCreateWrapper_real_T wrap caller storage without
 * copying; hosts treat the record as opaque and release it with
 * emxDestroyArray_real_T, which never frees the caller's storage.
 */
typedef struct emxArray_real_T {
    double* elements;       /**< first element; null while no storage is attached */
    int32_t* extents;       /**< one extent per dimension, dimensionCount entries */
    int32_t capacity;       /**< number of elements the storage can hold */
    int32_t dimensionCount; /**< number of dimensions (1 or 2 here) */
    unsigned char ownsElements; /**< nonzero when the record must free elements */
} emxArray_real_T;

/** Sets the library-wide non-finite constants. Harmless to call repeatedly;
 *  the constants are also correct before the first call. */
THULCARA_HSI_API void ThulcaraAlgorithms_initialize(void);

/** Does nothing; kept for symmetry with ThulcaraAlgorithms_initialize. */
THULCARA_HSI_API void ThulcaraAlgorithms_terminate(void);

/**
 * Wraps caller storage of rows*cols doubles (column-major) in a new record.
 * Nothing is copied; the storage must outlive the record. Returns null when
 * the record cannot be allocated, rows or cols is negative, or rows*cols
 * exceeds 2^31 - 1.
 */
THULCARA_HSI_API emxArray_real_T* emxCreateWrapper_real_T(double* data, int32_t rows, int32_t cols);

/** Releases a record (null is allowed). Frees the elements only when the
 *  record owns them, so a wrapper never frees the caller's storage. */
THULCARA_HSI_API void emxDestroyArray_real_T(emxArray_real_T* array);

/**
 * Measurement selection for the 2D calibration, called once per sample.
 *
 * currentMeasurement: 9 doubles in: magnetic x,y,z, acceleration x,y,z,
 *   angular rate x,y,z (rad/s); only the angular rate is read.
 * currentYpr: 3 doubles in: yaw, pitch, roll in DEGREES.
 * numberOfMeasurementsCollected: samples kept so far (0 before the first).
 * gravityVector: 3 doubles in/out: running mean gravity direction.
 * deltaTheta: 1 double in/out: turn accumulated since the last kept sample (rad).
 * sampleRate: samples per second.
 * Returns 1 to keep the sample, 0 to drop it.
 * gravityVector and deltaTheta must not overlap currentMeasurement (the
 * angular rate is read after gravityVector is updated), currentYpr or each
 * other.
 */
THULCARA_HSI_API uint32_t TCHSI2D_shouldKeepMeasurement(const double* currentMeasurement,
                                                        const double* currentYpr,
                                                        int32_t numberOfMeasurementsCollected,
                                                        double* gravityVector, double* deltaTheta,
                                                        int32_t sampleRate);

/**
 * 2D bulk calibration of a set turned about the vertical at nearly constant tilt.
 *
 * magneticMeasurements: N x 3 readings; yprMeasurements: at least N x 3
 * attitudes in radians. latitude, longitude in degrees. Writes hsiMatrix (9,
 * column-major) and hsiVector (3). A set that cannot be fitted (no reading
 * with a horizontal part, no ellipse, N = 0) gives NaN in all 12 outputs.
 */
THULCARA_HSI_API void TCHSI2D_bulkProcess(const emxArray_real_T* magneticMeasurements,
                                          const emxArray_real_T* yprMeasurements, double latitude,
                                          double longitude, double* hsiMatrix, double* hsiVector);

/** Writes the sequential filter's initial state (13 doubles) and covariance
 *  (169 doubles, 13 x 13 column-major); the two must not overlap. */
THULCARA_HSI_API void TCHSI3DSEQ_initialize(double* x0, double* p0);

/**
 * One step of the sequential 3D calibration filter.
 *
 * magneticMeasurement: 3 doubles in (raw units); gravityMeasurement: 3 doubles
 * in (unit vector pointing up, sensor axes); x0: 13 doubles in (state before);
 * pkm: 169 doubles in/out (covariance before / after); updatedX: 13 doubles out.
 * Every input is read before the first output is written, so
 * magneticMeasurement, gravityMeasurement and x0 may overlap updatedX or pkm
 * in any way (updatedX may be x0 itself); updatedX must not overlap pkm.
 */
THULCARA_HSI_API void TCHSI3DSEQ_runFilterStep(const double* magneticMeasurement,
                                               const double* gravityMeasurement, const double* x0,
                                               double* pkm, double* updatedX);

/** Turns a 13-element state into hsiMatrix (9, ROW-major) and hsiVector (3).
 *  Neither output may overlap x0: the state is read while the matrix is
 *  written. */
THULCARA_HSI_API void TCHSI_extractHsi(const double* x0, double* hsiMatrix, double* hsiVector);

/** Gravity direction (3 doubles out, unit vector pointing up in sensor axes)
 *  of a yaw, pitch, roll (3 doubles in, radians). gravity may overlap ypr. */
THULCARA_HSI_API void TCHSI_computeGravityFromYpr(const double* ypr, double* gravity);

/**
 * 3D bulk calibration from an initial state chosen by computeMethod:
 * 1 = scaled identity from the reference field, 2 = identity with the per-axis
 * mid-range of the readings as hard iron, any other value = all zeros.
 * With no readings the start state is returned; method 2 then takes zero as
 * the mid-range of the empty set (identity and a zero hard iron).
 * Arguments and failure outputs as TCHSI3DBULK_process_x0.
 */
THULCARA_HSI_API void TCHSI3DBULK_process(const emxArray_real_T* magneticMeasurements,
                                          const emxArray_real_T* yprMeasurements, double latitude,
                                          double longitude, int32_t computeMethod,
                                          double* hsiMatrix, double* hsiVector);

/**
 * 3D bulk calibration (Gauss-Newton) from a caller-supplied 13-element state.
 *
 * x0: 13 doubles in. magneticMeasurements: N x 3 readings (any consistent
 * unit); yprMeasurements: at least N x 3 attitudes in radians, read with its
 * own row count as the stride. Writes hsiMatrix (9, column-major) and
 * hsiVector (3); calibrated readings come out in gauss.
 * All 12 outputs are NaN when the fit cannot be computed: a NaN reading,
 * a non-finite reference location, readings with fewer than 3 columns,
 * fewer attitude rows than readings, or working storage that cannot be
 * allocated. hsiMatrix and hsiVector are written only after the last read of
 * x0 and of both sets, so they may overlap any of them.
 */
THULCARA_HSI_API void TCHSI3DBULK_process_x0(const double* x0,
                                             const emxArray_real_T* magneticMeasurements,
                                             const emxArray_real_T* yprMeasurements,
                                             double latitude, double longitude, double* hsiMatrix,
                                             double* hsiVector);

#ifdef __cplusplus
}
#endif

#endif /* THULCARA_HSI_H */
