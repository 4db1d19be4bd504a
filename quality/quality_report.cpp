/*
 * Measures how well calibrated field vectors fit a target magnitude and how widely they cover
 * directions, with small helpers for bin counts, mid-range centres and minimum sample sizes.
 * measureQuality makes a sums pass and then a binning pass over the same readings. The second
 * needs the first, because the summed up directions fix the horizontal frame for the heading bins.
 */
#include "thulcara/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quality/angle_bins.h"
#include "quality/perpendicular_frame.h"
#include "quality/reading_pass.h"

namespace thulcara {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }


/// d / |d|, or false where d has no direction (zero length or not finite).
bool normalise(Vec3& d) {
    const double length = norm(d);
    // Written as a negation so that a NaN length is refused too.
    if (!(length > 0.0) || !std::isfinite(length)) {
        return false;
    }
    for (double& v : d) {
        v /= length;
    }
    return true;
}

}  // namespace

std::array<int, kSphereBins> sphereBinCounts(std::span<const Vec3> points, const Vec3& centre) {
    std::array<int, kSphereBins> bins{};
    for (const Vec3& p : points) {
        Vec3 d{p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
        // A point at the centre fills no bin, so the counts can add up to less than the number of
        // points.
        if (normalise(d)) {
            ++bins[quality::sphereBin(d)];
        }
    }
    return bins;
}

Vec3 midRange(std::span<const Vec3> readings) {
    if (readings.empty()) {
        return {kNaN, kNaN, kNaN};
    }
    Vec3 low = readings.front();
    Vec3 high = readings.front();
    for (const Vec3& m : readings) {
        for (std::size_t k = 0; k < 3; ++k) {
            // A NaN in a later reading compares false and is passed over, but one in the first
            // reading stays. For -2, 3 and 4 the result is 1, not the mean.
            low[k] = std::min(low[k], m[k]);
            high[k] = std::max(high[k], m[k]);
        }
    }
    return {(low[0] + high[0]) * 0.5, (low[1] + high[1]) * 0.5, (low[2] + high[2]) * 0.5};
}

QualityFigures measureQuality(std::span<const Vec3> fields, std::span<const Vec3> gravity,
                              double target, const Vec3& centre) {
    quality::PassRequest request;
    request.readings = fields.data();
    // On a length mismatch gravity is dropped and the pass takes +z as up.
    request.gravity = gravity.size() == fields.size() ? gravity.data() : nullptr;
    request.count = fields.size();
    request.calibrated = true;
    request.softIron = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    request.calibratedCentre = centre;
    // Must precede sumReadings, which sums deviations from these sampled medians.
    quality::sampleShifts(fields, request.gravity, request);
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    quality::BinRequest bins;
    bins.calibrated = true;
    bins.softIron = request.softIron;
    bins.centre = centre;
    const auto [east, north] = quality::perpendicularFrame(quality::meanUp(sums.upSum));
    bins.east = east;
    bins.north = north;
    // The centre readings are passed empty because the sums already leave out points at the
    // centre.
    return quality::figuresFrom(sums.calibrated, fields.size(), 1.0, target,
                                quality::binReadings(fields, bins), {});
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
