// The verdict from absolute criteria, the advice beside it, and the report's
// text and JSON forms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "linalg/polar_decomposition.h"
#include "models/attitude.h"
#include "quality/perpendicular_frame.h"
#include "quality/quality_view.h"
#include "quality/reading_pass.h"
#include "quality/uncertainty_model.h"
#include "thulcara/quality.hpp"

namespace thulcara {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadiansToDegrees = 180.0 / kPi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// A pitch read as radians this far beyond ±π/2 is not noise on a steep tilt.
constexpr double kAngleRangeMargin = 0.4;  // 23°: attitude noise on a 90° pitch stays below

double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

bool finite(const HardSoftIron& c) {
    return std::all_of(c.softIron.begin(), c.softIron.end(),
                       [](double v) { return std::isfinite(v); }) &&
           std::all_of(c.hardIron.begin(), c.hardIron.end(),
                       [](double v) { return std::isfinite(v); });
}

std::string text(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

std::vector<Vec3> calibrate(const HardSoftIron& c, std::span<const Vec3> readings) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        const Vec3 d{m[0] - c.hardIron[0], m[1] - c.hardIron[1], m[2] - c.hardIron[2]};
        out.push_back({c.softIron[0] * d[0] + c.softIron[1] * d[1] + c.softIron[2] * d[2],
                       c.softIron[3] * d[0] + c.softIron[4] * d[1] + c.softIron[5] * d[2],
                       c.softIron[6] * d[0] + c.softIron[7] * d[1] + c.softIron[8] * d[2]});
    }
    return out;
}

/// Share of the kHeadingBins holding one of the headings (radians).
double headingShare(const std::vector<double>& headings) {
    std::vector<bool> bins(kHeadingBins, false);
    for (double h : headings) {
        if (!std::isfinite(h)) {
            continue;
        }
        double turn = std::fmod(h, 2.0 * kPi);
        if (turn < 0.0) {
            turn += 2.0 * kPi;
        }
        const int bin =
            std::clamp(static_cast<int>(turn / (2.0 * kPi) * kHeadingBins), 0, kHeadingBins - 1);
        bins[static_cast<std::size_t>(bin)] = true;
    }
    return static_cast<double>(std::count(bins.begin(), bins.end(), true)) / kHeadingBins;
}

/// Headings of raw readings about centre, each levelled by its own gravity
/// direction and measured in the frame of the mean gravity.
std::vector<double> rawHeadings(std::span<const Vec3> readings, std::span<const Vec3> gravity,
                                const Vec3& centre) {
    Vec3 mean{};
    for (const Vec3& g : gravity) {
        const double length = norm(g);
        if (length > 0.0 && std::isfinite(length)) {
            for (std::size_t k = 0; k < 3; ++k) {
                mean[k] += g[k] / length;
            }
        }
    }
    const double meanLength = norm(mean);
    const Vec3 up = meanLength > 0.0 ? Vec3{mean[0] / meanLength, mean[1] / meanLength,
                                            mean[2] / meanLength}
                                     : Vec3{0.0, 0.0, 1.0};
    const auto [first, second] = quality::perpendicularFrame(up);
    std::vector<double> headings;
    headings.reserve(readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Vec3 d{readings[i][0] - centre[0], readings[i][1] - centre[1],
                     readings[i][2] - centre[2]};
        const Vec3& g = gravity[i];
        const double g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
        const double a = g2 > 0.0 ? (d[0] * g[0] + d[1] * g[1] + d[2] * g[2]) / g2 : 0.0;
        const Vec3 h{d[0] - a * g[0], d[1] - a * g[1], d[2] - a * g[2]};
        headings.push_back(std::atan2(h[0] * second[0] + h[1] * second[1] + h[2] * second[2],
                                      h[0] * first[0] + h[1] * first[1] + h[2] * first[2]));
    }
    return headings;
}

/// message() is called only for a criterion that failed: the texts of those
/// that pass are never built.
template <class Message>
Criterion criterion(const char* name, bool applied, bool passed, double value, double threshold,
                    const char* unit, Message&& message) {
    Criterion c;
    c.name = name;
    c.applied = applied;
    c.passed = !applied || passed;
    c.value = value;
    c.threshold = threshold;
    c.unit = unit;
    c.message = c.passed ? std::string() : std::string(message());
    return c;
}

const char* kindName(FitKind kind) {
    switch (kind) {
        case FitKind::Bulk3d: return "3D bulk fit";
        case FitKind::Bulk2d: return "2D fit";
        case FitKind::Filter: return "sequential filter";
    }
    return "";
}

/// The residual lag (seconds) of calibrated readings v behind gravity g at
/// times t, and the RMS rate |v'|/|v| (rad/s), by the least-squares fit in
/// quality.hpp. NaN when there are too few usable samples or the normal
/// matrix is singular.
struct LagEstimate {
    double seconds = std::numeric_limits<double>::quiet_NaN();
    double rmsRate = std::numeric_limits<double>::quiet_NaN();
};
LagEstimate estimateResidualLag(std::span<const Vec3> v, std::span<const Vec3> g,
                                std::span<const double> t) {
    LagEstimate estimate;
    const std::size_t n = v.size();
    if (n < 16 || g.size() != n || t.size() != n) {
        return estimate;
    }
    std::vector<double> steps;
    for (std::size_t i = 1; i < n; ++i) {
        steps.push_back(t[i] - t[i - 1]);
    }
    // Central differences across a gap (a pause in the log, a dropped
    // stretch) are not derivatives: spans beyond kGapFactor times the typical
    // one are left out.
    constexpr double kGapFactor = 3.0;
    const double typical = quality::medianOf(std::move(steps));
    if (!(typical > 0.0) || !std::isfinite(typical)) {
        return estimate;
    }
    // The rate is the difference over ±kRateHalfSpanSeconds: over one sample
    // the readings' noise, divided by the short step, would swamp the rate
    // and bias τ towards zero (a regressor with errors).
    constexpr double kRateHalfSpanSeconds = 0.1;
    const double halfSamples = std::round(kRateHalfSpanSeconds / typical);
    if (!(halfSamples < static_cast<double>(n) / 4.0)) {
        return estimate;  // the log is shorter than a few rate spans
    }
    const std::size_t half = std::max<std::size_t>(1, static_cast<std::size_t>(halfSamples));
    constexpr std::size_t p = 5;  // θ (3), τ, c
    std::vector<double> normal(p * p, 0.0);
    double right[p] = {};
    double rateSquares = 0.0;
    std::size_t used = 0;
    for (std::size_t i = half; i + half < n; ++i) {
        const double span = t[i + half] - t[i - half];
        if (!(t[i] - t[i - half] > 0.0) || !(t[i + half] - t[i] > 0.0) ||
            span > kGapFactor * static_cast<double>(2 * half) * typical) {
            continue;
        }
        const double length = norm(g[i]);
        const double magnitude = norm(v[i]);
        if (!(length > 0.0) || !(magnitude > 0.0) || !std::isfinite(length + magnitude)) {
            continue;
        }
        const Vec3 up{g[i][0] / length, g[i][1] / length, g[i][2] / length};
        Vec3 rate{};
        for (std::size_t k = 0; k < 3; ++k) {
            rate[k] = (v[i + half][k] - v[i - half][k]) / span;
        }
        const Vec3 cross{v[i][1] * up[2] - v[i][2] * up[1], v[i][2] * up[0] - v[i][0] * up[2],
                         v[i][0] * up[1] - v[i][1] * up[0]};
        const double row[p] = {cross[0], cross[1], cross[2],
                               -(rate[0] * up[0] + rate[1] * up[1] + rate[2] * up[2]), 1.0};
        const double vertical = v[i][0] * up[0] + v[i][1] * up[1] + v[i][2] * up[2];
        if (!std::isfinite(vertical) || !std::isfinite(row[3])) {
            continue;
        }
        for (std::size_t a = 0; a < p; ++a) {
            right[a] += row[a] * vertical;
            for (std::size_t b = a; b < p; ++b) {
                normal[a * p + b] += row[a] * row[b];
            }
        }
        rateSquares += (rate[0] * rate[0] + rate[1] * rate[1] + rate[2] * rate[2]) /
                       (magnitude * magnitude);
        ++used;
    }
    std::vector<double> inverse;
    if (used < 16 || !quality::invertSymmetric(normal, p, inverse)) {
        return estimate;
    }
    double tau = 0.0;
    for (std::size_t b = 0; b < p; ++b) {
        tau += inverse[3 * p + b] * right[b];
    }
    estimate.seconds = tau;
    estimate.rmsRate = std::sqrt(rateSquares / static_cast<double>(used));
    return estimate;
}

}  // namespace

std::string locationError(double latitude, double longitude) {
    if (!std::isfinite(latitude) || latitude < -90.0 || latitude > 90.0) {
        return "latitude " + text("%g", latitude) +
               " is out of range: it must lie in [-90, 90] degrees (north positive); check that "
               "latitude and longitude are not swapped";
    }
    if (!std::isfinite(longitude) || longitude < -180.0 || longitude > 360.0) {
        return "longitude " + text("%g", longitude) +
               " is out of range: it must lie in [-180, 360] degrees (east positive)";
    }
    return {};
}

namespace {
/// The degrees warning for the largest |pitch| (radians) of a log.
std::string degreesWarningOf(double largestPitch);
}  // namespace

std::string degreesWarning(std::span<const Vec3> attitudes) {
    // Eight running maxima (the largest is the same in any order), so that
    // the comparisons need not wait on one another.
    double largest[8] = {};
    const std::size_t n = attitudes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) {
            const double p = std::fabs(attitudes[i + l][1]);
            largest[l] = p > largest[l] ? p : largest[l];
        }
    }
    for (; i < n; ++i) largest[0] = std::max(largest[0], std::fabs(attitudes[i][1]));
    double pitch = 0.0;
    for (const double p : largest) pitch = std::max(pitch, p);
    return degreesWarningOf(pitch);
}

namespace {
std::string degreesWarningOf(double pitch) {
    if (pitch > kPi / 2.0 + kAngleRangeMargin) {
        return "The attitude angles look like degrees (largest |pitch| " + text("%.3g", pitch) +
               " read as radians, beyond 90 deg): state that the columns are in degrees "
               "(--degrees).";
    }
    return {};
}
}  // namespace

Criterion tiltRange2d(std::span<const Vec3> gravity) {
    Vec3 mean{};
    std::vector<Vec3> up;
    up.reserve(gravity.size());
    for (const Vec3& g : gravity) {
        const double length = norm(g);
        if (length > 0.0 && std::isfinite(length)) {
            up.push_back({g[0] / length, g[1] / length, g[2] / length});
            for (std::size_t k = 0; k < 3; ++k) {
                mean[k] += up.back()[k];
            }
        }
    }
    double range = kNaN;
    const double meanLength = norm(mean);
    if (!up.empty() && meanLength > 0.0) {
        std::vector<double> angles;
        angles.reserve(up.size());
        for (const Vec3& u : up) {
            const double cosine =
                (u[0] * mean[0] + u[1] * mean[1] + u[2] * mean[2]) / meanLength;
            angles.push_back(std::acos(std::clamp(cosine, -1.0, 1.0)) * kRadiansToDegrees);
        }
        const std::size_t index = std::min(
            angles.size() - 1,
            static_cast<std::size_t>(kTiltBoundShare2d * static_cast<double>(angles.size())));
        std::nth_element(angles.begin(), angles.begin() + static_cast<std::ptrdiff_t>(index),
                         angles.end());
        range = angles[index];
    }
    return criterion(
        "tiltRange2d", std::isfinite(range), range <= kTiltBound2dDegrees, range,
        kTiltBound2dDegrees, "deg", [&] {
            return std::string(
                "Refused: the sensor tilts up to " + text("%.1f", range) +
                " deg from its mean tilt (" + text("%.0f", kTiltBoundShare2d * 100.0) +
                " % of readings), beyond the " + text("%.0f", kTiltBound2dDegrees) +
                " deg a 2D fit supports; use calibrate3d for a set turned through many "
                "orientations, or keep only the rows near one tilt (select).");
        });
}

namespace {

/// The report of an input held as QualityInput (vectors) or QualityView
/// (views): one body, so both give the same bits.
template <class Input>
QualityReport assess(const Input& in) {
    QualityReport report;
    report.kind = in.kind;
    const bool finiteCalibration = finite(in.calibration);
    const double target = in.intensity;
    const bool is2d = in.kind == FitKind::Bulk2d;
    // Without an attitude the angle figures have no meaning; the figures are
    // taken against a fixed "up" and the criteria that read them are not
    // applied. An attitude-free fit of a log that has an attitude (a fallback
    // from the attitude-aided fit) is still judged against it: the heading
    // its user levels by that attitude depends on both agreeing.
    const bool haveAttitude = in.gravity.size() == in.readings.size() && !in.gravity.empty();
    const std::size_t n = in.readings.size();
    // One pass gives the sums of both figure sets, the raw magnitudes'
    // histogram and those near their median and, for the bulk fit, its
    // covariance's sums; the sphere's and the headings' coverage bins each
    // stop once all of their own are filled.
    quality::PassRequest request;
    request.readings = in.readings.data();
    request.gravity = haveAttitude ? in.gravity.data() : nullptr;
    request.count = n;
    request.raw = true;
    request.calibrated = true;
    request.moments = !in.attitudeFree && !is2d && finiteCalibration && haveAttitude &&
                      n >= quality::kBulkParameters && std::isfinite(target);
    request.softIron = in.calibration.softIron;
    request.hardIron = in.calibration.hardIron;
    request.reference = target;
    quality::sampleShifts(in.readings, request.gravity, request);
    // Buckets of 1/4096 of the typical magnitude from half of it to 1.5 times.
    request.histogramLow = 0.5 * request.rawShift;
    request.histogramScale =
        request.rawShift > 0.0 ? quality::kMagnitudeBuckets / request.rawShift : 0.0;
    quality::medianWindow(in.readings, request);
    // The raw readings' mid-range lies near the fitted hard iron, where the
    // calibrated readings are short (the readings themselves are not).
    // (The least positive bound still keeps the readings with v = 0, the
    // calibrated set's centre.)
    request.nearCentre = std::max(0.5 * request.calibratedShift,
                                  std::numeric_limits<double>::denorm_min());
    if (in.attitudes.size() == n) request.attitudes = in.attitudes.data();
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    Vec3 rawCentre{kNaN, kNaN, kNaN};  // the raw readings' mid-range
    for (std::size_t k = 0; k < 3 && n > 0; ++k) rawCentre[k] = (sums.rawLow[k] + sums.rawHigh[k]) * 0.5;
    quality::CentreReadings rawAtCentre;
    const double rawMedian =
        quality::medianMagnitude(in.readings, sums, request, rawCentre, rawAtCentre);
    const bool medianUsable = std::isfinite(rawMedian) && rawMedian > 0.0;
    const double beforeScale = medianUsable ? target / rawMedian : 1.0;
    const Vec3 up = quality::meanUp(sums.upSum);
    const auto [east, north] = quality::perpendicularFrame(up);
    quality::BinRequest rawBins;
    rawBins.scale = beforeScale;
    for (std::size_t k = 0; k < 3; ++k) {
        // The mid-range of m·scale: scaling keeps the order, so its extremes
        // are the scaled extremes.
        rawBins.centre[k] = n == 0 ? kNaN
                                   : (sums.rawLow[k] * beforeScale + sums.rawHigh[k] * beforeScale) * 0.5;
    }
    rawBins.east = east;
    rawBins.north = north;
    quality::BinRequest calibratedBins = rawBins;
    calibratedBins.calibrated = true;
    calibratedBins.softIron = in.calibration.softIron;
    calibratedBins.hardIron = in.calibration.hardIron;
    calibratedBins.centre = Vec3{};
    // Both sets' bins in one pass over the readings.
    const std::array<quality::BinResult, 2> bins =
        quality::binReadings(in.readings, rawBins, calibratedBins);
    report.before = quality::figuresFrom(sums.raw, n, beforeScale, target, bins[0], rawAtCentre);
    report.after = quality::figuresFrom(sums.calibrated, n, 1.0, target, bins[1], {});
    // Only the residual lag reads the calibrated readings (with times).
    const bool haveTimes = in.time.size() == in.readings.size() && haveAttitude;
    std::vector<Vec3> calibrated;
    if (haveTimes && finiteCalibration) calibrated = calibrate(in.calibration, in.readings);
    if (!haveAttitude) {
        for (QualityFigures* f : {&report.before, &report.after}) {
            f->angleMeanDegrees = kNaN;
            f->angleSpreadDegrees = kNaN;
        }
    }
    const auto& s = in.calibration.softIron;
    const double determinant = s[0] * (s[4] * s[8] - s[5] * s[7]) -
                               s[1] * (s[3] * s[8] - s[5] * s[6]) +
                               s[2] * (s[3] * s[7] - s[4] * s[6]);
    report.residualRmsInputUnits =
        report.after.magnitudeRms * target / std::cbrt(std::fabs(determinant));
    report.measuredInclinationDegrees = haveAttitude ? report.after.angleMeanDegrees - 90.0 : kNaN;
    report.modelInclinationDegrees = in.modelInclinationDegrees;
    {
        double a[9];
        double q[9];
        double p[9];
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                a[r + 3 * c] = in.calibration.softIron[3 * r + c];
            }
        }
        report.improper = polarDecomposition3x3(a, q, p);
        double axis[3];
        report.rotationDegrees = rotationAngleAxis(q, axis) * kRadiansToDegrees;
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                report.rotation[3 * r + c] = q[r + 3 * c];
                report.symmetric[3 * r + c] = p[r + 3 * c];
            }
        }
    }
    report.crossCheck = {kNaN, kNaN};
    report.tiltRange2dDegrees = kNaN;
    report.headingCoverage = kNaN;
    const bool haveModel = std::isfinite(in.modelInclinationDegrees);
    const double siteInclination = haveModel      ? in.modelInclinationDegrees
                                   : haveAttitude ? report.measuredInclinationDegrees
                                                  : kNaN;

    std::vector<Criterion>& list = report.criteria;
    if (is2d) {
        Criterion tilt = tiltRange2d(in.gravity);
        report.tiltRange2dDegrees = tilt.value;
        report.refused = !tilt.passed;
        list.push_back(std::move(tilt));
    } else {
        list.push_back(criterion("tiltRange2d", false, true, kNaN, kTiltBound2dDegrees, "deg",
                                 [] { return std::string(); }));
    }
    list.push_back(
        criterion("finite", true, finiteCalibration, finiteCalibration ? 1.0 : 0.0, 1.0, "", [&] {
            return std::string(
                "The calibration is not finite (NaN or infinite): the data cannot "
                "support this fit.");
        }));
    const double samples = static_cast<double>(in.readings.size());
    const double needed = static_cast<double>(minimumSamples(in.kind));
    list.push_back(criterion("samples", true, samples >= needed, samples, needed, "readings", [&] {
        return std::string("Only " + std::to_string(in.readings.size()) +
                           " readings: this fit needs at least " +
                           std::to_string(minimumSamples(in.kind)) + ".");
    }));
    list.push_back(
        criterion("usableMagnitude", true, medianUsable, rawMedian, 0.0, "input units", [&] {
            return std::string("The readings have no usable magnitude (zero or not finite).");
        }));
    if (is2d) {
        // Heading coverage from what was measured, never from the calibrated
        // readings (a fit stretches a short arc into a full circle): the
        // attitude's yaw, else the raw readings about the fitted hard iron.
        std::vector<double> headings;
        if (in.attitudeHasYaw && in.attitudes.size() == in.readings.size()) {
            for (const Vec3& a : in.attitudes) {
                headings.push_back(a[0]);
            }
        } else {
            const Vec3 centre = finiteCalibration ? in.calibration.hardIron : midRange(in.readings);
            const std::vector<Vec3> fixedUp(haveAttitude ? 0 : n, Vec3{0.0, 0.0, 1.0});
            headings = rawHeadings(
                in.readings,
                haveAttitude ? std::span<const Vec3>(in.gravity) : std::span<const Vec3>(fixedUp),
                centre);
        }
        report.headingCoverage = headingShare(headings);
        list.push_back(criterion(
            "coverage", true, report.headingCoverage >= kPoorCoverage, report.headingCoverage,
            kPoorCoverage, "share", [&] {
                return std::string(
                    "Poor coverage: headings fill only " +
                    text("%.1f", report.headingCoverage * 100.0) + " % of the " +
                    std::to_string(kHeadingBins) +
                    " ten-degree sectors; turn the sensor a full circle about the vertical.");
            }));
        list.push_back(criterion("planarity", false, true, report.after.planarity, kNearPlanar,
                                 "ratio", [&] { return std::string(""); }));
    } else {
        const QualityFigures& directions = finiteCalibration ? report.after : report.before;
        list.push_back(criterion(
            "coverage", true, directions.sphereCoverage >= kPoorCoverage, directions.sphereCoverage,
            kPoorCoverage, "share", [&] {
                return std::string("Poor coverage: field directions fill only " +
                                   text("%.1f", directions.sphereCoverage * 100.0) + " % of the " +
                                   std::to_string(kSphereBins) +
                                   " sphere bins; turn the sensor through more orientations.");
            }));
        list.push_back(criterion(
            "planarity", true, directions.planarity >= kNearPlanar, directions.planarity,
            kNearPlanar, "ratio", [&] {
                return std::string(
                    "Near-planar set: the field directions lie close to one plane, which cannot "
                    "support a 3D fit; use calibrate2d for turns about the vertical, or turn the "
                    "sensor through more orientations.");
            }));
    }
    const double residualPercent = report.after.magnitudeRms * 100.0;
    list.push_back(criterion(
        "residual", finiteCalibration, residualPercent <= kPoorResidualPercent, residualPercent,
        kPoorResidualPercent, "%", [&] {
            return std::string(
                "The calibrated magnitude still varies by " + text("%.2f", residualPercent) +
                " % RMS (" + text("%.3g", report.residualRmsInputUnits) +
                " input units), more than " + text("%.1f", kPoorResidualPercent) +
                " %: look for spikes, a nearby magnet or motion of the iron around the sensor.");
        }));
    const double mismatch = report.measuredInclinationDegrees - in.modelInclinationDegrees;
    list.push_back(
        criterion("angleSpread", finiteCalibration && haveAttitude,
                  report.after.angleSpreadDegrees <= kPoorAngleSpreadDegrees,
                  report.after.angleSpreadDegrees, kPoorAngleSpreadDegrees, "deg", [&] {
                      return std::string(
                          "Attitude and magnetometer disagree: the field-gravity angle varies by " +
                          text("%.2f", report.after.angleSpreadDegrees) +
                          " deg (SD); check the time alignment of the two and move more slowly.");
                  }));
    const bool mountingStated = std::isfinite(in.statedMountingRotationDegrees);
    const double rotationExcess =
        mountingStated ? std::fabs(report.rotationDegrees - in.statedMountingRotationDegrees)
                       : report.rotationDegrees;
    list.push_back(criterion(
        "rotation", finiteCalibration && haveAttitude && !in.attitudeFree,
        !report.improper && rotationExcess <= kPoorRotationDegrees, report.rotationDegrees,
        kPoorRotationDegrees, "deg", [&] {
            return std::string(
                report.improper
                    ? std::string(
                          "The soft-iron matrix mirrors the axes (negative determinant): check "
                          "the axis order and signs of the magnetometer against the attitude.")
                    : "The soft-iron matrix rotates the readings by " +
                          text("%.1f", report.rotationDegrees) + " deg" +
                          (mountingStated
                               ? " (stated mounting rotation " +
                                     text("%.1f", in.statedMountingRotationDegrees) + " deg)"
                               : std::string()) +
                          ": a rotation this large is an attitude or time-alignment error, or a "
                          "mounting rotation between magnetometer and attitude sensor; if the "
                          "sensor is mounted rotated, state it (--mounting-rotation).");
        }));
    // The cross-check: the attitude-free fit given by the caller, else the
    // ellipsoid model fitted here from the result's symmetric factor (the
    // least-squares solution does not depend on where a nearby start lies).
    const bool crossCheckable = !is2d && !in.attitudeFree && haveAttitude && finiteCalibration;
    HardSoftIron attitudeFree = in.crossCheck;
    double attitudeFreeIntensity = in.crossCheckIntensity;
    report.crossCheckFitted = false;
    if (crossCheckable && !in.haveCrossCheck && !report.improper &&
        in.readings.size() > quality::kEllipsoidParameters) {
        attitudeFree = quality::fitEllipsoidModel({report.symmetric, in.calibration.hardIron},
                                                  in.readings, target);
        attitudeFreeIntensity = target;
        report.crossCheckFitted = true;
    }
    const bool haveCrossCheck = crossCheckable && (in.haveCrossCheck || report.crossCheckFitted);
    // The heading grid's tilts, for the cross-check and the predicted heading
    // error, taken once.
    std::vector<quality::HeadingTilt> tilts;
    const bool uncertaintyFromSums = !(in.attitudeFree && finiteCalibration) && request.moments &&
                                     sums.raw.finite;
    if (haveCrossCheck || uncertaintyFromSums) tilts = quality::headingTilts(in.gravity);
    if (haveCrossCheck) {
        // The attitude-free fit cannot see a rotation (its S is symmetric), so
        // the result's symmetric factor is compared; the rotation has its own
        // criterion.
        HardSoftIron compared = in.calibration;
        compared.softIron = report.symmetric;
        report.crossCheck = quality::headingDifferenceOverTilts(
            attitudeFree, attitudeFreeIntensity, compared, tilts, siteInclination);
        if (!std::isfinite(report.crossCheck.largestDegrees)) {
            report.crossCheck.largestDegrees = 180.0;  // no attitude-free solution: disagreement
            report.crossCheck.rmsDegrees = 180.0;
        }
    }
    report.residualLagSeconds = kNaN;
    report.lagHeadingDegrees = kNaN;
    if (haveTimes && finiteCalibration) {
        // The attitude-free fit has not absorbed any of a lag (it never sees
        // the attitude), so its readings show the lag whole; the result's own
        // readings hide the part its S took up. A cross-check that failed is
        // no reference for this.
        const bool useAttitudeFree = haveCrossCheck && finite(attitudeFree) &&
                                     report.crossCheck.largestDegrees <= kPoorCrossCheckDegrees;
        const LagEstimate lag = estimateResidualLag(
            useAttitudeFree ? calibrate(attitudeFree, in.readings) : calibrated, in.gravity,
            in.time);
        report.residualLagSeconds = lag.seconds;
        report.lagHeadingDegrees = std::fabs(lag.seconds) * lag.rmsRate * kRadiansToDegrees;
    }
    std::vector<Vec3>().swap(calibrated);  // not read again: freed before the uncertainty
    list.push_back(
        criterion("lag", haveTimes && finiteCalibration && std::isfinite(report.lagHeadingDegrees),
                  report.lagHeadingDegrees <= kPoorLagHeadingDegrees, report.lagHeadingDegrees,
                  kPoorLagHeadingDegrees, "deg", [&] {
                      return std::string(
                          "The magnetometer " +
                          std::string(report.residualLagSeconds > 0.0 ? "lags" : "leads") +
                          " the attitude by about " +
                          text("%.0f", std::fabs(report.residualLagSeconds) * 1000.0) +
                          " ms, which at this log's rates costs about " +
                          text("%.1f", report.lagHeadingDegrees) +
                          " deg of heading: align the two in time (--lag) or move more slowly.");
                  }));
    list.push_back(criterion(
        "crossCheck", haveCrossCheck, report.crossCheck.largestDegrees <= kPoorCrossCheckDegrees,
        report.crossCheck.largestDegrees, kPoorCrossCheckDegrees, "deg", [&] {
            return std::string(
                "The " + std::string(kindName(in.kind)) +
                " and the independent attitude-free fit disagree by up to " +
                text("%.1f", report.crossCheck.largestDegrees) +
                " deg of heading: one of them is wrong; check the attitude, its time alignment and "
                "the coverage.");
        }));
    if (in.attitudeFree && finiteCalibration) {
        report.uncertainty = ellipsoidFitUncertainty(in.calibration, in.readings, in.gravity,
                                                     target, siteInclination);
    } else if (uncertaintyFromSums) {
        report.uncertainty = quality::bulkUncertaintyFromSums(in.calibration, sums.moments, n,
                                                              tilts, target, siteInclination);
    } else if (!is2d && finiteCalibration && haveAttitude) {
        // Too few or non-finite readings: not computed, with its reason.
        report.uncertainty = bulkFitUncertainty(in.calibration, in.readings, in.gravity, target,
                                                siteInclination);
    } else {
        report.uncertainty = bulkFitUncertainty({}, {}, {}, kNaN, kNaN);  // not computed
    }
    const double predicted = report.uncertainty.predictedHeadingErrorDegrees;
    list.push_back(criterion(
        "predictedHeading", !is2d && finiteCalibration && std::isfinite(siteInclination),
        predicted <= kPoorPredictedHeadingDegrees, predicted, kPoorPredictedHeadingDegrees, "deg",
        [&] {
            return std::string(
                std::isfinite(predicted)
                    ? "The parameter uncertainty alone implies " + text("%.2f", predicted) +
                          " deg RMS of heading error: collect more readings over more orientations."
                    : std::string(
                          "The parameter uncertainty cannot be computed (too few readings or "
                          "a degenerate set): collect more readings over more orientations."));
        }));

    for (const Criterion& c : list) {
        if (c.applied && !c.passed) {
            report.poor = true;
        }
    }

    // Advice. The location check is advice: a wrong field model scales S
    // (the calibrated magnitude is off) but leaves the heading as it is.
    if (finiteCalibration && haveModel && haveAttitude &&
        std::fabs(mismatch) > kInclinationMismatchDegrees) {
        report.warnings.push_back(
            "The location or the field model does not match: measured inclination " +
            text("%.1f", report.measuredInclinationDegrees) + " deg, model " +
            text("%.1f", in.modelInclinationDegrees) +
            " deg; check the latitude and longitude (not swapped, in degrees): the calibrated "
            "magnitude is scaled to the model's intensity.");
    }
    if (!in.attitudes.empty()) {
        std::string degrees = request.attitudes != nullptr ? degreesWarningOf(sums.largestPitch)
                                                            : degreesWarning(in.attitudes);
        if (!degrees.empty()) {
            report.warnings.push_back(std::move(degrees));
        }
    }
    const double lagSeconds = std::isfinite(in.lagSeconds) ? in.lagSeconds : report.residualLagSeconds;
    const bool lagFailed = !list.empty() && std::any_of(list.begin(), list.end(), [](const Criterion& c) {
        return c.name == "lag" && c.applied && !c.passed;
    });
    if (!lagFailed && std::isfinite(lagSeconds) && std::fabs(lagSeconds) > kLagWarningSeconds) {
        report.warnings.push_back(
            "The magnetometer " + std::string(lagSeconds > 0.0 ? "lags" : "leads") +
            " the attitude by about " + text("%.0f", std::fabs(lagSeconds) * 1000.0) +
            " ms: correct the time alignment (--lag) or move more slowly.");
    }
    // Rates: the gyroscope's when given, else the turn between consecutive
    // attitudes over their time step (a measured yaw needed for the full turn).
    std::vector<double> rates(in.angularRates.begin(), in.angularRates.end());
    if (rates.empty() && in.attitudeHasYaw && in.attitudes.size() == in.readings.size() &&
        in.time.size() == in.readings.size()) {
        for (std::size_t i = 1; i < in.attitudes.size(); ++i) {
            const double step = in.time[i] - in.time[i - 1];
            double a[9];
            double b[9];
            buildAttitudeMatrix(in.attitudes[i - 1].data(), a);
            buildAttitudeMatrix(in.attitudes[i].data(), b);
            // Angle of A·Bᵀ: trace = 1 + 2·cos(angle); both column-major.
            double trace = 0.0;
            for (std::size_t r = 0; r < 3; ++r) {
                for (std::size_t k = 0; k < 3; ++k) {
                    trace += a[r + 3 * k] * b[r + 3 * k];
                }
            }
            if (step > 0.0 && std::isfinite(trace)) {
                rates.push_back(std::acos(std::clamp((trace - 1.0) * 0.5, -1.0, 1.0)) / step);
            }
        }
    }
    if (!rates.empty()) {
        const std::vector<double>& angularRates = rates;
        std::size_t fast = 0;
        for (double rate : angularRates) {
            if (rate * kRadiansToDegrees > kFastRateDegreesPerSecond) {
                ++fast;
            }
        }
        const double share = static_cast<double>(fast) / static_cast<double>(angularRates.size());
        // With sample times the residual lag is measured; when it costs less
        // than half its threshold the fast motion has done no harm to warn of.
        const bool lagShownHarmless = std::isfinite(report.lagHeadingDegrees) &&
                                      report.lagHeadingDegrees <= 0.5 * kPoorLagHeadingDegrees;
        if (share > kFastShareWarning && !lagShownHarmless) {
            report.warnings.push_back(
                text("%.0f", share * 100.0) + " % of the readings turn faster than " +
                text("%.0f", kFastRateDegreesPerSecond) +
                " deg/s, where a few milliseconds between magnetometer and attitude become "
                "degrees of error: move more slowly or correct the time alignment (--lag).");
        }
    }
    if (std::isfinite(in.gaussPerUnit) && std::isfinite(in.referenceIntensityGauss) &&
        medianUsable) {
        const double ratio = rawMedian * in.gaussPerUnit / in.referenceIntensityGauss;
        if (!(ratio <= kFieldRatioWarning && ratio >= 1.0 / kFieldRatioWarning)) {
            report.warnings.push_back(
                "The readings' median magnitude is " + text("%.3g", rawMedian * in.gaussPerUnit) +
                " G in the stated unit, the field model gives " +
                text("%.3g", in.referenceIntensityGauss) +
                " G: check the unit of the readings and the location, and keep magnets away.");
        }
    }
    return report;
}

}  // namespace

QualityReport assessQuality(const QualityInput& in) { return assess(in); }

QualityReport assessQualityOf(const QualityView& in) { return assess(in); }

}  // namespace thulcara
