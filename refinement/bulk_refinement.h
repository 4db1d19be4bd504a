// Damped refinement of the attitude-aided 13-element model: the same
// residuals as the Gauss–Newton bulk fit (bulk3d/reading_model.h),
//
//     r₂ᵢ   = B² − |S·(mᵢ − h)|²        (gauss²)
//     r₂ᵢ₊₁ = x₁₂ − (S·(mᵢ − h))·gᵢ     (gauss)
//
// minimised by Levenberg–Marquardt (refinement/levenberg_marquardt.h) with an
// optional Huber or Cauchy loss. It is the fallback when Gauss–Newton
// diverges or ends worse than its start, and the solver of a robust fit.
#pragma once

#include <array>
#include <span>

#include "refinement/levenberg_marquardt.h"
#include "thulcara/types.hpp"

namespace thulcara {

struct BulkRefinement {
    std::array<double, 13> state{};  ///< final state (layout of the sequential filter)
    LeastSquaresResult result;
};

/// Refines from x0 (13 doubles in). readings (in, any unit), gravity (in,
/// unit up, same count), referenceIntensity B (gauss), scale (in): the fit
/// sees scale·m for each reading m, the same bits as a copy of the readings
/// multiplied by scale (so the caller need not make one).
[[nodiscard]] BulkRefinement refineBulk3d(const std::array<double, 13>& x0,
                                          std::span<const Vec3> readings,
                                          std::span<const Vec3> gravity, double referenceIntensity,
                                          const LeastSquaresOptions& options, double scale = 1.0);

/// ½ Σ r² of the model at state over scale·m (NaN when a residual is not
/// finite); arguments as refineBulk3d.
[[nodiscard]] double bulkPlainCost(const std::array<double, 13>& state,
                                   std::span<const Vec3> readings, std::span<const Vec3> gravity,
                                   double referenceIntensity, double scale = 1.0);

/// bulkPlainCost at two states (in) in one pass over the readings: the same
/// two values bit for bit.
[[nodiscard]] std::array<double, 2> bulkPlainCosts(
    const std::array<const std::array<double, 13>*, 2>& states, std::span<const Vec3> readings,
    std::span<const Vec3> gravity, double referenceIntensity, double scale = 1.0);

}  // namespace thulcara
