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
    // A long set: the squared magnitudes are counted in buckets over the
    // range of a strided sample of them (with an open bucket below and above
    // it), and only the readings in the one or two buckets that hold the
    // middle ranks get their square root and a selection. The same middle
    // values as a selection over every magnitude: a magnitude never
    // decreases as its square grows, nor does the bucket of a square, so an
    // order by squares is an order by magnitudes. Where the sample gives no
    // range, a square is not finite, the middle ranks fall in an open bucket
    // or their buckets hold more than an eighth of the set, every magnitude
    // is selected from instead.
    constexpr std::size_t kBucketedFrom = std::size_t{1} << 14;
    constexpr std::size_t kSampled = 1024;
    constexpr int kBuckets = 4096;
    const std::size_t n = readings.size();
    if (n == 0) {
        return kNaN;
    }
    if (n < kBucketedFrom) {
        return medianBySelection(readings);
    }
    const auto squareOf = [](const Vec3& m) { return m[0] * m[0] + m[1] * m[1] + m[2] * m[2]; };
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t i = 0; i < n; i += n / kSampled) {
        const double s = squareOf(readings[i]);
        low = std::min(low, s);
        high = std::max(high, s);
    }
    if (!(high > low) || !std::isfinite(high - low)) {
        return medianBySelection(readings);
    }
    const double scale = kBuckets / (high - low);
    // 0 below the range, 1..kBuckets within it, kBuckets + 1 above it.
    const auto bucketOf = [&](double s) {
        if (s < low) return 0;
        if (s >= high) return kBuckets + 1;
        return 1 + std::min(kBuckets - 1, static_cast<int>((s - low) * scale));
    };
    std::vector<std::uint32_t> counts(kBuckets + 2, 0);
    for (const Vec3& r : readings) {
        const double s = squareOf(r);
        if (!std::isfinite(s)) [[unlikely]] {
            return medianBySelection(readings);
        }
        ++counts[static_cast<std::size_t>(bucketOf(s))];
    }
    const std::size_t upperRank = n / 2;
    const std::size_t lowerRank = n % 2 == 0 ? upperRank - 1 : upperRank;
    std::size_t below = 0;  // readings in the buckets before `first`
    int first = -1;
    int last = -1;
    std::size_t seen = 0;
    for (int b = 0; b < kBuckets + 2; ++b) {
        const std::size_t next = seen + counts[static_cast<std::size_t>(b)];
        if (first < 0 && lowerRank < next) {
            first = b;
            below = seen;
        }
        if (upperRank < next) {
            last = b;
            break;
        }
        seen = next;
    }
    const std::size_t inside = [&] {
        std::size_t sum = 0;
        for (int b = first; b <= last; ++b) sum += counts[static_cast<std::size_t>(b)];
        return sum;
    }();
    if (first == 0 || last == kBuckets + 1 || inside > n / 8) {
        return medianBySelection(readings);
    }
    std::vector<double> candidates;
    candidates.reserve(inside);
    for (const Vec3& r : readings) {
        const double s = squareOf(r);
        const int b = bucketOf(s);
        if (b >= first && b <= last) candidates.push_back(std::sqrt(s));
    }
    const std::size_t rank = upperRank - below;
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(rank),
                     candidates.end());
    const double upper = candidates[rank];
    if (lowerRank == upperRank) {
        return upper;
    }
    // After the selection the lower middle value is the largest before it.
    const double lower =
        *std::max_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(rank));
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
