// calibrate(): the high-level calibration of thulcara/calibration.hpp.
//
// Order of work: check the inputs, pick the attitude, take the reference
// field, align the magnetic stream in time, rescale, fit, split the rotation
// off S, and fill the per-sample data of the summary.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "alignment/time_alignment.h"
#include "api/heading_lanes.h"
#include "bulk3d/bulk_calibration3d.h"
#include "calibration2d/bulk_calibration2d.h"
#include "ellipsoid/ellipsoid_fit.h"
#include "linalg/svd3x3.h"
#include "models/reference_field.h"
#include "quality/quality_view.h"
#include "refinement/bulk_refinement.h"
#include "refinement/plain_cost_lanes.h"
#include "thulcara/calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sequential filter's fixed initial state (0.4·I) suits readings of
// magnitude near 2.5.
constexpr double kFilterInputMagnitude = 2.5;
// The bulk 3D method-1 start, S = (B / 2.06)·I with h = 0, maps readings of
// magnitude 2.06 to the reference intensity B; scaled to B instead, its
// Gauss–Newton run starts a factor 2.06/B too small and ends in a poor minimum.
constexpr double kMethodOneInputMagnitude = 2.06;

// State index of S(r, c) in the 13-element state.
constexpr int kStateIndexOfS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};

struct Destroy {
    void operator()(emxArray_real_T* array) const { emxDestroyArray_real_T(array); }
};
using Wrapper = std::unique_ptr<emxArray_real_T, Destroy>;

/// N × 3 column-major copy of vectors, each multiplied by scale, and its
/// wrapper record. Throws std::length_error when 3N does not fit the record's
/// 32-bit count, std::bad_alloc when the wrapper cannot be made.
class ArrangedSet {
public:
    ArrangedSet(std::span<const Vec3> vectors, double scale) {
        const std::size_t n = vectors.size();
        if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 3)) {
            throw std::length_error("calibrate: too many readings for the bulk fits (3N > 2^31 - 1)");
        }
        data_.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                data_[i + n * k] = vectors[i][k] * scale;
            }
        }
        wrapper_.reset(emxCreateWrapper_real_T(data_.data(), static_cast<std::int32_t>(n), 3));
        if (!wrapper_) {
            throw std::bad_alloc();
        }
    }
    const emxArray_real_T* get() const { return wrapper_.get(); }

private:
    std::vector<double> data_;
    Wrapper wrapper_;
};

HardSoftIron notANumber() {
    HardSoftIron c;
    c.softIron.fill(kNaN);
    c.hardIron.fill(kNaN);
    return c;
}

/// A result for k·m mapped back to m: S = S'·k, h = h'/k.
HardSoftIron mappedBack(const HardSoftIron& scaled, double k) {
    HardSoftIron c;
    for (std::size_t i = 0; i < 9; ++i) c.softIron[i] = scaled.softIron[i] * k;
    for (std::size_t i = 0; i < 3; ++i) c.hardIron[i] = scaled.hardIron[i] / k;
    return c;
}

HardSoftIron fromState(const double* state) {
    HardSoftIron c;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 3; ++col) {
            c.softIron[3 * r + col] = state[kStateIndexOfS[r][col]];
        }
        c.hardIron[r] = state[9 + r];
    }
    return c;
}

void requireLength(std::size_t given, std::size_t needed, const char* name) {
    if (given != needed) {
        throw std::invalid_argument(std::string("calibrate: ") + name + " has " +
                                    std::to_string(given) + " entries, the readings " +
                                    std::to_string(needed));
    }
}

bool needsReferenceField(CalibrationKind kind) { return kind != CalibrationKind::SequentialFilter; }

LeastSquaresLoss toLoss(RobustLoss loss) {
    switch (loss) {
        case RobustLoss::Huber: return LeastSquaresLoss::kHuber;
        case RobustLoss::Cauchy: return LeastSquaresLoss::kCauchy;
        case RobustLoss::None: break;
    }
    return LeastSquaresLoss::kPlain;
}

std::vector<Vec3> scaledCopy(std::span<const Vec3> readings, double k) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) out.push_back({m[0] * k, m[1] * k, m[2] * k});
    return out;
}

/// The cost checks taken along by the soft-iron choice's pass over the
/// readings (see fitAttitudeAided): the two states, the fit's scale and the
/// squared reference intensity, and the sums they fill.
struct CostPass {
    std::array<const std::array<double, 13>*, 2> states;
    double scale = 1.0;
    double referenceSquared = 0.0;
    plain_cost::Sums sums;
};

std::array<double, 2> headingResiduals(const std::array<const HardSoftIron*, 2>& calibrations,
                                       std::span<const Vec3> readings, std::span<const Vec3> attitude,
                                       std::span<const Vec3> gravity, CostPass* cost = nullptr);

/// The soft-iron choice's two heading residuals for the Gauss–Newton result,
/// when they were taken in the same pass as its cost checks: calibrate()
/// uses them where its choice is between that same result and its
/// symmetric part over the same readings, and computes them anew otherwise.
struct EarlyHeadingResiduals {
    bool computed = false;
    HardSoftIron general;
    const Vec3* readings = nullptr;
    const Vec3* attitude = nullptr;
    const Vec3* gravity = nullptr;
    std::size_t count = 0;
    std::array<double, 2> residuals{};

    [[nodiscard]] bool appliesTo(const HardSoftIron& g, std::span<const Vec3> r, std::span<const Vec3> a,
                                 std::span<const Vec3> u) const {
        const auto same = [](const std::array<double, 9>& x, const std::array<double, 9>& y) {
            return std::memcmp(x.data(), y.data(), sizeof x) == 0;
        };
        return computed && same(general.softIron, g.softIron) &&
               std::memcmp(general.hardIron.data(), g.hardIron.data(), sizeof g.hardIron) == 0 &&
               readings == r.data() && attitude == a.data() && gravity == u.data() && count == r.size() &&
               count == a.size() && count == u.size();
    }
};

/// The bulk 3D fit on readings scaled by k, mapped back: Gauss–Newton as the
/// entry points compute it; the damped refinement from the same start when
/// Gauss–Newton gives a non-finite state or ends with a higher cost than its
/// start, or when a robust loss is asked for. gravity: the directions of the
/// attitudes, built once for the fit and the summary (the fit takes them as
/// they are rather than building its own).
///
/// With headingAttitude given (the soft-iron choice will compare the result's
/// heading residuals with its symmetric part's), the cost checks run inside
/// that comparison's pass over the same readings, whose residuals are kept
/// in early: one pass over the readings instead of two.
HardSoftIron fitAttitudeAided(std::span<const Vec3> readings, std::span<const Vec3> gravity,
                              const ReferenceField& field, const CalibrationOptions& options,
                              double k, CalibrationSummary& summary,
                              std::span<const Vec3> headingAttitude, EarlyHeadingResiduals& early) {
    std::array<double, 13> x0{};
    if (options.startState) {
        // The given state is in the input unit; the fit sees k·m.
        x0 = *options.startState;
        for (std::size_t i = 0; i < 9; ++i) x0[i] = (*options.startState)[i] / k;
        for (std::size_t i = 9; i < 12; ++i) x0[i] = (*options.startState)[i] * k;
    }
    const Bulk3dFit fit = [&] {
        if (options.fusedMultiplyAdd) {
            // The fused multiply-add kernel reads column-major records: the
            // copies live only for the Gauss–Newton run.
            const ArrangedSet magnetic(readings, k);
            const ArrangedSet up(gravity, 1.0);
            if (!options.startState) {
                buildInitialState3dWithField(magnetic.get(), field.horizontal, field.vertical,
                                             options.startMethod, x0.data());
            }
            return fitBulk3dFromGravity(x0.data(), magnetic.get(), up.get(), field.horizontal,
                                        field.vertical, NormalEquationsEvaluation::kFusedMultiplyAdd);
        }
        // The exact path reads the caller's rows in place, k·m formed as it
        // reads them: the same bits as the column-major copies, without them.
        MeasurementRows rows;
        rows.magnetic = readings.empty() ? nullptr : readings.front().data();
        rows.gravity = gravity.empty() ? nullptr : gravity.front().data();
        rows.count = static_cast<std::int64_t>(readings.size());
        rows.scale = k;
        if (!options.startState) {
            buildInitialState3dFromRows(rows, field.horizontal, field.vertical, options.startMethod,
                                        x0.data());
        }
        return fitBulk3dFromRows(x0.data(), rows, field.horizontal, field.vertical);
    }();
    summary.solver = Solver::GaussNewton;
    summary.iterations = fit.iterations;
    if (!fit.completed) {
        summary.failure = "the bulk fit could not allocate its working storage";
        return notANumber();
    }
    std::array<double, 13> state{};
    for (std::size_t i = 0; i < 13; ++i) state[i] = fit.state[i];

    // The costs and the damped refinement see k·m too, formed as they read.
    std::array<double, 2> costs{};
    const HardSoftIron fitted = mappedBack(fromState(state.data()), k);
    if (!headingAttitude.empty() && headingAttitude.size() == readings.size() &&
        gravity.size() == readings.size() && isFinite(fitted)) {
        const HardSoftIron symmetric{polarSplit(fitted.softIron).symmetric, fitted.hardIron};
        CostPass pass{{&x0, &state}, k, field.intensity * field.intensity, {}};
        early.residuals = headingResiduals({&fitted, &symmetric}, readings, headingAttitude, gravity, &pass);
        early.computed = true;
        early.general = fitted;
        early.readings = readings.data();
        early.attitude = headingAttitude.data();
        early.gravity = gravity.data();
        early.count = readings.size();
        costs = pass.sums.costs();
    } else {
        costs = bulkPlainCosts({&x0, &state}, readings, gravity, field.intensity, k);
    }
    const double startCost = costs[0];
    const double endCost = costs[1];
    const bool diverged = !std::isfinite(endCost);
    const bool worse = !diverged && std::isfinite(startCost) && endCost > startCost;
    const bool robust = options.loss != RobustLoss::None;
    if (diverged || worse || robust) {
        LeastSquaresOptions lm;
        lm.loss = toLoss(options.loss);
        lm.lossScale = options.lossScale;
        // The fallback starts where Gauss–Newton started. A robust fit
        // starts from the robust attitude-free ellipsoid fit (outliers also
        // corrupt the mid-range start and the plain fit), with x12 = −V;
        // where that fit fails, from the Gauss–Newton result.
        std::array<double, 13> from = (diverged || worse) ? x0 : state;
        if (robust && !diverged && !worse) {
            const EllipsoidFit ellipsoid = fitEllipsoid(scaledCopy(readings, k), field.intensity, lm);
            if (ellipsoid.ok) {
                for (std::size_t r = 0; r < 3; ++r) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        from[static_cast<std::size_t>(kStateIndexOfS[r][c])] = ellipsoid.result.softIron[3 * r + c];
                    }
                    from[9 + r] = ellipsoid.result.hardIron[r];
                }
                from[12] = -field.vertical;
            }
        }
        const BulkRefinement refined = refineBulk3d(from, readings, gravity, field.intensity, lm, k);
        if (refined.result.stop != LeastSquaresStop::kNotFinite) {
            state = refined.state;
            summary.solver = Solver::LevenbergMarquardt;
            summary.iterations = refined.result.iterations;
            summary.solverNote =
                diverged ? "Gauss-Newton diverged; damped refinement from the same start"
                : worse  ? "Gauss-Newton ended worse than its start; damped refinement from the same start"
                         : std::string(robustLossName(options.loss)) + " loss";
        } else if (diverged) {
            summary.solverNote = "Gauss-Newton diverged and the start is not finite";
        }
    }
    return mappedBack(fromState(state.data()), k);
}

/// The attitude-free ellipsoid fit on readings scaled by k, mapped back.
HardSoftIron fitEllipsoidOnly(std::span<const Vec3> readings, double intensity,
                              const CalibrationOptions& options, double k,
                              CalibrationSummary& summary) {
    LeastSquaresOptions lm;
    lm.loss = toLoss(options.loss);
    lm.lossScale = options.lossScale;
    const EllipsoidFit fit = fitEllipsoid(scaledCopy(readings, k), intensity, lm);
    summary.solver = Solver::Ellipsoid;
    summary.iterations = fit.refinement.iterations;
    if (!fit.ok) {
        summary.failure = fit.failure;
        return notANumber();
    }
    return mappedBack(fit.result, k);
}

HardSoftIron fitPlanar(std::span<const Vec3> readings, std::span<const Vec3> attitude,
                       const ReferenceField& field, double k, CalibrationSummary& summary) {
    const ArrangedSet magnetic(readings, k);
    const ArrangedSet ypr(attitude, 1.0);
    double columnMajor[9];
    double vector[3];
    bulkCalibrate2dWithField(magnetic.get(), ypr.get(), field.horizontal, field.vertical,
                             columnMajor, vector);
    summary.solver = Solver::Planar2d;
    HardSoftIron scaled;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) scaled.softIron[3 * r + c] = columnMajor[r + 3 * c];
        scaled.hardIron[r] = vector[r];
    }
    return mappedBack(scaled, k);
}

std::array<double, 13> stateMappedBack(const double* state, double k) {
    std::array<double, 13> mapped{};
    for (std::size_t j = 0; j < 13; ++j) mapped[j] = state[j];
    for (std::size_t j = 0; j < 9; ++j) mapped[j] = state[j] * k;
    for (std::size_t j = 9; j < 12; ++j) mapped[j] = state[j] / k;
    return mapped;
}

HardSoftIron runFilter(std::span<const Vec3> readings, std::span<const Vec3> gravity,
                       double k, bool keepTrajectory, CalibrationSummary& summary) {
    double state[13];
    std::vector<double> covariance(169);
    TCHSI3DSEQ_initialize(state, covariance.data());
    if (keepTrajectory) {
        summary.trajectory.reserve(readings.size());
    }
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const double scaled[3] = {readings[i][0] * k, readings[i][1] * k, readings[i][2] * k};
        TCHSI3DSEQ_runFilterStep(scaled, gravity[i].data(), state, covariance.data(), state);
        if (keepTrajectory) {
            summary.trajectory.push_back(stateMappedBack(state, k));
        }
    }
    summary.solver = Solver::SequentialFilter;
    summary.iterations = static_cast<int>(
        std::min<std::size_t>(readings.size(), std::numeric_limits<int>::max()));
    summary.finalState = stateMappedBack(state, k);
    HardSoftIron scaled;
    // TCHSI_extractHsi writes S row-major.
    TCHSI_extractHsi(state, scaled.softIron.data(), scaled.hardIron.data());
    return mappedBack(scaled, k);
}

/// The attitude-free ellipsoid fit of the fitted readings, where calibrate()
/// already ran it (its own cross-check): the quality report's cross-check is
/// the same fit and takes it instead of fitting again.
struct EllipsoidOfReadings {
    bool computed = false;
    bool ok = false;
    HardSoftIron result;  ///< mapped back to the input unit, S before any split
};

CalibrationSummary calibrateWith(const CalibrationInput& input, const CalibrationOptions& options,
                                 const bool withQuality);

/// The quality report of a finished summary, with the attitude-free fit of
/// the same readings as the cross-check of an attitude-aided 3D fit or the
/// filter. readings, gravity: the fitted set and its gravity directions
/// (views; the summary keeps its own copies only when asked to). The report
/// reads the input's arrays in place where the fitted set is the whole input,
/// and picks the fitted samples' entries otherwise.
void fillQuality(const CalibrationInput& input, const CalibrationOptions& options,
                 std::span<const Vec3> attitude, const EllipsoidOfReadings& ellipsoid,
                 std::span<const Vec3> readings, std::span<const Vec3> gravity,
                 CalibrationSummary& summary) {
    QualityView q;
    switch (summary.kind) {
        case CalibrationKind::AttitudeAided3d: q.kind = FitKind::Bulk3d; break;
        case CalibrationKind::Ellipsoid3d:
            q.kind = FitKind::Bulk3d;
            q.attitudeFree = true;
            break;
        case CalibrationKind::Planar2d: q.kind = FitKind::Bulk2d; break;
        case CalibrationKind::SequentialFilter: q.kind = FitKind::Filter; break;
    }
    q.calibration = summary.calibration;
    q.intensity = summary.targetMagnitude;
    const std::vector<std::size_t>& indices = summary.sampleIndices;
    const bool indexed = indices.size() == readings.size();
    // The indices increase, so as many as the input's samples are all of them.
    const bool wholeInput = indexed && indices.size() == input.magnetic.size();
    std::vector<Vec3> pickedAttitudes;
    if (indexed && !attitude.empty()) {
        if (wholeInput) {
            q.attitudes = attitude;
        } else {
            pickedAttitudes.reserve(indices.size());
            for (std::size_t i : indices) pickedAttitudes.push_back(attitude[i]);
            q.attitudes = pickedAttitudes;
        }
    }
    // A yaw that never changes (an accelerometer's attitude handed over as
    // yaw, pitch, roll with yaw 0) measures no heading.
    q.attitudeHasYaw = summary.attitude == AttitudeSource::YawPitchRoll &&
                       std::any_of(q.attitudes.begin(), q.attitudes.end(), [&](const Vec3& a) {
                           return a[0] != q.attitudes.front()[0];
                       });
    if (summary.haveDipole || (summary.fieldOverridden && options.fieldInclination)) {
        q.modelInclinationDegrees = summary.field.inclinationDegrees;
    }
    q.statedMountingRotationDegrees = options.mountingRotationDegrees;
    q.gaussPerUnit = summary.gaussPerInputUnit;
    if (summary.haveReferenceField) q.referenceIntensityGauss = summary.field.intensity;
    if (!summary.lag.applied) q.lagSeconds = summary.lag.estimatedSeconds;
    // The fast-motion advice is to align the streams in time; once they are
    // aligned it no longer applies.
    std::vector<double> angularRates;
    if (!summary.lag.applied && !input.gyroscope.empty() && indexed) {
        angularRates.reserve(indices.size());
        for (std::size_t i : indices) {
            const Vec3& w = input.gyroscope[i];
            angularRates.push_back(std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
        }
        q.angularRates = angularRates;
    }
    std::vector<double> pickedTime;
    if (!input.time.empty() && indexed) {
        if (wholeInput) {
            q.time = input.time;
        } else {
            pickedTime.reserve(indices.size());
            for (std::size_t i : indices) pickedTime.push_back(input.time[i]);
            q.time = pickedTime;
        }
    }
    summary.crossCheck = notANumber();
    const bool crossCheckable = summary.kind == CalibrationKind::AttitudeAided3d ||
                                summary.kind == CalibrationKind::SequentialFilter;
    if (options.crossCheck && crossCheckable && isFinite(summary.calibration) && ellipsoid.computed) {
        // calibrate() of the readings alone would give this fit with the
        // symmetric soft iron (its automatic model without a yaw).
        if (ellipsoid.ok && isFinite(ellipsoid.result)) {
            const HardSoftIron other{polarSplit(ellipsoid.result.softIron).symmetric, ellipsoid.result.hardIron};
            if (isFinite(other)) {
                summary.crossCheck = other;
                q.haveCrossCheck = true;
                q.crossCheck = other;
                q.crossCheckIntensity = summary.targetMagnitude;
            }
        }
    } else if (options.crossCheck && crossCheckable && isFinite(summary.calibration)) {
        CalibrationInput readingsOnly;
        readingsOnly.magnetic = readings;  // the fitted (aligned) set
        CalibrationOptions free;
        free.kind = CalibrationKind::Ellipsoid3d;
        free.attitude = AttitudeSource::None;
        free.latitude = options.latitude;
        free.longitude = options.longitude;
        free.fieldIntensity = summary.targetMagnitude;
        if (summary.haveReferenceField) free.fieldInclination = summary.field.inclinationDegrees;
        free.crossCheck = false;
        free.perSampleData = false;
        // Only its calibration is read: no quality report of its own.
        const CalibrationSummary other = calibrateWith(readingsOnly, free, false);
        if (other.failure.empty() && isFinite(other.calibration)) {
            summary.crossCheck = other.calibration;
            q.haveCrossCheck = true;
            q.crossCheck = other.calibration;
            q.crossCheckIntensity = other.targetMagnitude;
        }
    }
    q.readings = readings;
    q.gravity = gravity;
    summary.quality = assessQualityOf(q);
    if (summary.kind == CalibrationKind::Planar2d && summary.quality.refused) {
        summary.quality.poor = true;
    }
}

// The cross-check needs readings spread over the sphere: the smallest over
// the largest eigenvalue of the calibrated directions' scatter at least this
// (1 for a uniform sphere, 0 for a plane).
constexpr double kCrossCheckMinimumSpread = 0.1;

/// Every s-th reading from the first, s = ⌈N / kCrossCheckSamples⌉, when
/// there are more than kCrossCheckSamples; empty (meaning: every reading)
/// otherwise. The stride runs through the log in time order, so the subset
/// keeps the orientations the log sweeps through, and it does not depend on
/// anything but N. Why kCrossCheckSamples suffice for a 2-degree check: the
/// ellipsoid fit's parameters have a standard error of about σ/√n of the
/// field (σ the relative noise per reading, a few per cent at most), about
/// 0.02° of heading at n = 20 000, and the RMS disagreement over n readings
/// is known to about 1/√(2n) of itself, 0.5 %: far inside the 2-degree limit.
std::vector<Vec3> crossCheckSubsample(std::span<const Vec3> readings) {
    const std::size_t n = readings.size();
    if (n <= kCrossCheckSamples) return {};
    const std::size_t stride = (n + kCrossCheckSamples - 1) / kCrossCheckSamples;
    std::vector<Vec3> out;
    out.reserve(n / stride + 1);
    for (std::size_t i = 0; i < n; i += stride) out.push_back(readings[i]);
    return out;
}

/// Smallest over largest eigenvalue of the covariance of the unit
/// directions of fields (1 for directions spread evenly over the sphere, 0
/// for directions on a cone or a great circle).
double directionSpread(std::span<const Vec3> fields) {
    std::vector<Vec3> unit;
    unit.reserve(fields.size());
    Vec3 mean{};
    for (const Vec3& f : fields) {
        const double length = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        if (!(length > 0.0) || !std::isfinite(length)) continue;
        unit.push_back({f[0] / length, f[1] / length, f[2] / length});
        for (std::size_t k = 0; k < 3; ++k) mean[k] += unit.back()[k];
    }
    if (unit.empty()) return 0.0;
    for (double& m : mean) m /= static_cast<double>(unit.size());
    double covariance[9] = {};
    for (const Vec3& d : unit) {
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c) covariance[r + 3 * c] += (d[r] - mean[r]) * (d[c] - mean[c]);
    }
    double u[9];
    double sv[3];
    double v[9];
    computeSvd3x3(covariance, u, sv, v);
    return sv[0] > 0.0 ? sv[2] / sv[0] : 0.0;
}

/// RMS (degrees) of the angle between the directions two calibrations give
/// the same readings, scaled by intensity / horizontal intensity: near the
/// heading difference the two would give a level sensor, and needs no
/// attitude.
double headingDisagreement(const HardSoftIron& a, const HardSoftIron& b,
                           std::span<const Vec3> readings, const ReferenceField& field) {
    const std::vector<Vec3> ua = applyCalibration(a, readings);
    const std::vector<Vec3> ub = applyCalibration(b, readings);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Vec3& p = ua[i];
        const Vec3& q = ub[i];
        const Vec3 cross{p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
        const double angle = std::atan2(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]),
                                        p[0] * q[0] + p[1] * q[1] + p[2] * q[2]);
        if (!std::isfinite(angle)) continue;
        sum += angle * angle;
        ++count;
    }
    if (count == 0 || !(field.horizontal > 0.0)) return kNaN;
    return std::sqrt(sum / static_cast<double>(count)) * field.intensity / field.horizontal * 180.0 /
           3.141592653589793;
}

/// std::remainder(a, 2π). Where |a| ≤ 3 (below π) that remainder is a itself,
/// exactly, so the library call is left for the rare larger angle.
double remainderOfTurn(double a) {
    return std::fabs(a) <= 3.0 ? a : std::remainder(a, 2.0 * 3.141592653589793);
}

/// RMS (degrees) of the tilt-compensated heading of the calibrated readings
/// against the attitude's yaw, after removing the circular mean offset, for
/// each of two calibrations in one pass. The attitude C = Rx(roll)·Ry(pitch)·
/// Rz(yaw) gives Rz(yaw)·f = Ry(pitch)ᵀ·Rx(roll)ᵀ·b, whose heading is
/// atan2(−y, x); with the gravity direction u = (sin p, −sin r·cos p,
/// −cos r·cos p) of the same attitude that is cos p times (x, −y) =
/// (b₀ − u₀·(u·b), u₂·b₁ − u₁·b₂), so the fitted set's gravity directions
/// level the readings without another sine or cosine of pitch and roll (the
/// sign of cos p, negative beyond ±90° of pitch, turns the heading by half a
/// turn). The error e against the yaw ψ is one atan2 of the cross and dot
/// products of the heading and yaw directions, and its sine and cosine (for
/// the circular mean) are those products over the heading's length. The
/// yaw's sine and cosine and the arc tangents are taken eight readings at a
/// time (api/heading_lanes.h). NaN without usable samples; a reading whose
/// level component is zero or not finite is left out.
/// What headingResiduals gathers: the errors of each calibration and the
/// sums of their sines and cosines.
struct HeadingErrors {
    std::array<std::vector<double>, 2> error;
    std::array<double, 2> sumSin{};
    std::array<double, 2> sumCos{};
};

/// The error of every reading against the yaw, eight readings at a time
/// (the last block padded with its last reading, whose copies are not
/// taken); a block with a yaw the lanes do not cover (not finite, or beyond
/// kLaneAngleLimit) takes the C library's sine and cosine, a comparison
/// whose products are not finite or both zero the C library's arc tangent.
THULCARA_HSI_LANES_INLINE void headingBlocksOf(const std::array<const HardSoftIron*, 2>& calibrations,
                                                std::span<const Vec3> readings,
                                                std::span<const Vec3> attitude,
                                                std::span<const Vec3> gravity, std::size_t n,
                                                HeadingErrors& out, CostPass* cost) {
    using heading::Lanes;
    using heading::kLanes;
    // sine, cosine: cross / length and dot / length, divided in the lanes
    // (the same quotients as one at a time), added in reading order.
    const auto take = [&](std::size_t k, double cross, double dot, double length, double e,
                          double sine, double cosine) {
        if (!(length > 0.0) || !std::isfinite(length)) return;
        if (!std::isfinite(e)) e = std::atan2(cross, dot);
        if (!std::isfinite(e)) return;
        out.error[k].push_back(e);
        out.sumSin[k] += sine;
        out.sumCos[k] += cosine;
    };
    for (std::size_t start = 0; start < n; start += kLanes) {
        const std::size_t count = std::min<std::size_t>(kLanes, n - start);
        Lanes yaw;
        Lanes turn;
        Lanes u[3];
        Lanes m[3];
        bool lanes = true;
        if (count == static_cast<std::size_t>(kLanes)) {
            // A whole block: the rows taken apart by axis with shuffles.
            Lanes angles[3];
            heading::deinterleave(attitude[start].data(), angles);
            heading::deinterleave(gravity[start].data(), u);
            heading::deinterleave(readings[start].data(), m);
            yaw = angles[0];
            // remainderOfTurn leaves a pitch of at most 3 in size as it is.
            bool small = true;
            for (int l = 0; l < kLanes; ++l) {
                small = small && std::fabs(angles[1][l]) <= 3.0;
                lanes = lanes && std::fabs(yaw[l]) <= heading::kLaneAngleLimit;
            }
            if (small) {
                turn = heading::select(heading::absolute(angles[1]) > heading::splat(0.5 * 3.141592653589793),
                                       heading::splat(-1.0), heading::splat(1.0));
            } else {
                for (int l = 0; l < kLanes; ++l) {
                    turn[l] = std::fabs(remainderOfTurn(angles[1][l])) > 0.5 * 3.141592653589793 ? -1.0 : 1.0;
                }
            }
        } else {
            for (int l = 0; l < kLanes; ++l) {
                const std::size_t i = start + std::min<std::size_t>(static_cast<std::size_t>(l), count - 1);
                yaw[l] = attitude[i][0];
                turn[l] = std::fabs(remainderOfTurn(attitude[i][1])) > 0.5 * 3.141592653589793 ? -1.0 : 1.0;
                for (int c = 0; c < 3; ++c) {
                    u[c][l] = gravity[i][static_cast<std::size_t>(c)];
                    m[c][l] = readings[i][static_cast<std::size_t>(c)];
                }
                lanes = lanes && std::fabs(yaw[l]) <= heading::kLaneAngleLimit;
            }
        }
        if (cost != nullptr) {
            plain_cost::addBlock(cost->states, m, u, cost->scale, cost->referenceSquared, count, cost->sums);
        }
        Lanes sy;
        Lanes cy;
        if (lanes) {
            heading::sineCosine(yaw, sy, cy);
        } else {
            for (int l = 0; l < kLanes; ++l) {
                sy[l] = std::sin(yaw[l]);
                cy[l] = std::cos(yaw[l]);
            }
        }
        for (std::size_t k = 0; k < 2; ++k) {
            const HardSoftIron& cal = *calibrations[k];
            Lanes d[3];
            for (int c = 0; c < 3; ++c) d[c] = m[c] - heading::splat(cal.hardIron[static_cast<std::size_t>(c)]);
            Lanes b[3];
            for (std::size_t r = 0; r < 3; ++r) {
                b[r] = heading::splat(cal.softIron[3 * r]) * d[0] +
                       heading::splat(cal.softIron[3 * r + 1]) * d[1] +
                       heading::splat(cal.softIron[3 * r + 2]) * d[2];
            }
            const Lanes along = u[0] * b[0] + u[1] * b[1] + u[2] * b[2];
            const Lanes hx = turn * (b[0] - u[0] * along);
            const Lanes hy = turn * (u[2] * b[1] - u[1] * b[2]);
            const Lanes cross = hy * cy - hx * sy;
            const Lanes dot = hx * cy + hy * sy;
            const Lanes length = heading::squareRoot(hx * hx + hy * hy);
            Lanes e = heading::splat(std::numeric_limits<double>::quiet_NaN());
            bool regular = lanes;
            for (int l = 0; l < kLanes && regular; ++l) {
                regular = std::isfinite(cross[l]) && std::isfinite(dot[l]) &&
                          (cross[l] != 0.0 || dot[l] != 0.0);
            }
            if (regular) e = heading::arcTangent2(cross, dot);
            const Lanes sine = cross / length;
            const Lanes cosine = dot / length;
            for (std::size_t l = 0; l < count; ++l) {
                const int lane = static_cast<int>(l);
                take(k, cross[lane], dot[lane], length[lane], e[lane], sine[lane], cosine[lane]);
            }
        }
    }
}

void headingBlocks(const std::array<const HardSoftIron*, 2>& calibrations,
                   std::span<const Vec3> readings, std::span<const Vec3> attitude,
                   std::span<const Vec3> gravity, std::size_t n, HeadingErrors& out, CostPass* cost) {
    headingBlocksOf(calibrations, readings, attitude, gravity, n, out, cost);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define THULCARA_HSI_HEADING_AVX512 1
// The same blocks with the eight lanes in one AVX-512 register (the same
// bits: element by element IEEE arithmetic either way).
__attribute__((target("avx512f"))) void headingBlocksAvx512(
    const std::array<const HardSoftIron*, 2>& calibrations, std::span<const Vec3> readings,
    std::span<const Vec3> attitude, std::span<const Vec3> gravity, std::size_t n,
    HeadingErrors& out, CostPass* cost) {
    headingBlocksOf(calibrations, readings, attitude, gravity, n, out, cost);
}
#endif

/// cost (optional): the cost checks of the same readings, taken along (the
/// three spans then have the same length).
std::array<double, 2> headingResiduals(const std::array<const HardSoftIron*, 2>& calibrations,
                                       std::span<const Vec3> readings,
                                       std::span<const Vec3> attitude,
                                       std::span<const Vec3> gravity, CostPass* cost) {
    const std::size_t n = std::min({readings.size(), attitude.size(), gravity.size()});
    HeadingErrors out;
    for (std::vector<double>& e : out.error) e.reserve(n);
#if defined(THULCARA_HSI_HEADING_AVX512)
    if (__builtin_cpu_supports("avx512f")) {
        headingBlocksAvx512(calibrations, readings, attitude, gravity, n, out, cost);
    } else {
        headingBlocks(calibrations, readings, attitude, gravity, n, out, cost);
    }
#else
    headingBlocks(calibrations, readings, attitude, gravity, n, out, cost);
#endif
    std::array<double, 2> rms{kNaN, kNaN};
    for (std::size_t k = 0; k < 2; ++k) {
        if (out.error[k].empty()) continue;
        const double offset = std::atan2(out.sumSin[k], out.sumCos[k]);
        double sum = 0.0;
        for (double e : out.error[k]) {
            const double d = remainderOfTurn(e - offset);
            sum += d * d;
        }
        rms[k] = std::sqrt(sum / static_cast<double>(out.error[k].size())) * 180.0 / 3.141592653589793;
    }
    return rms;
}

/// The quasi-static samples of an accelerometer log: angular rate under the
/// limit (when a gyroscope is given) and |a| within the band about g.
std::vector<std::size_t> quasiStaticSamples(std::span<const Vec3> acceleration,
                                            std::span<const Vec3> gyroscope,
                                            const std::vector<std::size_t>& candidates,
                                            const QuasiStaticOptions& q) {
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        const std::size_t i = candidates[j];
        const Vec3& a = acceleration[i];
        const double magnitude = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        if (!(std::fabs(magnitude - q.gravity) <= q.gravityBand * q.gravity)) continue;
        if (!gyroscope.empty()) {
            const Vec3& w = gyroscope[i];
            if (!(std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) <= q.maximumRate)) continue;
        }
        kept.push_back(j);
    }
    return kept;
}

template <typename T>
std::vector<T> pick(const std::vector<T>& values, const std::vector<std::size_t>& positions) {
    std::vector<T> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back(values[p]);
    return out;
}

std::vector<Vec3> pick(std::span<const Vec3> values, const std::vector<std::size_t>& positions) {
    std::vector<Vec3> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back(values[p]);
    return out;
}

}  // namespace

CalibrationSummary calibrate(const CalibrationInput& input, const CalibrationOptions& options) {
    return calibrateWith(input, options, true);
}

namespace {

CalibrationSummary calibrateWith(const CalibrationInput& input, const CalibrationOptions& options,
                                 const bool withQuality) {
    const std::size_t n = input.magnetic.size();
    if (!input.attitude.empty()) requireLength(input.attitude.size(), n, "attitude");
    if (!input.acceleration.empty()) requireLength(input.acceleration.size(), n, "acceleration");
    if (!input.gyroscope.empty()) requireLength(input.gyroscope.size(), n, "gyroscope");
    if (!input.time.empty()) requireLength(input.time.size(), n, "time");
    if (!options.startState && options.kind == CalibrationKind::AttitudeAided3d &&
        options.startMethod != 1 && options.startMethod != 2) {
        throw std::invalid_argument("calibrate: startMethod must be 1 or 2 (or give a startState)");
    }
    const QuasiStaticOptions& q = options.quasiStatic;
    if (!(q.maximumRate >= 0.0) || !(q.gravityBand >= 0.0) || !(q.gravity > 0.0)) {
        throw std::invalid_argument("calibrate: quasi-static thresholds must be non-negative (g positive)");
    }
    if (options.lag == LagMode::Fixed && !std::isfinite(options.lagSeconds)) {
        throw std::invalid_argument("calibrate: a fixed lag must be finite");
    }

    CalibrationSummary summary;
    summary.kind = options.kind;
    summary.attitude = options.attitude;
    summary.softIronModel = options.softIron;
    summary.startMethod = options.startMethod;
    summary.givenStartState = options.startState.has_value();
    summary.unit = options.unit;
    summary.countsPerUnit = options.countsPerUnit;
    summary.countsUnit = options.countsUnit;
    summary.gaussPerInputUnit =
        gaussPerInputUnit(options.unit, options.countsPerUnit, options.countsUnit);
    summary.lag.mode = options.lag;

    // ---- attitude: an attitude-aided fit without one becomes the ellipsoid fit
    if (options.kind == CalibrationKind::Ellipsoid3d) {
        summary.attitude = AttitudeSource::None;
    }
    if (summary.attitude == AttitudeSource::None) {
        if (options.kind == CalibrationKind::AttitudeAided3d) {
            summary.kind = CalibrationKind::Ellipsoid3d;
        } else if (options.kind != CalibrationKind::Ellipsoid3d) {
            throw std::invalid_argument(std::string("calibrate: ") + calibrationKindName(options.kind) +
                                        " needs an attitude (yaw/pitch/roll or accelerometer)");
        }
    }
    // The attitude of the current set: a view of the input's yaw, pitch and
    // roll or of the accelerometer's attitudes, or of a picked subset of
    // them (attitudeStore) once the set is cut; never a copy of the whole.
    std::vector<Vec3> accelerometerAttitude;
    std::vector<Vec3> attitudeStore;
    std::span<const Vec3> attitude;
    if (summary.attitude == AttitudeSource::YawPitchRoll) {
        if (input.attitude.empty() && n > 0) {
            throw std::invalid_argument("calibrate: yaw/pitch/roll attitude asked for but not given");
        }
        attitude = input.attitude;
    } else if (summary.attitude == AttitudeSource::Accelerometer) {
        if (input.acceleration.empty() && n > 0) {
            throw std::invalid_argument("calibrate: accelerometer attitude asked for but not given");
        }
        accelerometerAttitude.reserve(n);
        for (const Vec3& a : input.acceleration) accelerometerAttitude.push_back(attitudeFromAcceleration(a));
        attitude = accelerometerAttitude;
    }
    // The attitude of every input sample (the fitted set below is a subset).
    const std::span<const Vec3> inputAttitude = attitude;

    // ---- reference field
    const bool haveLocation = std::isfinite(options.latitude) && std::isfinite(options.longitude);
    if (haveLocation) {
        summary.haveDipole = true;
        summary.dipole = referenceField(options.latitude, options.longitude);
    }
    if (options.fieldIntensity) {
        const double inclination = options.fieldInclination ? *options.fieldInclination
                                   : haveLocation           ? summary.dipole.inclinationDegrees
                                                            : 0.0;
        summary.field = referenceFieldFrom(*options.fieldIntensity, inclination);
        summary.fieldOverridden = true;
        summary.haveReferenceField = true;
    } else if (haveLocation) {
        summary.field = summary.dipole;
        summary.haveReferenceField = true;
    }
    if (needsReferenceField(options.kind) && !summary.haveReferenceField) {
        throw std::invalid_argument(std::string("calibrate: ") + calibrationKindName(options.kind) +
                                    " needs a location (latitude, longitude) or a field intensity");
    }
    const CalibrationKind kind = summary.kind;
    summary.targetMagnitude = kind == CalibrationKind::SequentialFilter ? 1.0 : summary.field.intensity;

    // ---- rescaling: k·m has the median magnitude the start state was made for
    // The readings of the current set: a view of the input's until a
    // resampling or a selection replaces them (readingsStore); never a copy
    // of the whole. The fits read k·m as they go.
    std::vector<Vec3> readingsStore;
    std::span<const Vec3> readings = input.magnetic;
    const bool methodOne = kind == CalibrationKind::AttitudeAided3d && !options.startState &&
                           options.startMethod == 1;
    const double inputMagnitude = kind == CalibrationKind::SequentialFilter ? kFilterInputMagnitude
                                  : methodOne ? kMethodOneInputMagnitude
                                              : summary.targetMagnitude;
    const char* ruleName = kind == CalibrationKind::SequentialFilter ? "2.5"
                           : methodOne                               ? "2.06"
                                                                     : "reference intensity";
    const double median = medianMagnitude(readings);
    const bool medianUsable = std::isfinite(median) && median > 0.0;
    summary.rescale.medianMagnitude = median;
    summary.rescale.targetMagnitude = inputMagnitude;
    summary.rescale.rule = std::string(ruleName) + " / median magnitude";
    summary.rescale.applied = options.rescale && medianUsable;
    summary.rescale.factor = summary.rescale.applied ? inputMagnitude / median : 1.0;
    const double k = summary.rescale.factor;

    // ---- time alignment: readings resampled onto the attitude's times
    std::vector<Vec3> attitudeGravity;  // the gravity directions of attitude, once computed
    bool haveAttitudeGravity = false;
    // Written once (a sized vector would be zeroed first).
    std::vector<std::size_t> indices;
    indices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) indices.push_back(i);
    if (options.lag == LagMode::Off) {
        summary.lag.reason = "alignment off";
    } else if (summary.attitude == AttitudeSource::None) {
        summary.lag.reason = "no attitude: nothing to align";
    } else if (input.time.empty()) {
        summary.lag.reason = "no time column: not aligned";
    } else if (!isStrictlyIncreasing(input.time)) {
        summary.lag.reason = "the times are not strictly increasing: not aligned";
    } else if (options.lag == LagMode::Fixed) {
        summary.lag.appliedSeconds = options.lagSeconds;
        summary.lag.applied = options.lagSeconds != 0.0;
        summary.lag.reason = summary.lag.applied ? "fixed lag" : "fixed lag of zero";
    } else if (n > 0) {
        // A rough calibration that does not depend on the time alignment:
        // the ellipsoid fit, or, where that fails (a planar log), the
        // chosen fit without alignment.
        const double intensity = summary.haveReferenceField ? summary.field.intensity : 1.0;
        const double roughScale = medianUsable ? intensity / median : 1.0;
        EllipsoidFit rough = fitEllipsoid(scaledCopy(readings, roughScale), intensity, LeastSquaresOptions{});
        HardSoftIron roughCalibration = rough.ok ? mappedBack(rough.result, roughScale) : notANumber();
        if (!rough.ok && kind == CalibrationKind::Planar2d) {
            CalibrationSummary scratch;
            roughCalibration = fitPlanar(readings, attitude, summary.field, k, scratch);
        }
        if (!isFinite(roughCalibration)) {
            summary.lag.reason = "no rough calibration to estimate the lag with: not aligned";
        } else {
            const std::vector<Vec3> rough3 = applyCalibration(roughCalibration, readings);
            std::vector<Vec3> gravityAll = gravityDirections(attitude);
            const bool full = summary.attitude == AttitudeSource::YawPitchRoll;
            const LagEstimate estimate =
                estimateLag(input.time, rough3, full ? std::span<const Vec3>(attitude) : std::span<const Vec3>(),
                            gravityAll, LagSearchOptions{});
            // Kept for the fit: each direction depends on its own attitude
            // only, so the fitted subset's are these, picked.
            attitudeGravity = std::move(gravityAll);
            haveAttitudeGravity = true;
            summary.lag.estimatedSeconds = estimate.ok ? estimate.lagSeconds : kNaN;
            if (estimate.ok) {
                summary.lag.appliedSeconds = estimate.lagSeconds;
                summary.lag.applied = true;
                summary.lag.reason = "estimated from the log";
            } else {
                summary.lag.reason = estimate.reason + ": not aligned";
            }
        }
    }
    if (summary.lag.applied) {
        std::vector<std::size_t> kept;
        readingsStore = resampleReadings(input.time, input.magnetic, summary.lag.appliedSeconds, kept);
        readings = readingsStore;
        attitudeStore = pick(attitude, kept);
        attitude = attitudeStore;
        if (haveAttitudeGravity) attitudeGravity = pick(attitudeGravity, kept);
        indices = std::move(kept);
    }

    // ---- quasi-static selection for accelerometer attitude
    // (the attitude-free cross-check below uses every reading)
    // The whole set is kept aside only when the selection cuts it.
    std::vector<Vec3> everyReadingKept;
    std::span<const Vec3> everyReading = readings;
    std::vector<Vec3> everyAttitudeStore;
    std::vector<Vec3> everyGravity;
    std::span<const Vec3> everyAttitude;
    std::vector<std::size_t> everyIndex;
    bool picked = false;  // the fitted set is a subset of everyReading
    CalibrationKind fitKind = kind;
    if (summary.attitude == AttitudeSource::Accelerometer &&
        (kind == CalibrationKind::AttitudeAided3d || kind == CalibrationKind::SequentialFilter)) {
        const std::vector<std::size_t> positions =
            quasiStaticSamples(input.acceleration, input.gyroscope, indices, q);
        summary.quasiStatic.used = true;
        summary.quasiStatic.total = indices.size();
        summary.quasiStatic.kept = positions.size();
        if (positions.size() < q.minimumSamples && kind == CalibrationKind::AttitudeAided3d) {
            summary.quasiStatic.note = "too few quasi-static samples: attitude-free ellipsoid fit used";
            fitKind = CalibrationKind::Ellipsoid3d;
            summary.kind = fitKind;
        } else {
            picked = true;
            // The whole set's gravity directions, built once: the cut's are
            // picked from them, and a fallback to the ellipsoid fit of every
            // reading takes them back.
            if (!haveAttitudeGravity) {
                attitudeGravity = gravityDirections(attitude);
                haveAttitudeGravity = true;
            }
            everyGravity = std::move(attitudeGravity);
            attitudeGravity = pick(everyGravity, positions);
            // A moved vector keeps its elements where they are: the views
            // of them stay valid.
            everyReadingKept = std::move(readingsStore);
            everyAttitude = attitude;
            everyAttitudeStore = std::move(attitudeStore);
            everyIndex = std::move(indices);
            readingsStore = pick(everyReading, positions);
            readings = readingsStore;
            attitudeStore = pick(everyAttitude, positions);
            attitude = attitudeStore;
            indices = pick(everyIndex, positions);
        }
    }
    summary.sampleIndices = std::move(indices);

    // ---- the fit
    std::vector<Vec3> gravity =
        haveAttitudeGravity ? std::move(attitudeGravity) : gravityDirections(attitude);
    HardSoftIron general = notANumber();
    // The soft-iron choice below compares the heading residuals of the fit
    // and of its symmetric part where the model is automatic and the yaw
    // varies: the fit's cost checks are then taken in that pass.
    const bool headingWanted =
        options.softIron == SoftIronModel::Auto && summary.attitude == AttitudeSource::YawPitchRoll &&
        fitKind == CalibrationKind::AttitudeAided3d &&
        std::any_of(attitude.begin(), attitude.end(), [&](const Vec3& a) { return a[0] != attitude.front()[0]; });
    EarlyHeadingResiduals early;
    if (readings.empty()) {
        summary.failure = "no readings";
    } else {
        switch (fitKind) {
            case CalibrationKind::AttitudeAided3d:
                general = fitAttitudeAided(readings, gravity, summary.field, options, k, summary,
                                           headingWanted ? attitude : std::span<const Vec3>(), early);
                break;
            case CalibrationKind::Ellipsoid3d:
                general = fitEllipsoidOnly(readings, summary.field.intensity, options,
                                           medianUsable && options.rescale ? summary.field.intensity / median : 1.0,
                                           summary);
                break;
            case CalibrationKind::Planar2d: {
                // A set tilted beyond the 2D method's bound is refused, not computed.
                const Criterion tilt = tiltRange2d(gravity);
                if (tilt.passed) {
                    general = fitPlanar(readings, attitude, summary.field, k, summary);
                } else {
                    summary.failure = tilt.message;
                }
                break;
            }
            case CalibrationKind::SequentialFilter:
                general = runFilter(readings, gravity, k, options.keepTrajectory, summary);
                break;
        }
    }
    if (summary.failure.empty() && !isFinite(general)) {
        summary.failure = "the fit gave a non-finite result";
    }

    // ---- cross-check of the attitude-aided fit against the ellipsoid fit
    // On a large set the ellipsoid fit and the disagreement are computed on
    // an evenly strided subsample (crossCheckSubsample); the fallback, when
    // taken, fits every reading.
    EllipsoidOfReadings readingsEllipsoid;
    if (fitKind == CalibrationKind::AttitudeAided3d && summary.failure.empty()) {
        // Without a resampling everyReading is the input's readings, whose
        // median was taken above.
        const double fittedMedian = summary.lag.applied ? medianMagnitude(everyReading) : median;
        const double ellipsoidScale =
            std::isfinite(fittedMedian) && fittedMedian > 0.0 ? summary.field.intensity / fittedMedian : 1.0;
        const std::vector<Vec3> subsampleStore = crossCheckSubsample(everyReading);
        const std::span<const Vec3> subsample =
            subsampleStore.empty() ? everyReading : std::span<const Vec3>(subsampleStore);
        const EllipsoidFit ellipsoid = fitEllipsoid(scaledCopy(subsample, ellipsoidScale),
                                                    summary.field.intensity, LeastSquaresOptions{});
        if (!picked) {
            readingsEllipsoid.computed = true;
            readingsEllipsoid.ok = ellipsoid.ok;
            if (ellipsoid.ok) readingsEllipsoid.result = mappedBack(ellipsoid.result, ellipsoidScale);
        }
        if (ellipsoid.ok) {
            const HardSoftIron other = mappedBack(ellipsoid.result, ellipsoidScale);
            const double spread = directionSpread(applyCalibration(other, subsample));
            if (spread >= kCrossCheckMinimumSpread) {
                const HardSoftIron symmetric{polarSplit(general.softIron).symmetric, general.hardIron};
                summary.crossCheckDegrees = headingDisagreement(symmetric, other, subsample, summary.field);
                const double limit = options.crossCheckLimitDegrees;
                if (limit > 0.0 && summary.crossCheckDegrees > limit) {
                    char text[200];
                    std::snprintf(text, sizeof text,
                                  "the attitude-aided fit (%s) disagrees with the attitude-free "
                                  "ellipsoid fit by %.2f deg RMS in heading (limit %.2f): "
                                  "ellipsoid fit used",
                                  solverName(summary.solver), summary.crossCheckDegrees, limit);
                    summary.solverNote = text;
                    summary.solver = Solver::Ellipsoid;
                    // The result is the ellipsoid fit of every reading.
                    const EllipsoidFit whole =
                        subsampleStore.empty()
                            ? ellipsoid
                            : fitEllipsoid(scaledCopy(everyReading, ellipsoidScale),
                                           summary.field.intensity, LeastSquaresOptions{});
                    summary.iterations = whole.refinement.iterations;
                    general = whole.ok ? mappedBack(whole.result, ellipsoidScale) : other;
                    fitKind = CalibrationKind::Ellipsoid3d;
                    summary.kind = fitKind;
                    // The ellipsoid fit used every reading: so does the summary.
                    if (readings.size() != everyReading.size()) {
                        readings = everyReading;
                        attitude = everyAttitude;
                        gravity = std::move(everyGravity);
                        summary.sampleIndices = everyIndex;
                    }
                }
            }
        }
    }

    // ---- rotation split and soft-iron model
    summary.general = general;
    summary.polar = polarSplit(general.softIron);
    summary.calibration = general;
    const bool threeD = fitKind == CalibrationKind::AttitudeAided3d || fitKind == CalibrationKind::Ellipsoid3d;
    SoftIronModel model = options.softIron;
    if (threeD && model == SoftIronModel::Auto) {
        // The attitude's yaw judges the rotation: only a yaw that varies
        // (not an accelerometer's) measures heading.
        const bool yawVaries =
            summary.attitude == AttitudeSource::YawPitchRoll && fitKind == CalibrationKind::AttitudeAided3d &&
            std::any_of(attitude.begin(), attitude.end(),
                        [&](const Vec3& a) { return a[0] != attitude.front()[0]; });
        model = SoftIronModel::Symmetric;
        if (yawVaries && isFinite(general)) {
            const HardSoftIron symmetric{summary.polar.symmetric, general.hardIron};
            const std::array<double, 2> residuals =
                early.appliesTo(general, readings, attitude, gravity)
                    ? early.residuals
                    : headingResiduals({&general, &symmetric}, readings, attitude, gravity);
            summary.generalHeadingResidualDegrees = residuals[0];
            summary.symmetricHeadingResidualDegrees = residuals[1];
            if (summary.generalHeadingResidualDegrees <
                (1.0 - kSoftIronAutoMargin) * summary.symmetricHeadingResidualDegrees) {
                model = SoftIronModel::General;
            }
        }
    }
    if (threeD && model == SoftIronModel::Symmetric) {
        summary.calibration.softIron = summary.polar.symmetric;
    }
    summary.softIronModel = threeD ? model : SoftIronModel::General;

    // ---- per-sample data
    // The report reads the input's attitude instead.
    std::vector<Vec3>().swap(attitudeStore);
    std::vector<Vec3>().swap(everyAttitudeStore);
    std::vector<Vec3>().swap(everyGravity);
    if (withQuality) {
        // ---- quality: the quality report fills its summary members here.
        fillQuality(input, options, inputAttitude, readingsEllipsoid, readings, gravity, summary);
    }
    if (options.perSampleData) {
        summary.readings.assign(readings.begin(), readings.end());
        summary.calibrated = applyCalibration(summary.calibration, readings);
        summary.gravity = std::move(gravity);
    }
    return summary;
}

}  // namespace

}  // namespace thulcara
