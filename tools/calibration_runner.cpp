/*
 * Runs the calibration algorithms on lists of readings and returns results in the caller's units.
 * The bulk fits and the sequential filter multiply the readings by k, hand them to the algorithm
 * classes, and undo the scale through mappedBack, so that S·(m − h), as applyCalibration computes
 * it, holds for unscaled readings. Soft iron is stored row by row in Calibration, and matrices
 * that arrive in another layout are rearranged first. Readings, attitudes, gravity and gyro lists
 * are matched by index. The filter and the sample selection carry state from one sample to the
 * next, so their input order matters.
 */
#include "tools/calibration_runner.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "models/reference_field.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara::tool {

namespace {

using Thulcara::Algorithms::Matlab::HardSoftIronCalibration2d;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;
using Thulcara::Maths::Kinematics::YawPitchRoll;
using Thulcara::Maths::LinearAlgebra::Matrix;
using Thulcara::Maths::LinearAlgebra::Vector3;

// Attitudes are held in radians here, while the sample selection and the reported inclination use
// degrees.
constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;
// The object layer's selection runs at this rate; other rates go to the C entry point.
constexpr int kObjectLayerSampleRate = 50;

// Scales the readings for the algorithms. k must not be zero, since mappedBack divides by it.
std::vector<Vector3> scaledVectors(const std::vector<Vec3>& readings, double k) {
    std::vector<Vector3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        out.emplace_back(m[0] * k, m[1] * k, m[2] * k);
    }
    return out;
}

std::vector<YawPitchRoll> attitudeObjects(const std::vector<Vec3>& attitudes) {
    std::vector<YawPitchRoll> out;
    out.reserve(attitudes.size());
    for (const Vec3& a : attitudes) {
        out.emplace_back(a[0], a[1], a[2]);
    }
    return out;
}

/// Result of the scaled problem mapped back: S = S'·k, h = h'/k.
Calibration mappedBack(const Matrix& scaledSoftIron, const Vector3& scaledHardIron, double k) {
    // Follows from S'·(k·m − h') = (S'·k)·(m − h'/k). On one axis with k = 0.5, S' = 4 and h' =
    // 10, this gives S = 2 and h = 20; a reading of 30 yields 4·(15 − 10) = 20 in the scaled
    // problem and 2·(30 − 20) = 20 here.
    Calibration c;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 3; ++col) {
            c.softIron[3 * r + col] = scaledSoftIron(r, col) * k;
        }
        c.hardIron[r] = scaledHardIron[r] / k;
    }
    return c;
}

}  // namespace

// A single NaN or infinity among the nine matrix entries and three offsets makes the result false.
bool isFinite(const Calibration& c) {
    return std::all_of(c.softIron.begin(), c.softIron.end(), [](double v) { return std::isfinite(v); }) &&
           std::all_of(c.hardIron.begin(), c.hardIron.end(), [](double v) { return std::isfinite(v); });
}

// Returns one corrected vector per reading, in the same order; an empty list gives an empty list.
std::vector<Vec3> applyCalibration(const Calibration& c, const std::vector<Vec3>& readings) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        // The offset comes off before the matrix is applied. Swapping the two steps would need a
        // different offset, S·h instead of h.
        const Vec3 d{m[0] - c.hardIron[0], m[1] - c.hardIron[1], m[2] - c.hardIron[2]};
        Vec3 v{};
        for (std::size_t r = 0; r < 3; ++r) {
            v[r] = c.softIron[3 * r] * d[0] + c.softIron[3 * r + 1] * d[1] +
                   c.softIron[3 * r + 2] * d[2];
        }
        out.push_back(v);
    }
    return out;
}

// Multiplies each axis by k without mixing axes. The hard iron is not assigned here and keeps its
// initial value.
Calibration scaledIdentity(double k) {
    Calibration c;
    c.softIron = {k, 0.0, 0.0, 0.0, k, 0.0, 0.0, 0.0, k};
    return c;
}

// atan2 gives the inclination the sign of the vertical component and copes with a zero horizontal
// one. Components 3 and 4 would give intensity 5 and inclination about 53.13 degrees.
ReferenceField referenceFieldAt(double latitude, double longitude) {
    ReferenceField field;
    computeReferenceField(latitude, longitude, &field.horizontal, &field.vertical);
    field.intensity = std::hypot(field.horizontal, field.vertical);
    field.inclinationDegrees = std::atan2(field.vertical, field.horizontal) * kRadiansToDegrees;
    return field;
}

// Returns NaN for an empty list, so a caller must check before using the value as a scale.
double medianMagnitude(const std::vector<Vec3>& readings) {
    if (readings.empty()) {
        return std::nan("");
    }
    std::vector<double> magnitudes;
    magnitudes.reserve(readings.size());
    for (const Vec3& m : readings) {
        magnitudes.push_back(std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]));
    }
    const std::size_t half = magnitudes.size() / 2;
    // A partial sort is enough: afterwards the element at half is the one a full sort would put
    // there, and nothing before it is larger.
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(half),
                     magnitudes.end());
    const double upper = magnitudes[half];
    if (magnitudes.size() % 2 == 1) {
        return upper;
    }
    // With an even count the other middle value is the largest of the lower half. Magnitudes 4, 1,
    // 3, 2 give half = 2, upper = 3, lower = 2 and a median of 2.5.
    const double lower = *std::max_element(magnitudes.begin(),
                                           magnitudes.begin() + static_cast<std::ptrdiff_t>(half));
    return 0.5 * (lower + upper);
}

Vec3 gravityFromYpr(const Vec3& ypr) {
    Vec3 gravity{};
    HardSoftIronCalibration3d::ComputeGravityFromYpr(ypr, gravity);
    return gravity;
}

// Keeps the order and length of attitudes, which lets the result serve as the gravity list that
// runSequentialFilter indexes alongside the readings.
std::vector<Vec3> gravityDirections(const std::vector<Vec3>& attitudes) {
    std::vector<Vec3> out;
    out.reserve(attitudes.size());
    for (const Vec3& a : attitudes) {
        out.push_back(gravityFromYpr(a));
    }
    return out;
}

Calibration calibrateBulk3d(const std::vector<Vec3>& readings, const std::vector<Vec3>& attitudes,
                            double latitude, double longitude, int method, double k) {
    const std::vector<Vector3> scaled = scaledVectors(readings, k);
    const std::vector<YawPitchRoll> ypr = attitudeObjects(attitudes);
    Matrix softIron;
    Vector3 hardIron;
    HardSoftIronCalibration3d::BulkProcess(scaled, ypr, latitude, longitude, softIron, hardIron,
                                           method);
    return mappedBack(softIron, hardIron, k);
}

Calibration calibrateBulk3dFrom(const std::array<double, 13>& x0,
                                const std::vector<Vec3>& readings,
                                const std::vector<Vec3>& attitudes, double latitude,
                                double longitude, double k) {
    std::array<double, 13> scaledStart = x0;
    // The start is given in the caller's units, so it needs the inverse of mappedBack: matrix
    // entries are divided by k and offsets multiplied by it. With k = 0.5 an entry of 2 becomes 4
    // and an offset of 20 becomes 10. The last element, x0[12], is passed on unchanged.
    for (std::size_t i = 0; i < 9; ++i) {
        scaledStart[i] = x0[i] / k;
    }
    for (std::size_t i = 9; i < 12; ++i) {
        scaledStart[i] = x0[i] * k;
    }
    const std::vector<Vector3> scaled = scaledVectors(readings, k);
    const std::vector<YawPitchRoll> ypr = attitudeObjects(attitudes);
    Matrix softIron;
    Vector3 hardIron;
    // This overload takes the two outputs before latitude and longitude, the reverse of the one
    // used in calibrateBulk3d.
    HardSoftIronCalibration3d::BulkProcess(scaledStart, scaled, ypr, softIron, hardIron, latitude,
                                           longitude);
    return mappedBack(softIron, hardIron, k);
}

Calibration calibrateBulk2d(const std::vector<Vec3>& readings, const std::vector<Vec3>& attitudes,
                            double latitude, double longitude, double k) {
    const std::vector<Vector3> scaled = scaledVectors(readings, k);
    const std::vector<YawPitchRoll> ypr = attitudeObjects(attitudes);
    std::array<double, 9> columnMajor{};
    std::array<double, 3> vector{};
    HardSoftIronCalibration2d::ComputeHsi(scaled, ypr, latitude, longitude, columnMajor, vector);
    Matrix softIron;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 3; ++col) {
            // ComputeHsi returns the matrix column by column, so entry (0, 1) sits at index 3.
            // Unpacking it into a Matrix lets mappedBack store it row by row.
            softIron(r, col) = columnMajor[r + 3 * col];
        }
    }
    return mappedBack(softIron, Vector3(vector[0], vector[1], vector[2]), k);
}

FilterRun runSequentialFilter(const std::vector<Vec3>& readings, const std::vector<Vec3>& gravity,
                              double k, bool keepTrajectory) {
    FilterRun run;
    std::array<double, HardSoftIronCalibration3d::X0Size> state{};
    std::vector<double> covariance(HardSoftIronCalibration3d::P0Size);
    // Sets the starting state and covariance, and has to come before the first step because each
    // step continues from what the previous one left in them.
    HardSoftIronCalibration3d::Initialize(state, covariance);
    if (keepTrajectory) {
        run.trajectory.reserve(readings.size());
    }
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Vec3 scaled{readings[i][0] * k, readings[i][1] * k, readings[i][2] * k};
        // state is passed as both input and output, so the update happens in place. gravity needs
        // at least as many entries as readings.
        HardSoftIronCalibration3d::RunFilterStep(scaled, gravity[i], state, covariance, state);
        if (keepTrajectory) {
            // Works on a copy, because the filter must go on in scaled units while the trajectory
            // is recorded in the caller's. One factor covers all nine matrix entries, so their
            // layout does not matter here.
            std::array<double, 13> mapped = state;
            for (std::size_t j = 0; j < 9; ++j) {
                mapped[j] = state[j] * k;
            }
            for (std::size_t j = 9; j < 12; ++j) {
                mapped[j] = state[j] / k;
            }
            run.trajectory.push_back(mapped);
        }
    }
    // Stored as the filter holds it, in scaled units, unlike the trajectory and the result.
    run.finalState = state;
    // ExtractHsi fills the matrix with the transpose of S.
    Matrix transposed;
    Vector3 hardIron;
    HardSoftIronCalibration3d::ExtractHsi(state, transposed, hardIron);
    Matrix softIron;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 3; ++col) {
            // Swaps the indices back, so softIron(0, 1) comes from transposed(1, 0), before
            // mappedBack reads the matrix by row and column.
            softIron(r, col) = transposed(col, r);
        }
    }
    run.result = mappedBack(softIron, hardIron, k);
    return run;
}

// Returns the indices of the kept samples in ascending order. gravity and deltaTheta are declared
// outside the loop so that what one call leaves in them reaches the next.
std::vector<std::size_t> selectMeasurements(const std::vector<Vec3>& readings,
                                            const std::vector<Vec3>& attitudes,
                                            const std::vector<Vec3>& gyro, int sampleRate) {
    std::vector<std::size_t> kept;
    std::array<double, 3> gravity{};
    std::array<double, 1> deltaTheta{0.0};
    const std::array<double, 3> acceleration{};  // not read by the selection
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const std::array<double, 3> yprDegrees{attitudes[i][0] * kRadiansToDegrees,
                                               attitudes[i][1] * kRadiansToDegrees,
                                               attitudes[i][2] * kRadiansToDegrees};
        // The number kept so far is an input to the next decision, so dropping or reordering
        // samples can change later choices. It is capped at the largest 32-bit int before the
        // narrowing cast.
        const int collected = static_cast<int>(std::min<std::size_t>(kept.size(), 2147483647));
        bool keep = false;
        if (sampleRate == kObjectLayerSampleRate) {
            keep = HardSoftIronCalibration2d::ShouldKeepMeasurement(
                readings[i], acceleration, gyro[i], yprDegrees, collected, gravity, deltaTheta);
        } else {
            // The C entry point takes one array of nine values: the magnetic reading, then the
            // acceleration, then the gyro rates, three each.
            std::array<double, 9> packed{readings[i][0], readings[i][1], readings[i][2],
                                         acceleration[0], acceleration[1], acceleration[2],
                                         gyro[i][0], gyro[i][1], gyro[i][2]};
            keep = TCHSI2D_shouldKeepMeasurement(packed.data(), yprDegrees.data(), collected,
                                                 gravity.data(), deltaTheta.data(),
                                                 sampleRate) != 0;
        }
        if (keep) {
            kept.push_back(i);
        }
    }
    return kept;
}

}  // namespace thulcara::tool
