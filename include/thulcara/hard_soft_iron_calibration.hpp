/// @file
/// C++ object layer of Thulcara HSI: hard- and soft-iron calibration of
/// three-axis magnetometers for hosts that work with vector, attitude and
/// matrix objects.
///
/// A raw magnetic reading m is calibrated as
///
///     calibrated = hsiMatrix · (m − hsiVector)
///
/// where hsiVector is the hard-iron offset h (units of the readings) and
/// hsiMatrix the soft-iron matrix S.
///
/// Every method is static and brackets exactly one entry point of the C
/// interface (thulcara/hsi.h) with ThulcaraAlgorithms_initialize and
/// ThulcaraAlgorithms_terminate. Measurement objects are copied into N×3
/// column-major arrays (component k of measurement i at index i + N·k) and
/// wrapped with emxCreateWrapper_real_T; the wrappers are released with
/// emxDestroyArray_real_T on every path. Arrays of doubles are handed to the
/// core in place: the core reads and writes the caller's storage directly.
/// No unit is converted.
///
/// Matrix orientation. Results are copied into a Matrix by the same rule for
/// every method: native element k goes to (row k mod 3, column k div 3). The
/// bulk calibrations produce S column by column, so BulkProcess fills
/// hsiMatrix(r, c) = S(r, c). The filter's extraction produces S row by row,
/// so ExtractHsi fills hsiMatrix(r, c) = S(c, r): the TRANSPOSE of S.
/// HardSoftIronCalibration2d::ComputeHsi hands its double array to the core,
/// which writes S column by column (element r + 3c is S(r, c)).
///
/// Argument checks. Every span is checked against the element count the core
/// reads or writes before anything is called or written; on a failed check the
/// method throws and leaves every output as it was:
///  - std::out_of_range when a measurement span is empty, a span of doubles
///    holds fewer elements than the method needs, or the attitudes do not
///    cover the magnetic readings (at least as many in 3D, exactly as many in
///    2D). The message names the parameter, the count needed and the count
///    given.
///  - std::length_error when the N×3 arrangement of a measurement set does not
///    fit the 32-bit element count of the C interface (3·N > 2^31 − 1).
///  - std::bad_alloc when the arranged copies or their wrappers cannot be
///    allocated.
/// Beyond these checks the core reports nothing: a calibration that cannot be
/// computed comes out as NaN, and non-finite input propagates into the
/// results.
///
/// Threads: the classes hold no state and the core keeps none between calls;
/// concurrent calls on separate data are independent.
#pragma once

#include <cstddef>
#include <span>

#include "thulcara/hsi_export.h"
#include "thulcara/maths/matrix.hpp"
#include "thulcara/maths/vector3.hpp"
#include "thulcara/maths/yaw_pitch_roll.hpp"

namespace Thulcara::Algorithms::Matlab {

/// Calibration for a sensor turned about the vertical at a nearly constant
/// tilt: a sample-by-sample selection of the readings worth keeping, and a
/// bulk calibration of the kept set.
class THULCARA_HSI_API HardSoftIronCalibration2d {
public:
    HardSoftIronCalibration2d() = default;

    /// Bulk 2D calibration of a whole measurement set (TCHSI2D_bulkProcess).
    ///
    /// @param magneticMeasurements N ≥ 1 raw readings x, y, z (any consistent unit).
    /// @param yprMeasurements      exactly N attitudes: yaw, pitch, roll in RADIANS.
    /// @param latitude             observer latitude in degrees.
    /// @param longitude            observer longitude in degrees.
    /// @param hsiMatrix            out, at least 9 doubles: S column by column
    ///                             (element r + 3c is S(r, c)); only the first 9
    ///                             are written.
    /// @param hsiVector            out, at least 3 doubles: h (x, y, z); only the
    ///                             first 3 are written.
    /// A set that cannot be fitted gives NaN in all 12 outputs.
    /// @throws std::out_of_range  N = 0, yprMeasurements.size() ≠ N, hsiMatrix
    ///                            shorter than 9 or hsiVector shorter than 3.
    /// @throws std::length_error  3·N exceeds 2^31 − 1.
    /// @throws std::bad_alloc     the arranged copies or their wrappers cannot be made.
    static void ComputeHsi(std::span<const Maths::LinearAlgebra::Vector3> magneticMeasurements,
                           std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements,
                           double latitude, double longitude, std::span<double> hsiMatrix,
                           std::span<double> hsiVector);

    /// Decides whether the current sample is worth keeping for ComputeHsi
    /// (TCHSI2D_shouldKeepMeasurement at 50 samples per second).
    ///
    /// @param currentMagneticMeasurement     in, at least 3 doubles: magnetic x, y, z.
    /// @param currentAccelerationMeasurement in, at least 3 doubles: acceleration x, y, z.
    /// @param currentGyroMeasurement         in, at least 3 doubles: angular rate x, y, z (rad/s).
    /// @param currentYpr                     in, at least 3 doubles: yaw, pitch, roll in DEGREES.
    /// @param numberOfMeasurementsCollected  samples kept so far (0 before the first).
    /// @param gravityVector                  in/out, at least 3 doubles: running mean
    ///                                       gravity direction, updated in place.
    /// @param deltaTheta                     in/out, at least 1 double: turn accumulated
    ///                                       since the last kept sample (rad). Element 0
    ///                                       is written back whatever the result.
    /// @return true to keep the sample.
    /// The inputs are copied before the call, so gravityVector and deltaTheta
    /// may overlap them; they must not overlap each other.
    /// @throws std::out_of_range any span shorter than stated above.
    static bool ShouldKeepMeasurement(std::span<const double> currentMagneticMeasurement,
                                      std::span<const double> currentAccelerationMeasurement,
                                      std::span<const double> currentGyroMeasurement,
                                      std::span<const double> currentYpr,
                                      int numberOfMeasurementsCollected,
                                      std::span<double> gravityVector,
                                      std::span<double> deltaTheta);
};

/// Full 3D calibration: a Gauss–Newton fit to a whole measurement set, and a
/// sequential filter whose state and covariance the host keeps between samples.
class THULCARA_HSI_API HardSoftIronCalibration3d {
public:
    /// Elements of a filter state: S(0,0), S(1,1), S(2,2), S(0,1), S(0,2),
    /// S(1,0), S(1,2), S(2,0), S(2,1), h (3), and the expected component of the
    /// calibrated field along the gravity direction.
    static constexpr int X0Size = 13;
    /// Elements of a filter covariance: 13×13, column-major.
    static constexpr int P0Size = 169;

    HardSoftIronCalibration3d() = default;

    /// Bulk 3D calibration from a given initial state (TCHSI3DBULK_process_x0).
    ///
    /// @param x0                   in, at least X0Size doubles: initial state.
    /// @param magneticMeasurements N ≥ 1 raw readings x, y, z (any consistent unit).
    /// @param yprMeasurements      at least N attitudes (yaw, pitch, roll in
    ///                             RADIANS); only the first N are read.
    /// @param hsiMatrix            out: hsiMatrix(r, c) = S(r, c).
    /// @param hsiVector            out: h.
    /// @param latitude             observer latitude in degrees.
    /// @param longitude            observer longitude in degrees.
    /// Calibrated readings come out in gauss.
    /// @throws std::out_of_range  x0 shorter than X0Size, N = 0, or fewer than N attitudes.
    /// @throws std::length_error  3·N exceeds 2^31 − 1.
    /// @throws std::bad_alloc     the arranged copies or their wrappers cannot be made.
    static void BulkProcess(std::span<const double> x0,
                            std::span<const Maths::LinearAlgebra::Vector3> magneticMeasurements,
                            std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements,
                            Maths::LinearAlgebra::Matrix& hsiMatrix,
                            Maths::LinearAlgebra::Vector3& hsiVector, double latitude,
                            double longitude);

    /// Bulk 3D calibration from an initial state chosen by computeMethod
    /// (TCHSI3DBULK_process): 1 = scaled identity from the reference field,
    /// 2 = identity with the per-axis mid-range of the readings as hard iron,
    /// any other value = all zeros. Other parameters and exceptions as the
    /// overload above.
    static void BulkProcess(std::span<const Maths::LinearAlgebra::Vector3> magneticMeasurements,
                            std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements,
                            double latitude, double longitude,
                            Maths::LinearAlgebra::Matrix& hsiMatrix,
                            Maths::LinearAlgebra::Vector3& hsiVector, int computeMethod);

    /// Writes the filter's initial state and covariance (TCHSI3DSEQ_initialize).
    ///
    /// @param x0 out, at least X0Size doubles; only the first X0Size are written.
    /// @param p0 out, at least P0Size doubles (13×13 column-major); only the
    ///           first P0Size are written.
    /// @throws std::out_of_range x0 or p0 too short.
    static void Initialize(std::span<double> x0, std::span<double> p0);

    /// Gravity direction of an attitude (TCHSI_computeGravityFromYpr): the unit
    /// vector pointing up, in sensor axes, C·(0, 0, −1).
    ///
    /// @param ypr     in, at least 3 doubles: yaw, pitch, roll in RADIANS.
    /// @param gravity out, at least 3 doubles; only the first 3 are written.
    /// @throws std::out_of_range ypr or gravity shorter than 3.
    static void ComputeGravityFromYpr(std::span<const double> ypr, std::span<double> gravity);

    /// One step of the sequential filter (TCHSI3DSEQ_runFilterStep).
    ///
    /// @param magneticMeasurement in, at least 3 doubles: raw reading x, y, z.
    /// @param gravityMeasurement  in, at least 3 doubles: gravity direction
    ///                            (pointing up, sensor axes), used as given.
    /// @param x0                  in, at least X0Size doubles: state before the step.
    /// @param pkm                 in/out, at least P0Size doubles: covariance
    ///                            before the step, overwritten with the one after.
    /// @param updatedX            out, at least X0Size doubles: state after the step.
    /// The three inputs may overlap updatedX or pkm in any way (updatedX may
    /// be x0 itself: every input is read before the first write); updatedX
    /// must not overlap pkm.
    /// @throws std::out_of_range any span shorter than stated above.
    static void RunFilterStep(std::span<const double> magneticMeasurement,
                              std::span<const double> gravityMeasurement,
                              std::span<const double> x0, std::span<double> pkm,
                              std::span<double> updatedX);

    /// Turns a filter state into the calibration (TCHSI_extractHsi).
    ///
    /// @param x0        in, at least X0Size doubles.
    /// @param hsiMatrix out: hsiMatrix(r, c) = S(c, r), the TRANSPOSE of the
    ///                  orientation BulkProcess writes.
    /// @param hsiVector out: h, elements 9, 10, 11 of the state.
    /// The state is read whole before hsiMatrix and hsiVector are written.
    /// @throws std::out_of_range x0 shorter than X0Size.
    static void ExtractHsi(std::span<const double> x0, Maths::LinearAlgebra::Matrix& hsiMatrix,
                           Maths::LinearAlgebra::Vector3& hsiVector);

private:
    // The library's unit tests reach ArrangeMeasurements through this.
    friend struct HardSoftIronCalibrationTestAccess;

    /// Arranges N = magneticMeasurements.size() readings and the first N
    /// attitudes as two N×3 column-major arrays: arrangedMagMeas[i], [N + i],
    /// [2N + i] = components 0, 1, 2 of reading i, and likewise for
    /// arrangedYprMeas. Throws std::out_of_range when fewer than N attitudes
    /// or fewer than 3N elements in either output are given.
    static void ArrangeMeasurements(
        std::span<const Maths::LinearAlgebra::Vector3> magneticMeasurements,
        std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements,
        std::span<double> arrangedMagMeas, std::span<double> arrangedYprMeas);
};

}  // namespace Thulcara::Algorithms::Matlab
