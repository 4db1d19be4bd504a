// Per-bin occupancy of the quality report's sphere coverage, for drawing:
// the report gives the share of the 72 equal-area direction bins that hold
// a reading; the page marks which ones are empty. The layout is the
// report's (thulcara/quality.hpp): kSphereBands bands of equal height in z
// (band 0 lowest) × kSphereSectors sectors of azimuth starting at −x; the
// page's tests check that the filled share equals the report's figure.
#pragma once

#include <array>
#include <vector>

#include "thulcara/quality.hpp"
#include "thulcara/types.hpp"

namespace thulcara::web {

inline constexpr int kBins = kSphereBins;

/// Readings per bin of the directions of points − centre (zero-length and
/// non-finite directions left out).
[[nodiscard]] std::array<int, kBins> sphereBinCounts(const std::vector<Vec3>& points,
                                                     const Vec3& centre);

/// S·(m − h) of each reading.
[[nodiscard]] std::vector<Vec3> applied(const HardSoftIron& calibration,
                                        const std::vector<Vec3>& readings);

/// The readings about their per-axis mid-range, divided by their median
/// magnitude about it (a unit-sized cloud before any calibration).
[[nodiscard]] std::vector<Vec3> aboutMidRange(const std::vector<Vec3>& readings);

}  // namespace thulcara::web
