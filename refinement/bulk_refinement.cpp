#include "refinement/bulk_refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bulk3d/reading_model.h"
#include "linalg/lanes.h"
#include "refinement/plain_cost_lanes.h"

namespace thulcara {

namespace {

class BulkProblem final : public LeastSquaresProblem {
public:
    BulkProblem(std::span<const Vec3> readings, std::span<const Vec3> gravity, double intensity,
                double scale)
        : readings_(readings), gravity_(gravity), referenceSquared_(intensity * intensity),
          scale_(scale) {}
    int parameterCount() const override { return 13; }
    int residualsPerBlock() const override { return 2; }
    std::size_t blockCount() const override { return readings_.size(); }
    void evaluate(std::size_t i, const double* x, double* residuals,
                  double* jacobian) const override {
        double magnitudeRow[13];
        double verticalRow[13];
        // The same product a scaled copy of the readings would hold (exact
        // for a scale of 1).
        const Vec3& r = readings_[i];
        const double m[3] = {r[0] * scale_, r[1] * scale_, r[2] * scale_};
        evaluateReading(x, m, gravity_[i].data(), referenceSquared_, residuals, magnitudeRow,
                        verticalRow);
        // The rows are derivatives of the model; the residuals are target − model.
        for (int k = 0; k < 13; ++k) {
            jacobian[k] = -magnitudeRow[k];
            jacobian[13 + k] = -verticalRow[k];
        }
    }

private:
    std::span<const Vec3> readings_;
    std::span<const Vec3> gravity_;
    double referenceSquared_;
    double scale_;
};

}  // namespace

BulkRefinement refineBulk3d(const std::array<double, 13>& x0, std::span<const Vec3> readings,
                            std::span<const Vec3> gravity, double referenceIntensity,
                            const LeastSquaresOptions& options, double scale) {
    BulkRefinement out;
    out.state = x0;
    const BulkProblem problem(readings, gravity, referenceIntensity, scale);
    out.result = refineLeastSquares(problem, out.state.data(), options);
    return out;
}

namespace {

/// The two residuals of reading i at state x, as BulkProblem::evaluate forms
/// them (evaluateReading's expressions) without the Jacobian rows.
inline void plainResiduals(const double* x, const Vec3& r, const Vec3& g, double referenceSquared,
                           double scale, double* residuals) {
    constexpr int kS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
    const double m[3] = {r[0] * scale, r[1] * scale, r[2] * scale};
    const double d[3] = {m[0] - x[9], m[1] - x[10], m[2] - x[11]};
    double v[3];
    for (int j = 0; j < 3; ++j) {
        v[j] = (x[kS[j][0]] * d[0] + x[kS[j][1]] * d[1]) + x[kS[j][2]] * d[2];
    }
    residuals[0] = referenceSquared - ((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    residuals[1] = x[12] - ((v[0] * g[0] + v[1] * g[1]) + v[2] * g[2]);
}

}  // namespace

double bulkPlainCost(const std::array<double, 13>& state, std::span<const Vec3> readings,
                     std::span<const Vec3> gravity, double referenceIntensity, double scale) {
    // Summed as plainCost sums them: the same bits.
    const double referenceSquared = referenceIntensity * referenceIntensity;
    double total = 0.0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        double residuals[2];
        plainResiduals(state.data(), readings[i], gravity[i], referenceSquared, scale, residuals);
        for (double residual : residuals) {
            if (!std::isfinite(residual)) return std::numeric_limits<double>::quiet_NaN();
            total += 0.5 * residual * residual;
        }
    }
    return total;
}

namespace {

using lanes::kLanes;
using lanes::Lanes;
using CostSums = plain_cost::Sums;

/// Whole blocks of eight readings: the residuals formed in the lanes (the
/// same expressions element by element, so the same bits), then added to the
/// sums one reading after another. Returns the readings done.
THULCARA_HSI_LANES_INLINE std::size_t costBlocksOf(const std::array<const std::array<double, 13>*, 2>& states,
                                                   std::span<const Vec3> readings,
                                                   std::span<const Vec3> gravity, double referenceSquared,
                                                   double scale, CostSums& sums) {
    const std::size_t whole = readings.size() / kLanes * kLanes;
    for (std::size_t start = 0; start < whole && (sums.finite[0] || sums.finite[1]); start += kLanes) {
        Lanes r[3];
        Lanes g[3];
        lanes::deinterleave(readings[start].data(), r);
        lanes::deinterleave(gravity[start].data(), g);
        plain_cost::addBlock(states, r, g, scale, referenceSquared, kLanes, sums);
    }
    return whole;
}

std::size_t costBlocks(const std::array<const std::array<double, 13>*, 2>& states,
                       std::span<const Vec3> readings, std::span<const Vec3> gravity,
                       double referenceSquared, double scale, CostSums& sums) {
    return costBlocksOf(states, readings, gravity, referenceSquared, scale, sums);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define THULCARA_HSI_COST_AVX512 1
// The same blocks with the eight lanes in one AVX-512 register (the same
// bits: element by element IEEE arithmetic either way).
__attribute__((target("avx512f"))) std::size_t costBlocksAvx512(
    const std::array<const std::array<double, 13>*, 2>& states, std::span<const Vec3> readings,
    std::span<const Vec3> gravity, double referenceSquared, double scale, CostSums& sums) {
    return costBlocksOf(states, readings, gravity, referenceSquared, scale, sums);
}
#endif

}  // namespace

std::array<double, 2> bulkPlainCosts(const std::array<const std::array<double, 13>*, 2>& states,
                                     std::span<const Vec3> readings, std::span<const Vec3> gravity,
                                     double referenceIntensity, double scale) {
    // Each sum in the order bulkPlainCost adds it; the two chains of
    // additions run side by side over one pass of the readings.
    const double referenceSquared = referenceIntensity * referenceIntensity;
    CostSums sums;
    const std::size_t n = std::min(readings.size(), gravity.size());
#if defined(THULCARA_HSI_COST_AVX512)
    const std::size_t done =
        __builtin_cpu_supports("avx512f")
            ? costBlocksAvx512(states, readings.first(n), gravity.first(n), referenceSquared, scale, sums)
            : costBlocks(states, readings.first(n), gravity.first(n), referenceSquared, scale, sums);
#else
    const std::size_t done = costBlocks(states, readings.first(n), gravity.first(n), referenceSquared, scale, sums);
#endif
    for (std::size_t i = done; i < n && (sums.finite[0] || sums.finite[1]); ++i) {
        for (std::size_t k = 0; k < 2; ++k) {
            double residuals[2];
            plainResiduals(states[k]->data(), readings[i], gravity[i], referenceSquared, scale, residuals);
            sums.add(k, residuals[0], residuals[1]);
        }
    }
    return sums.costs();
}

}  // namespace thulcara
