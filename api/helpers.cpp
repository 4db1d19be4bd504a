// The small public helpers of thulcara/calibration.hpp: reference field,
// gravity, applying a calibration, the median magnitude, units, the 2D
// selection and the polar split.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "linalg/polar_decomposition.h"
#include "models/attitude.h"
#include "models/reference_field.h"
#include "thulcara/calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kRadiansToDegrees = 180.0 / kPi;
constexpr double kDegreesToRadians = kPi / 180.0;

}  // namespace

ReferenceField referenceField(double latitudeDegrees, double longitudeDegrees) {
    ReferenceField field;
    computeReferenceField(latitudeDegrees, longitudeDegrees, &field.horizontal, &field.vertical);
    field.intensity = std::hypot(field.horizontal, field.vertical);
    field.inclinationDegrees = std::atan2(field.vertical, field.horizontal) * kRadiansToDegrees;
    return field;
}

ReferenceField referenceFieldFrom(double intensityGauss, double inclinationDegrees) {
    ReferenceField field;
    field.horizontal = intensityGauss * std::cos(inclinationDegrees * kDegreesToRadians);
    field.vertical = intensityGauss * std::sin(inclinationDegrees * kDegreesToRadians);
    field.intensity = intensityGauss;
    field.inclinationDegrees = inclinationDegrees;
    return field;
}

Vec3 gravityFromYawPitchRoll(const Vec3& yawPitchRoll) {
    Vec3 gravity{};
    computeGravityFromYpr(yawPitchRoll.data(), gravity.data());
    return gravity;
}

std::vector<Vec3> gravityDirections(std::span<const Vec3> yawPitchRoll) {
    // gravityFromYawPitchRoll's bits without yaw's sine and cosine.
    static_assert(sizeof(Vec3) == 3 * sizeof(double), "Vec3 rows are three packed doubles");
    std::vector<Vec3> out(yawPitchRoll.size());
    if (!out.empty()) {
        writeGravityDirectionRows(yawPitchRoll.data()->data(),
                                  static_cast<std::int64_t>(yawPitchRoll.size()), out.data()->data());
    }
    return out;
}

Vec3 attitudeFromAcceleration(const Vec3& a) {
    const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (!(length > 0.0) || !std::isfinite(length)) {
        return {kNaN, kNaN, kNaN};
    }
    return {0.0, std::atan2(a[0], std::hypot(a[1], a[2])), std::atan2(-a[1], -a[2])};
}

std::vector<Vec3> applyCalibration(const HardSoftIron& c, std::span<const Vec3> readings) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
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

bool isFinite(const HardSoftIron& c) {
    return std::all_of(c.softIron.begin(), c.softIron.end(),
                       [](double v) { return std::isfinite(v); }) &&
           std::all_of(c.hardIron.begin(), c.hardIron.end(),
                       [](double v) { return std::isfinite(v); });
}

namespace {

double magnitudeOf(const Vec3& m) { return std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]); }

/// The median by a selection over every magnitude.
double medianBySelection(std::span<const Vec3> readings) {
    std::vector<double> magnitudes;
    magnitudes.reserve(readings.size());
    for (const Vec3& m : readings) magnitudes.push_back(magnitudeOf(m));
    const std::size_t half = magnitudes.size() / 2;
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(half),
                     magnitudes.end());
    const double upper = magnitudes[half];
    if (magnitudes.size() % 2 == 1) {
        return upper;
    }
    const double lower = *std::max_element(magnitudes.begin(),
                                           magnitudes.begin() + static_cast<std::ptrdiff_t>(half));
    return 0.5 * (lower + upper);
}

}  // namespace

double medianMagnitude(std::span<const Vec3> readings) {
    // A long set, in one pass: the squared magnitudes of a strided sample
    // give a window about their median, between the sample's 45th and 55th
    // percentiles; the pass counts the readings below it and keeps the
    // squares inside it, and the middle ranks are selected from those kept
    // (about a tenth of the set). A magnitude never decreases as its square
    // grows, so an order by squares is an order by magnitudes: the same
    // middle values as a selection over every magnitude. Where a square is
    // not finite or the middle ranks fall outside the window, every
    // magnitude is selected from instead.
    constexpr std::size_t kWindowFrom = std::size_t{1} << 14;
    constexpr std::size_t kSampled = 1024;
    const std::size_t n = readings.size();
    if (n == 0) {
        return kNaN;
    }
    if (n < kWindowFrom) {
        return medianBySelection(readings);
    }
    const auto squareOf = [](const Vec3& m) { return m[0] * m[0] + m[1] * m[1] + m[2] * m[2]; };
    std::vector<double> sample;
    sample.reserve(kSampled + 1);
    for (std::size_t i = 0; i < n; i += n / kSampled) sample.push_back(squareOf(readings[i]));
    if (!std::all_of(sample.begin(), sample.end(), [](double v) { return std::isfinite(v); })) {
        return medianBySelection(readings);
    }
    std::sort(sample.begin(), sample.end());
    const double low = sample[sample.size() * 45 / 100];
    const double high = sample[sample.size() * 55 / 100];
    // Without branches on the squares (their order is random): each square
    // is written at the end of the kept ones and kept by advancing the end;
    // the store has room for a whole chunk more than it keeps.
    constexpr std::size_t kChunk = 4096;
    std::size_t below = 0;
    std::size_t kept = 0;
    bool finite = true;
    std::vector<double> inside(n / 8 + kChunk);
    for (std::size_t start = 0; start < n; start += kChunk) {
        if (inside.size() < kept + kChunk) inside.resize(2 * inside.size());
        double* const out = inside.data();
        const std::size_t stop = std::min(n, start + kChunk);
        for (std::size_t i = start; i < stop; ++i) {
            const double v = squareOf(readings[i]);
            finite = finite && std::isfinite(v);
            below += v < low ? 1 : 0;
            out[kept] = v;
            kept += ((v >= low) & (v <= high)) ? 1 : 0;
        }
    }
    if (!finite) {
        return medianBySelection(readings);
    }
    inside.resize(kept);
    const std::size_t upperRank = n / 2;
    const std::size_t lowerRank = n % 2 == 0 ? upperRank - 1 : upperRank;
    if (lowerRank < below || upperRank >= below + inside.size()) {
        return medianBySelection(readings);
    }
    const std::size_t rank = upperRank - below;
    std::nth_element(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(rank), inside.end());
    const double upper = std::sqrt(inside[rank]);
    if (lowerRank == upperRank) {
        return upper;
    }
    // After the selection the lower middle value is the largest before it.
    const double lower =
        std::sqrt(*std::max_element(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(rank)));
    return 0.5 * (lower + upper);
}

namespace {

double gaussPerPhysicalUnit(Unit unit) {
    switch (unit) {
        case Unit::Microtesla: return 0.01;
        case Unit::Nanotesla: return 1e-5;
        case Unit::Tesla: return 1e4;
        case Unit::Milligauss: return 1e-3;
        case Unit::Gauss: return 1.0;
        case Unit::Unknown:
        case Unit::Counts: break;
    }
    return kNaN;
}

}  // namespace

double gaussPerInputUnit(Unit unit, double countsPerUnit, Unit countsUnit) {
    if (unit != Unit::Counts) {
        return gaussPerPhysicalUnit(unit);
    }
    if (!(countsPerUnit > 0.0) || !std::isfinite(countsPerUnit)) {
        return kNaN;
    }
    return gaussPerPhysicalUnit(countsUnit) / countsPerUnit;
}

const char* unitName(Unit unit) {
    switch (unit) {
        case Unit::Microtesla: return "uT";
        case Unit::Nanotesla: return "nT";
        case Unit::Tesla: return "T";
        case Unit::Milligauss: return "mG";
        case Unit::Gauss: return "G";
        case Unit::Counts: return "counts";
        case Unit::Unknown: break;
    }
    return "unknown";
}

std::vector<std::size_t> selectPlanarMeasurements(std::span<const Vec3> readings,
                                                  std::span<const Vec3> yawPitchRoll,
                                                  std::span<const Vec3> gyroscope, int sampleRate) {
    if (yawPitchRoll.size() != readings.size() || gyroscope.size() != readings.size()) {
        throw std::invalid_argument(
            "selectPlanarMeasurements: yawPitchRoll and gyroscope need one entry per reading");
    }
    std::vector<std::size_t> kept;
    double gravity[3] = {0.0, 0.0, 0.0};
    double deltaTheta = 0.0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        // The selection takes degrees; only the angular rate of the packed
        // measurement is read (acceleration is left zero).
        const double yprDegrees[3] = {yawPitchRoll[i][0] * kRadiansToDegrees,
                                      yawPitchRoll[i][1] * kRadiansToDegrees,
                                      yawPitchRoll[i][2] * kRadiansToDegrees};
        const double packed[9] = {readings[i][0], readings[i][1], readings[i][2], 0.0, 0.0, 0.0,
                                  gyroscope[i][0], gyroscope[i][1], gyroscope[i][2]};
        const auto collected = static_cast<std::int32_t>(
            std::min<std::size_t>(kept.size(), std::numeric_limits<std::int32_t>::max()));
        if (TCHSI2D_shouldKeepMeasurement(packed, yprDegrees, collected, gravity, &deltaTheta,
                                          sampleRate) != 0) {
            kept.push_back(i);
        }
    }
    return kept;
}

PolarSplit polarSplit(const std::array<double, 9>& softIron) {
    PolarSplit split;
    // Row-major S is column-major Sᵀ; transpose into column-major S.
    double A[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) A[r + 3 * c] = softIron[static_cast<std::size_t>(3 * r + c)];
    }
    double Q[9];
    double P[9];
    split.improper = polarDecomposition3x3(A, Q, P);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            split.rotation[static_cast<std::size_t>(3 * r + c)] = Q[r + 3 * c];
            split.symmetric[static_cast<std::size_t>(3 * r + c)] = P[r + 3 * c];
        }
    }
    split.angleDegrees = rotationAngleAxis(Q, split.axis.data()) * kRadiansToDegrees;
    return split;
}

}  // namespace thulcara
