// The 3D bulk fit done with Ceres Solver: the identical residual model
// (two residuals per reading, analytic Jacobian from the same per-reading
// evaluation), the same method-2 start, at most 100 iterations, one thread.
// An iteration is a successful or unsuccessful step of Ceres's minimizer.
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <cmath>
#include <cstdint>

#include "bench/bench_data.h"
#include "bulk3d/bulk_calibration3d.h"
#include "bulk3d/reading_model.h"
#include "models/attitude.h"
#include "models/reference_field.h"

namespace thulcara::bench {
namespace {

// Ceres minimises ½·Σ f²; f = target − model, so ∂f/∂x = −∂model/∂x.
class ReadingCost final : public ceres::SizedCostFunction<2, kBulkStateSize> {
public:
    ReadingCost(const double* m, const double* g, double referenceSquared)
        : m_{m[0], m[1], m[2]}, g_{g[0], g[1], g[2]}, referenceSquared_(referenceSquared) {}

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override {
        double magnitudeRow[kBulkStateSize];
        double verticalRow[kBulkStateSize];
        evaluateReading(parameters[0], m_, g_, referenceSquared_, residuals, magnitudeRow,
                        verticalRow);
        if (jacobians != nullptr && jacobians[0] != nullptr) {
            for (int c = 0; c < kBulkStateSize; ++c) {
                jacobians[0][c] = -magnitudeRow[c];
                jacobians[0][kBulkStateSize + c] = -verticalRow[c];
            }
        }
        return true;
    }

private:
    double m_[3];
    double g_[3];
    double referenceSquared_;
};

void BM_Bulk3dCeres(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(kLatitude, kLongitude, &horizontal, &vertical);
    const double referenceSquared = horizontal * horizontal + vertical * vertical;
    double x0[kBulkStateSize];
    buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
    const std::size_t n = static_cast<std::size_t>(count);

    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    options.max_num_iterations = 100;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;

    double solverIterations = 0.0;
    double finalCost = 0.0;
    double minimizerSeconds = 0.0;
    for (auto _ : state) {
        double x[kBulkStateSize];
        for (int k = 0; k < kBulkStateSize; ++k) x[k] = x0[k];
        ceres::Problem problem;
        for (std::size_t i = 0; i < n; ++i) {
            const double m[3] = {set.magnetic[i], set.magnetic[i + n], set.magnetic[i + 2 * n]};
            double angles[3] = {set.ypr[i], set.ypr[i + n], set.ypr[i + 2 * n]};
            double g[3];
            computeGravityFromYpr(angles, g);
            problem.AddResidualBlock(new ReadingCost(m, g, referenceSquared), nullptr, x);
        }
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        solverIterations = static_cast<double>(summary.num_successful_steps +
                                               summary.num_unsuccessful_steps);
        finalCost = 2.0 * summary.final_cost;
        minimizerSeconds += summary.minimizer_time_in_seconds;
        benchmark::DoNotOptimize(x);
    }
    using benchmark::Counter;
    const double calibrations = static_cast<double>(state.iterations());
    state.counters["readings"] = count;
    state.counters["solver_iterations"] = solverIterations;
    state.counters["final_cost"] = finalCost;
    // The minimizer alone (its evaluations, linear solves and step control),
    // without building the problem and Ceres's preprocessing: a calibration's
    // time less this is the setup.
    state.counters["minimizer_s"] = minimizerSeconds / calibrations;
    state.counters["minimizer_s_per_solver_iteration"] =
        minimizerSeconds / calibrations / solverIterations;
    state.counters["s_per_solver_iteration"] =
        Counter(solverIterations, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

BENCHMARK(BM_Bulk3dCeres)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
