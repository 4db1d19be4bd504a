// HardSoftIronCalibration3d: host objects in, one C entry point, results out.
#include <array>
#include <cstdint>
#include <vector>

#include "interface/argument_checks.h"
#include "interface/measurement_wrappers.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"

namespace Thulcara::Algorithms::Matlab {

namespace {

using Maths::LinearAlgebra::Matrix;
using Maths::LinearAlgebra::Vector3;
using thulcara::kMatrixSize;
using thulcara::kTripleSize;

// Both sizes come from the class's public constants, so the checks here follow the same numbers a
// caller uses to size x0 and p0.
constexpr std::size_t kStateSize = HardSoftIronCalibration3d::X0Size;
constexpr std::size_t kCovarianceSize = HardSoftIronCalibration3d::P0Size;

// The overloads share one name, so each label adds the parameter that tells them apart in an
// exception's text.
constexpr const char* kBulkFromState = "HardSoftIronCalibration3d::BulkProcess(x0)";
constexpr const char* kBulkByMethod = "HardSoftIronCalibration3d::BulkProcess(computeMethod)";
constexpr const char* kInitialize = "HardSoftIronCalibration3d::Initialize";
constexpr const char* kGravity = "HardSoftIronCalibration3d::ComputeGravityFromYpr";
constexpr const char* kFilterStep = "HardSoftIronCalibration3d::RunFilterStep";
constexpr const char* kExtract = "HardSoftIronCalibration3d::ExtractHsi";

/// Copies a native result into the host objects: element k of the 9 goes to
/// (k mod 3, k div 3) in the order k = 0 … 8, element i of the 3 to index i.
void copyResult(const std::array<double, kMatrixSize>& nativeMatrix,
                const std::array<double, kTripleSize>& nativeVector, Matrix& hsiMatrix,
                Vector3& hsiVector) {
    // This reads the native array column by column: element 5 goes to row 5 mod 3 = 2, column 5
    // div 3 = 1. Swapping the two indices would hand the caller the transposed matrix.
    for (std::size_t k = 0; k < kMatrixSize; ++k) {
        hsiMatrix(k % 3, k / 3) = nativeMatrix[k];
    }
    for (std::size_t i = 0; i < kTripleSize; ++i) {
        hsiVector[i] = nativeVector[i];
    }
}

/// The checks both BulkProcess overloads make before anything else; returns
/// the wrappers' row count.
std::int32_t checkMeasurementSets(const char* method, std::span<const Vector3> magnetic,
                                  std::span<const Maths::Kinematics::YawPitchRoll> attitudes) {
    // The count check comes first, so an empty magnetic set is reported as such, whatever the
    // number of attitudes. Surplus attitudes pass, since arranging reads only as many as there are
    // readings.
    const std::int32_t rows =
        thulcara::requireMeasurementCount(method, "magneticMeasurements", magnetic.size());
    thulcara::requireAtLeast(method, "yprMeasurements", magnetic.size(), attitudes.size());
    return rows;
}

using Arrange = void (*)(std::span<const Vector3>, std::span<const Maths::Kinematics::YawPitchRoll>,
                        std::span<double>, std::span<double>);

/// The common steps of both bulk calibrations, after the checks: initialize;
/// arrange the sets into two N×3 arrays with arrange; wrap them (magnetic
/// first); call bulkEntryPoint(magnetic wrapper, attitude wrapper, matrix
/// array, vector array); release the wrappers (magnetic first); terminate;
/// copy the result into the host objects.
template <class BulkEntryPoint>
void runBulkCalibration(std::span<const Vector3> magnetic,
                        std::span<const Maths::Kinematics::YawPitchRoll> attitudes,
                        std::int32_t rows, Arrange arrange, BulkEntryPoint bulkEntryPoint,
                        Matrix& hsiMatrix, Vector3& hsiVector) {
    // The entry point writes into these locals, not into the host objects, so an exception before
    // the final copy leaves the caller's matrix and vector as they were.
    std::array<double, kMatrixSize> nativeMatrix{};
    std::array<double, kTripleSize> nativeVector{};
    {
        // Declared first in this scope, the bracket is destroyed last: the wrappers and both
        // vectors go before it, also when an allocation or the arranging throws.
        const thulcara::LibraryBracket bracket;
        std::vector<double> arrangedMagnetic(kTripleSize * magnetic.size());
        std::vector<double> arrangedAttitudes(arrangedMagnetic.size());
        // The arranging function repeats its own size checks; they hold here because each vector
        // was made with exactly 3·N elements.
        arrange(magnetic, attitudes, arrangedMagnetic, arrangedAttitudes);
        thulcara::MeasurementWrappers wrappers(arrangedMagnetic, arrangedAttitudes, rows);
        bulkEntryPoint(wrappers.magnetic(), wrappers.attitudes(), nativeMatrix.data(),
                       nativeVector.data());
        // The release must stay inside the braces, because the bracket closes at the end of this
        // scope and the wrappers are to be released before that.
        wrappers.release();
    }
    // Runs after the bracket has closed and needs only the two local arrays.
    copyResult(nativeMatrix, nativeVector, hsiMatrix, hsiVector);
}

}  // namespace

void HardSoftIronCalibration3d::ArrangeMeasurements(
    std::span<const Vector3> magneticMeasurements,
    std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements,
    std::span<double> arrangedMagMeas, std::span<double> arrangedYprMeas) {
    thulcara::arrangeMeasurements("HardSoftIronCalibration3d::ArrangeMeasurements",
                                  magneticMeasurements, yprMeasurements, arrangedMagMeas,
                                  arrangedYprMeas);
}

// Bulk calibration from a starting state the caller supplies. x0 is checked before the measurement
// sets, so when both are wrong the exception speaks of x0. The lambda binds the state and the
// location, which the shared steps need not know about.
void HardSoftIronCalibration3d::BulkProcess(
    std::span<const double> x0, std::span<const Vector3> magneticMeasurements,
    std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements, Matrix& hsiMatrix,
    Vector3& hsiVector, double latitude, double longitude) {
    thulcara::requireAtLeast(kBulkFromState, "x0", kStateSize, x0.size());
    const std::int32_t rows =
        checkMeasurementSets(kBulkFromState, magneticMeasurements, yprMeasurements);
    // &ArrangeMeasurements converts to the plain function pointer Arrange only while that member
    // is static. Using the public method keeps the layout a caller can get from it identical to
    // the one the core receives.
    runBulkCalibration(
        magneticMeasurements, yprMeasurements, rows, &ArrangeMeasurements,
        [&](const emxArray_real_T* magnetic, const emxArray_real_T* attitudes, double* matrix,
            double* vector) {
            // Capturing by reference is sound because the lambda is called before
            // runBulkCalibration returns, while x0 and the coordinates are still alive.
            TCHSI3DBULK_process_x0(x0.data(), magnetic, attitudes, latitude, longitude, matrix,
                                   vector);
        },
        hsiMatrix, hsiVector);
}

// Same path as the overload above, but without a starting state: computeMethod takes its place and
// is passed on unchanged, so its meaning is settled by the entry point alone. The location comes
// before the outputs here and after them in the other overload.
void HardSoftIronCalibration3d::BulkProcess(
    std::span<const Vector3> magneticMeasurements,
    std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements, double latitude,
    double longitude, Matrix& hsiMatrix, Vector3& hsiVector, int computeMethod) {
    const std::int32_t rows =
        checkMeasurementSets(kBulkByMethod, magneticMeasurements, yprMeasurements);
    runBulkCalibration(
        magneticMeasurements, yprMeasurements, rows, &ArrangeMeasurements,
        [&](const emxArray_real_T* magnetic, const emxArray_real_T* attitudes, double* matrix,
            double* vector) {
            TCHSI3DBULK_process(magnetic, attitudes, latitude, longitude,
                                std::int32_t{computeMethod}, matrix, vector);
        },
        hsiMatrix, hsiVector);
}

// Fills the state and the covariance that a run of RunFilterStep starts from. Both spans are
// checked before the bracket opens, so a short one throws with neither array written.
void HardSoftIronCalibration3d::Initialize(std::span<double> x0, std::span<double> p0) {
    thulcara::requireAtLeast(kInitialize, "x0", kStateSize, x0.size());
    thulcara::requireAtLeast(kInitialize, "p0", kCovarianceSize, p0.size());
    const thulcara::LibraryBracket bracket;
    TCHSI3DSEQ_initialize(x0.data(), p0.data());
}

// The result goes directly into the caller's span, of which three elements must exist; the bracket
// lasts until the method returns.
void HardSoftIronCalibration3d::ComputeGravityFromYpr(std::span<const double> ypr,
                                                      std::span<double> gravity) {
    thulcara::requireAtLeast(kGravity, "ypr", kTripleSize, ypr.size());
    thulcara::requireAtLeast(kGravity, "gravity", kTripleSize, gravity.size());
    const thulcara::LibraryBracket bracket;
    TCHSI_computeGravityFromYpr(ypr.data(), gravity.data());
}

// Advances the filter by one reading. x0 is read-only and the new state goes to updatedX, so a
// caller working through a log passes updatedX as the next call's x0. pkm is a single writable
// span for the covariance, so the same storage has to be carried from step to step. The object
// keeps none of this itself.
void HardSoftIronCalibration3d::RunFilterStep(std::span<const double> magneticMeasurement,
                                              std::span<const double> gravityMeasurement,
                                              std::span<const double> x0, std::span<double> pkm,
                                              std::span<double> updatedX) {
    thulcara::requireAtLeast(kFilterStep, "magneticMeasurement", kTripleSize,
                             magneticMeasurement.size());
    thulcara::requireAtLeast(kFilterStep, "gravityMeasurement", kTripleSize,
                             gravityMeasurement.size());
    thulcara::requireAtLeast(kFilterStep, "x0", kStateSize, x0.size());
    thulcara::requireAtLeast(kFilterStep, "pkm", kCovarianceSize, pkm.size());
    thulcara::requireAtLeast(kFilterStep, "updatedX", kStateSize, updatedX.size());
    const thulcara::LibraryBracket bracket;
    TCHSI3DSEQ_runFilterStep(magneticMeasurement.data(), gravityMeasurement.data(), x0.data(),
                             pkm.data(), updatedX.data());
}

// Turns a filter state into the matrix and vector of a calibration, usually after the last
// RunFilterStep. It uses local arrays and copyResult as the bulk path does, so both give the host
// the same element order.
void HardSoftIronCalibration3d::ExtractHsi(std::span<const double> x0, Matrix& hsiMatrix,
                                           Vector3& hsiVector) {
    thulcara::requireAtLeast(kExtract, "x0", kStateSize, x0.size());
    std::array<double, kMatrixSize> nativeMatrix{};
    std::array<double, kTripleSize> nativeVector{};
    {
        // The scope closes the bracket before the copy, which touches only local arrays and host
        // objects.
        const thulcara::LibraryBracket bracket;
        TCHSI_extractHsi(x0.data(), nativeMatrix.data(), nativeVector.data());
    }
    copyResult(nativeMatrix, nativeVector, hsiMatrix, hsiVector);
}

}  // namespace Thulcara::Algorithms::Matlab
