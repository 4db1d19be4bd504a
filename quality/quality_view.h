// The quality report over views of the caller's per-reading arrays, for a
// caller that holds them already (calibrate()): QualityInput owns its
// vectors, so filling one from a log copies every array, 24 bytes a reading
// each for the readings, gravity directions and attitudes.
#pragma once

#include <span>

#include "thulcara/quality.hpp"

namespace thulcara {

/// QualityInput with its per-reading members as views (same names, units
/// and meaning; see QualityInput). The views are read only during
/// assessQualityOf and must stay valid for the call.
struct QualityView {
    FitKind kind = FitKind::Bulk3d;
    bool attitudeFree = false;
    HardSoftIron calibration;
    double intensity = 1.0;
    std::span<const Vec3> readings;
    std::span<const Vec3> gravity;
    std::span<const Vec3> attitudes;
    bool attitudeHasYaw = true;
    double modelInclinationDegrees = kNotGiven;
    double statedMountingRotationDegrees = kNotGiven;
    bool haveCrossCheck = false;
    HardSoftIron crossCheck;
    double crossCheckIntensity = 1.0;
    double lagSeconds = kNotGiven;
    std::span<const double> angularRates;
    std::span<const double> time;
    double gaussPerUnit = kNotGiven;
    double referenceIntensityGauss = kNotGiven;
};

/// assessQuality of the same input held as views: the same report, bit for
/// bit.
[[nodiscard]] QualityReport assessQualityOf(const QualityView& in);

}  // namespace thulcara
