// HardSoftIronCalibration2d: host objects in, one C entry point, results out.
#include <array>
#include <cstdint>
#include <vector>

#include "interface/argument_checks.h"
#include "interface/measurement_wrappers.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"

namespace Thulcara::Algorithms::Matlab {

namespace {

/// Samples per second that the selection assumes for the host's data stream.
constexpr std::int32_t kSampleRate = 50;

constexpr const char* kComputeHsi = "HardSoftIronCalibration2d::ComputeHsi";
constexpr const char* kShouldKeep = "HardSoftIronCalibration2d::ShouldKeepMeasurement";

}  // namespace

// Checks every span, copies the sets into column-major arrays and lets the entry point write
// straight into the caller's spans. The nine matrix elements therefore stay in the order the entry
// point gives them, unlike in the 3D class, which maps them to rows and columns. If a check or an
// allocation throws, both outputs are still untouched.
void HardSoftIronCalibration2d::ComputeHsi(
    std::span<const Maths::LinearAlgebra::Vector3> magneticMeasurements,
    std::span<const Maths::Kinematics::YawPitchRoll> yprMeasurements, double latitude,
    double longitude, std::span<double> hsiMatrix, std::span<double> hsiVector) {
    const std::int32_t rows =
        thulcara::requireMeasurementCount(kComputeHsi, "magneticMeasurements",
                                          magneticMeasurements.size());
    // The counts must match exactly; the 3D class accepts surplus attitudes instead.
    thulcara::requireExactly(kComputeHsi, "yprMeasurements", magneticMeasurements.size(),
                             yprMeasurements.size(), "one per magnetic measurement");
    thulcara::requireAtLeast(kComputeHsi, "hsiMatrix", thulcara::kMatrixSize, hsiMatrix.size());
    thulcara::requireAtLeast(kComputeHsi, "hsiVector", thulcara::kTripleSize, hsiVector.size());

    // The row check above bounds the size, so 3·N cannot wrap. Both vectors are declared before
    // the wrappers built on them and so outlive them.
    std::vector<double> arrangedMagnetic(thulcara::kTripleSize * magneticMeasurements.size());
    std::vector<double> arrangedAttitudes(arrangedMagnetic.size());
    thulcara::arrangeMeasurements(kComputeHsi, magneticMeasurements, yprMeasurements,
                                  arrangedMagnetic, arrangedAttitudes);
    thulcara::MeasurementWrappers wrappers(arrangedMagnetic, arrangedAttitudes, rows);
    {
        // The inner braces end the bracket right after the call, so the wrappers are released once
        // it has closed.
        const thulcara::LibraryBracket bracket;
        TCHSI2D_bulkProcess(wrappers.magnetic(), wrappers.attitudes(), latitude, longitude,
                            hsiMatrix.data(), hsiVector.data());
    }
    wrappers.release();
}

// Packs the three sensor triples into one array of nine and passes on the entry point's decision.
// gravityVector is handed over as the caller's own storage, while deltaTheta goes through a local,
// so that only its first element is read and written back.
bool HardSoftIronCalibration2d::ShouldKeepMeasurement(
    std::span<const double> currentMagneticMeasurement,
    std::span<const double> currentAccelerationMeasurement,
    std::span<const double> currentGyroMeasurement, std::span<const double> currentYpr,
    int numberOfMeasurementsCollected, std::span<double> gravityVector,
    std::span<double> deltaTheta) {
    using thulcara::kTripleSize;
    thulcara::requireAtLeast(kShouldKeep, "currentMagneticMeasurement", kTripleSize,
                             currentMagneticMeasurement.size());
    thulcara::requireAtLeast(kShouldKeep, "currentAccelerationMeasurement", kTripleSize,
                             currentAccelerationMeasurement.size());
    thulcara::requireAtLeast(kShouldKeep, "currentGyroMeasurement", kTripleSize,
                             currentGyroMeasurement.size());
    thulcara::requireAtLeast(kShouldKeep, "currentYpr", kTripleSize, currentYpr.size());
    thulcara::requireAtLeast(kShouldKeep, "gravityVector", kTripleSize, gravityVector.size());
    thulcara::requireAtLeast(kShouldKeep, "deltaTheta", 1, deltaTheta.size());

    // Magnetic x, y, z, then acceleration x, y, z, then angular rate x, y, z.
    std::array<double, 3 * kTripleSize> currentMeasurement{};
    // For k = 1 the y components go to indices 1, 4 and 7; the entry point receives only a
    // pointer, so this order is the whole contract.
    for (std::size_t k = 0; k < kTripleSize; ++k) {
        currentMeasurement[k] = currentMagneticMeasurement[k];
        currentMeasurement[kTripleSize + k] = currentAccelerationMeasurement[k];
        currentMeasurement[2 * kTripleSize + k] = currentGyroMeasurement[k];
    }
    // The caller's value goes in and the updated one comes out, so what deltaTheta[0] holds
    // between calls reaches the next decision.
    double turn = deltaTheta[0];
    std::uint32_t keep = 0;
    {
        const thulcara::LibraryBracket bracket;
        // The braces around the count reject a narrowing conversion at compile time, should int be
        // wider than 32 bits.
        keep = TCHSI2D_shouldKeepMeasurement(currentMeasurement.data(), currentYpr.data(),
                                             std::int32_t{numberOfMeasurementsCollected},
                                             gravityVector.data(), &turn, kSampleRate);
    }
    deltaTheta[0] = turn;
    // Any non-zero answer counts as keep.
    return keep != 0;
}

}  // namespace Thulcara::Algorithms::Matlab
