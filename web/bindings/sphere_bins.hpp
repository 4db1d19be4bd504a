// The page's point clouds for drawing the coverage of the sphere: the per-bin
// counts come from the library (thulcara::sphereBinCounts, the quality
// report's own bins, so the filled share equals the report's figure); this
// file only adds the unit-sized cloud drawn before any calibration.
#pragma once

#include <vector>

#include "thulcara/quality.hpp"
#include "thulcara/types.hpp"

namespace thulcara::web {

inline constexpr int kBins = kSphereBins;

/// The readings about their per-axis mid-range, divided by their median
/// magnitude about it (a unit-sized cloud before any calibration).
[[nodiscard]] std::vector<Vec3> aboutMidRange(const std::vector<Vec3>& readings);

}  // namespace thulcara::web
