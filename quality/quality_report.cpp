#include "thulcara/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quality/angle_bins.h"
#include "quality/perpendicular_frame.h"

namespace thulcara {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadiansToDegrees = 180.0 / kPi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }


/// Eigenvalues of a symmetric 3×3 matrix (row-major), smallest and largest,
/// by the closed-form trigonometric solution of the characteristic cubic.
std::array<double, 2> extremeEigenvalues(const std::array<double, 9>& a) {
    const double offDiagonal = a[1] * a[1] + a[2] * a[2] + a[5] * a[5];
    if (offDiagonal == 0.0) {
        const auto [low, high] = std::minmax({a[0], a[4], a[8]});
        return {low, high};
    }
    const double q = (a[0] + a[4] + a[8]) / 3.0;
    const double p2 = (a[0] - q) * (a[0] - q) + (a[4] - q) * (a[4] - q) + (a[8] - q) * (a[8] - q) +
                      2.0 * offDiagonal;
    const double p = std::sqrt(p2 / 6.0);
    std::array<double, 9> b{};
    for (std::size_t i = 0; i < 9; ++i) {
        b[i] = (a[i] - (i % 4 == 0 ? q : 0.0)) / p;
    }
    const double determinant = b[0] * (b[4] * b[8] - b[5] * b[7]) -
                               b[1] * (b[3] * b[8] - b[5] * b[6]) +
                               b[2] * (b[3] * b[7] - b[4] * b[6]);
    const double r = std::clamp(determinant / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    const double largest = q + 2.0 * p * std::cos(phi);
    const double smallest = q + 2.0 * p * std::cos(phi + 2.0 * kPi / 3.0);
    return {smallest, largest};
}

/// The sphere bin of unit direction d, band · kSphereSectors + sector.
std::size_t sphereBin(const Vec3& d) {
    const int band =
        std::clamp(static_cast<int>((d[2] + 1.0) * 0.5 * kSphereBands), 0, kSphereBands - 1);
    const int sector = quality::angleBin(d[1], d[0], kSphereSectors);  // azimuth
    return static_cast<std::size_t>(band * kSphereSectors + sector);
}

/// d / |d|, or false where d has no direction (zero length or not finite).
bool normalise(Vec3& d) {
    const double length = norm(d);
    if (!(length > 0.0) || !std::isfinite(length)) {
        return false;
    }
    for (double& v : d) {
        v /= length;
    }
    return true;
}

}  // namespace

std::array<int, kSphereBins> sphereBinCounts(const std::vector<Vec3>& points, const Vec3& centre) {
    std::array<int, kSphereBins> bins{};
    for (const Vec3& p : points) {
        Vec3 d{p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
        if (normalise(d)) {
            ++bins[sphereBin(d)];
        }
    }
    return bins;
}

Vec3 midRange(const std::vector<Vec3>& readings) {
    if (readings.empty()) {
        return {kNaN, kNaN, kNaN};
    }
    Vec3 low = readings.front();
    Vec3 high = readings.front();
    for (const Vec3& m : readings) {
        for (std::size_t k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], m[k]);
            high[k] = std::max(high[k], m[k]);
        }
    }
    return {(low[0] + high[0]) * 0.5, (low[1] + high[1]) * 0.5, (low[2] + high[2]) * 0.5};
}

QualityFigures measureQuality(const std::vector<Vec3>& fields, const std::vector<Vec3>& gravity,
                              double target, const Vec3& centre) {
    QualityFigures q;
    q.samples = fields.size();
    q.target = target;
    if (fields.empty()) {
        q.magnitudeRms = q.magnitudeWorst = q.angleMeanDegrees = q.angleSpreadDegrees = kNaN;
        q.planarity = kNaN;
        return q;
    }
    const double count = static_cast<double>(fields.size());

    double sumSquares = 0.0;
    double worst = 0.0;
    bool finite = true;
    std::vector<double> angles;
    angles.reserve(fields.size());
    Vec3 meanGravity{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const double magnitude = norm(fields[i]);
        const double error = (magnitude - target) / target;
        if (!std::isfinite(error)) {
            finite = false;
        }
        sumSquares += error * error;
        worst = std::max(worst, std::fabs(error));
        const double gravityLength = norm(gravity[i]);
        const double cosine = std::clamp(dot(fields[i], gravity[i]) / (magnitude * gravityLength),
                                         -1.0, 1.0);
        angles.push_back(std::acos(cosine) * kRadiansToDegrees);
        for (std::size_t k = 0; k < 3; ++k) {
            meanGravity[k] += gravity[i][k] / gravityLength;
        }
    }
    if (finite) {
        q.magnitudeRms = std::sqrt(sumSquares / count);
        q.magnitudeWorst = worst;
        double angleSum = 0.0;
        for (double angle : angles) {
            angleSum += angle;
        }
        q.angleMeanDegrees = angleSum / count;
        double deviationSquares = 0.0;  // two passes: no cancellation for a tight spread
        for (double angle : angles) {
            deviationSquares += (angle - q.angleMeanDegrees) * (angle - q.angleMeanDegrees);
        }
        q.angleSpreadDegrees = std::sqrt(deviationSquares / count);
    } else {
        q.magnitudeRms = q.magnitudeWorst = q.angleMeanDegrees = q.angleSpreadDegrees = kNaN;
    }

    // Directions about the centre: bins, headings and scatter.
    std::array<bool, kSphereBins> sphere{};
    std::array<bool, kHeadingBins> heading{};
    const double meanGravityLength = norm(meanGravity);
    const bool haveUp = meanGravityLength > 0.0 && std::isfinite(meanGravityLength);
    Vec3 up{0.0, 0.0, 1.0};
    if (haveUp) {
        up = {meanGravity[0] / meanGravityLength, meanGravity[1] / meanGravityLength,
              meanGravity[2] / meanGravityLength};
    }
    const auto [east, north] = quality::perpendicularFrame(up);
    // Second moments of the points themselves: their covariance tells a set
    // spread in three dimensions from one lying in a plane.
    std::array<double, 9> scatter{};
    Vec3 pointSum{};
    std::size_t directions = 0;
    int sphereFilled = 0;
    int headingFilled = 0;
    for (const Vec3& field : fields) {
        Vec3 d{field[0] - centre[0], field[1] - centre[1], field[2] - centre[2]};
        if (!normalise(d)) {
            continue;
        }
        ++directions;
        // Once every bin of a kind holds a point, its bins need no more work.
        if (sphereFilled < kSphereBins) {
            bool& bin = sphere[sphereBin(d)];
            sphereFilled += bin ? 0 : 1;
            bin = true;
        }
        if (headingFilled < kHeadingBins) {
            const double x = dot(d, east);
            const double y = dot(d, north);
            if (quality::lengthAbove(x, y, 1e-9)) {
                bool& bin = heading[static_cast<std::size_t>(quality::angleBin(y, x, kHeadingBins))];
                headingFilled += bin ? 0 : 1;
                bin = true;
            }
        }
        for (std::size_t r = 0; r < 3; ++r) {
            pointSum[r] += field[r];
            for (std::size_t c = 0; c < 3; ++c) {
                scatter[3 * r + c] += field[r] * field[c];
            }
        }
    }
    q.sphereCoverage = static_cast<double>(std::count(sphere.begin(), sphere.end(), true)) /
                       kSphereBins;
    q.headingCoverage = static_cast<double>(std::count(heading.begin(), heading.end(), true)) /
                        kHeadingBins;
    if (directions == 0) {
        q.planarity = kNaN;
    } else {
        const double n = static_cast<double>(directions);
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                scatter[3 * r + c] = scatter[3 * r + c] / n - (pointSum[r] / n) * (pointSum[c] / n);
            }
        }
        const auto [smallest, largest] = extremeEigenvalues(scatter);
        q.planarity = largest > 0.0 ? std::max(smallest, 0.0) / largest : kNaN;
    }
    return q;
}

std::size_t minimumSamples(FitKind kind) {
    switch (kind) {
        case FitKind::Bulk3d:
            return 20;  // 13 unknowns, two residuals per reading, with margin
        case FitKind::Bulk2d:
            return 10;  // ellipse of 5 coefficients, with margin
        case FitKind::Filter:
            return 200;  // the filter needs a few hundred steps to settle
    }
    return 0;
}

}  // namespace thulcara
