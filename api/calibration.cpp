// calibrate(): the high-level calibration of thulcara/calibration.hpp.
//
// Order of work: check the inputs, pick the attitude, take the reference
// field, align the magnetic stream in time, rescale, fit, split the rotation
// off S, and fill the per-sample data of the summary.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bulk3d/bulk_calibration3d.h"
#include "calibration2d/bulk_calibration2d.h"
#include "models/reference_field.h"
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
    ArrangedSet(const std::vector<Vec3>& vectors, double scale) {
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

/// The bulk 3D Gauss–Newton fit on readings scaled by k, mapped back.
/// gravity: the directions of the attitudes, built once for the fit and the
/// summary (the fit takes them as they are rather than building its own).
HardSoftIron fitAttitudeAided(const std::vector<Vec3>& readings, const std::vector<Vec3>& gravity,
                              const ReferenceField& field, const CalibrationOptions& options,
                              double k, CalibrationSummary& summary) {
    const ArrangedSet magnetic(readings, k);
    const ArrangedSet up(gravity, 1.0);
    double x0[13];
    if (options.startState) {
        // The given state is in the input unit; the fit sees k·m.
        for (std::size_t i = 0; i < 13; ++i) x0[i] = (*options.startState)[i];
        for (std::size_t i = 0; i < 9; ++i) x0[i] = (*options.startState)[i] / k;
        for (std::size_t i = 9; i < 12; ++i) x0[i] = (*options.startState)[i] * k;
    } else {
        buildInitialState3dWithField(magnetic.get(), field.horizontal, field.vertical,
                                     options.startMethod, x0);
    }
    const Bulk3dFit fit = fitBulk3dFromGravity(x0, magnetic.get(), up.get(), field.horizontal,
                                               field.vertical,
                                               options.fusedMultiplyAdd
                                                   ? NormalEquationsEvaluation::kFusedMultiplyAdd
                                                   : NormalEquationsEvaluation::kFused);
    summary.solver = Solver::GaussNewton;
    summary.iterations = fit.iterations;
    if (!fit.completed) {
        summary.failure = "the bulk fit could not allocate its working storage";
        return notANumber();
    }
    return mappedBack(fromState(fit.state), k);
}

HardSoftIron fitPlanar(const std::vector<Vec3>& readings, const std::vector<Vec3>& attitude,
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

HardSoftIron runFilter(const std::vector<Vec3>& readings, const std::vector<Vec3>& gravity,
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

/// The quality report of a finished summary, with the attitude-free fit of
/// the same readings as the cross-check of an attitude-aided 3D fit or the
/// filter.
void fillQuality(const CalibrationInput& input, const CalibrationOptions& options,
                 const std::vector<Vec3>& attitude, CalibrationSummary& summary) {
    QualityInput q;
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
    q.readings = summary.readings;
    q.gravity = summary.gravity;
    if (summary.sampleIndices.size() == summary.readings.size() && !attitude.empty()) {
        q.attitudes.reserve(summary.sampleIndices.size());
        for (std::size_t i : summary.sampleIndices) q.attitudes.push_back(attitude[i]);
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
    if (!input.gyroscope.empty() && summary.sampleIndices.size() == summary.readings.size()) {
        q.angularRates.reserve(summary.sampleIndices.size());
        for (std::size_t i : summary.sampleIndices) {
            const Vec3& w = input.gyroscope[i];
            q.angularRates.push_back(std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
        }
    }
    if (!input.time.empty() && summary.sampleIndices.size() == summary.readings.size()) {
        q.time.reserve(summary.sampleIndices.size());
        for (std::size_t i : summary.sampleIndices) q.time.push_back(input.time[i]);
    }
    summary.crossCheck = notANumber();
    const bool crossCheckable = summary.kind == CalibrationKind::AttitudeAided3d ||
                                summary.kind == CalibrationKind::SequentialFilter;
    if (options.crossCheck && crossCheckable && isFinite(summary.calibration)) {
        CalibrationInput readingsOnly;
        readingsOnly.magnetic = summary.readings;  // the fitted (aligned) set
        CalibrationOptions free;
        free.kind = CalibrationKind::Ellipsoid3d;
        free.attitude = AttitudeSource::None;
        free.latitude = options.latitude;
        free.longitude = options.longitude;
        free.fieldIntensity = summary.targetMagnitude;
        if (summary.haveReferenceField) free.fieldInclination = summary.field.inclinationDegrees;
        free.crossCheck = false;
        const CalibrationSummary other = calibrate(readingsOnly, free);
        if (other.failure.empty() && isFinite(other.calibration)) {
            summary.crossCheck = other.calibration;
            q.haveCrossCheck = true;
            q.crossCheck = other.calibration;
            q.crossCheckIntensity = other.targetMagnitude;
        }
    }
    summary.quality = assessQuality(q);
    if (summary.kind == CalibrationKind::Planar2d && summary.quality.refused) {
        summary.quality.poor = true;
    }
}

}  // namespace

CalibrationSummary calibrate(const CalibrationInput& input, const CalibrationOptions& options) {
    const std::size_t n = input.magnetic.size();
    if (!input.attitude.empty()) requireLength(input.attitude.size(), n, "attitude");
    if (!input.acceleration.empty()) requireLength(input.acceleration.size(), n, "acceleration");
    if (!input.gyroscope.empty()) requireLength(input.gyroscope.size(), n, "gyroscope");
    if (!input.time.empty()) requireLength(input.time.size(), n, "time");
    if (!options.startState && options.kind == CalibrationKind::AttitudeAided3d &&
        options.startMethod != 1 && options.startMethod != 2) {
        throw std::invalid_argument("calibrate: startMethod must be 1 or 2 (or give a startState)");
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

    // ---- attitude
    if (options.kind == CalibrationKind::Ellipsoid3d) {
        summary.attitude = AttitudeSource::None;
    }
    if (summary.attitude == AttitudeSource::None && options.kind != CalibrationKind::Ellipsoid3d) {
        throw std::invalid_argument(std::string("calibrate: ") + calibrationKindName(options.kind) +
                                    " needs an attitude (yaw/pitch/roll or accelerometer)");
    }
    std::vector<Vec3> attitude;
    if (summary.attitude == AttitudeSource::YawPitchRoll) {
        if (input.attitude.empty() && n > 0) {
            throw std::invalid_argument("calibrate: yaw/pitch/roll attitude asked for but not given");
        }
        attitude.assign(input.attitude.begin(), input.attitude.end());
    } else if (summary.attitude == AttitudeSource::Accelerometer) {
        if (input.acceleration.empty() && n > 0) {
            throw std::invalid_argument("calibrate: accelerometer attitude asked for but not given");
        }
        attitude.reserve(n);
        for (const Vec3& a : input.acceleration) attitude.push_back(attitudeFromAcceleration(a));
    }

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
    summary.targetMagnitude =
        options.kind == CalibrationKind::SequentialFilter ? 1.0 : summary.field.intensity;

    // ---- the fitted set (time alignment resamples it)
    std::vector<Vec3> readings(input.magnetic.begin(), input.magnetic.end());
    summary.sampleIndices.resize(n);
    for (std::size_t i = 0; i < n; ++i) summary.sampleIndices[i] = i;
    summary.lag.reason = "alignment off";

    // ---- rescaling: k·m has the median magnitude the start state was made for
    const bool methodOne = options.kind == CalibrationKind::AttitudeAided3d && !options.startState &&
                           options.startMethod == 1;
    const double inputMagnitude = options.kind == CalibrationKind::SequentialFilter ? kFilterInputMagnitude
                                  : methodOne ? kMethodOneInputMagnitude
                                              : summary.targetMagnitude;
    const char* ruleName = options.kind == CalibrationKind::SequentialFilter ? "2.5"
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

    // ---- the fit
    std::vector<Vec3> gravity = gravityDirections(attitude);
    HardSoftIron general = notANumber();
    if (readings.empty()) {
        summary.failure = "no readings";
    } else {
        switch (options.kind) {
            case CalibrationKind::AttitudeAided3d:
                general = fitAttitudeAided(readings, gravity, summary.field, options, k, summary);
                break;
            case CalibrationKind::Ellipsoid3d:
                summary.failure = "the attitude-free ellipsoid fit is not available yet";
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

    // ---- rotation split and soft-iron model
    summary.general = general;
    summary.polar = polarSplit(general.softIron);
    summary.calibration = general;
    const bool threeD =
        options.kind == CalibrationKind::AttitudeAided3d || options.kind == CalibrationKind::Ellipsoid3d;
    if (threeD && options.softIron == SoftIronModel::Symmetric) {
        summary.calibration.softIron = summary.polar.symmetric;
    } else if (!threeD) {
        summary.softIronModel = SoftIronModel::General;
    }

    // ---- per-sample data
    summary.readings = std::move(readings);
    summary.gravity = std::move(gravity);
    summary.calibrated = applyCalibration(summary.calibration, summary.readings);

    // ---- quality: the quality report fills its summary members here.
    fillQuality(input, options, attitude, summary);
    return summary;
}

}  // namespace thulcara
