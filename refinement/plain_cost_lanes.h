// The cost checks' residuals eight readings at a time and their sums in
// reading order: shared by bulkPlainCosts (refinement/bulk_refinement.cpp)
// and the soft-iron choice's pass over the readings (api/calibration.cpp),
// which takes the cost checks along when it runs right after the fit.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "linalg/lanes.h"

namespace thulcara::plain_cost {

using lanes::Lanes;
using lanes::splat;

/// The sums of the plain costs ½ Σ r² at two states, each in reading order
/// (the bits bulkPlainCost gives); a residual that is not finite ends a sum
/// (its cost is then NaN).
struct Sums {
    std::array<double, 2> total{0.0, 0.0};
    std::array<bool, 2> finite{true, true};

    /// Adds one reading's two residuals at state k, in that order.
    void add(std::size_t k, double first, double second) {
        for (double residual : {first, second}) {
            if (!finite[k]) return;
            if (!std::isfinite(residual)) {
                finite[k] = false;
                return;
            }
            total[k] += 0.5 * residual * residual;
        }
    }

    [[nodiscard]] std::array<double, 2> costs() const {
        std::array<double, 2> out = total;
        for (std::size_t k = 0; k < 2; ++k) {
            if (!finite[k]) out[k] = std::numeric_limits<double>::quiet_NaN();
        }
        return out;
    }
};

/// The two residuals at state x of eight readings m (already scaled) with
/// gravity directions g, by axis: evaluateReading's expressions element by
/// element, so each lane has the bits of the reading alone.
THULCARA_HSI_LANES_INLINE void residuals(const double* x, const Lanes* m, const Lanes* g,
                                         double referenceSquared, Lanes& magnitude, Lanes& vertical) {
    constexpr int kS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
    const Lanes d[3] = {m[0] - splat(x[9]), m[1] - splat(x[10]), m[2] - splat(x[11])};
    Lanes v[3];
    for (int j = 0; j < 3; ++j) {
        v[j] = (splat(x[kS[j][0]]) * d[0] + splat(x[kS[j][1]]) * d[1]) + splat(x[kS[j][2]]) * d[2];
    }
    magnitude = splat(referenceSquared) - ((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    vertical = splat(x[12]) - ((v[0] * g[0] + v[1] * g[1]) + v[2] * g[2]);
}

/// Readings of a block of eight at two states: their residuals added to sums
/// for the first count lanes, reading by reading.
THULCARA_HSI_LANES_INLINE void addBlock(const std::array<const std::array<double, 13>*, 2>& states,
                                        const Lanes* readings, const Lanes* gravity, double scale,
                                        double referenceSquared, std::size_t count, Sums& sums) {
    const Lanes m[3] = {readings[0] * splat(scale), readings[1] * splat(scale), readings[2] * splat(scale)};
    Lanes residual[2][2];
    for (std::size_t k = 0; k < 2; ++k) {
        residuals(states[k]->data(), m, gravity, referenceSquared, residual[k][0], residual[k][1]);
    }
    for (std::size_t l = 0; l < count; ++l) {
        const int lane = static_cast<int>(l);
        for (std::size_t k = 0; k < 2; ++k) sums.add(k, residual[k][0][lane], residual[k][1][lane]);
    }
}

}  // namespace thulcara::plain_cost
