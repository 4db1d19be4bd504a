// One step of the sequential filter: ours, and (when Eigen is found) the same
// step written the straightforward way with Eigen 3.4 fixed-size matrices.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_data.h"
#include "filter/sequential_filter.h"
#include "models/attitude.h"

#if defined(THULCARA_HSI_BENCH_WITH_EIGEN)
#include <Eigen/Dense>
#endif

namespace thulcara::bench {
namespace {

// Also the length of each column in the measurement set, so filterInput uses it as the stride
// between a sample's x, y and z.
constexpr std::int32_t kSamples = 1000;

// Stored sample by sample, x, y, z together, because a step takes a pointer to three consecutive
// values; the measurement set keeps whole columns instead.
struct FilterInput {
    std::vector<double> magnetic;  // 3 per sample, gauss
    std::vector<double> gravity;   // 3 per sample
};

// Built on the first call and shared by the benchmarks here. They fetch it before their timed
// loops, so the conversion is not measured.
const FilterInput& filterInput() {
    static const FilterInput input = [] {
        FilterInput in;
        const testing::MeasurementSet& set = realisticSet(kSamples);
        const std::size_t n = kSamples;
        for (std::size_t i = 0; i < n; ++i) {
            // Column layout: with n = 1000, sample 5 has its angles at 5, 1005 and 2005.
            const double angles[3] = {set.ypr[i], set.ypr[i + n], set.ypr[i + 2 * n]};
            double g[3];
            computeGravityFromYpr(angles, g);
            for (std::size_t k = 0; k < 3; ++k) {
                // 100 µT make one gauss, so 50 µT becomes 0.5. Pushing k innermost puts component
                // k of sample i at 3 * i + k, the index the step loops rely on.
                in.magnetic.push_back(set.magnetic[i + k * n] * 0.01);  // µT to gauss
                in.gravity.push_back(g[k]);
            }
        }
        return in;
    }();
    return input;
}

using StepFunction = void (*)(const double*, const double*, const double*, double*, double*);

template <StepFunction Step>
void filterSteps(benchmark::State& state) {
    const FilterInput& in = filterInput();
    double x[kStateSize];
    double p[kCovarianceSize];
    std::size_t sample = 0;
    initializeFilter(x, p);
    for (auto _ : state) {
        // x is both the input state and the output, and p is carried along with it, so each step
        // continues from the one before.
        Step(&in.magnetic[3 * sample], &in.gravity[3 * sample], x, p, x);
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(p);
        // Sample 999 is the last; its increment gives 1000, which would index past the input.
        // Going back to 0 also restarts the filter, so a long run repeats the same 1000 steps.
        // That restart is timed, once per 1000 steps.
        if (++sample == kSamples) {
            sample = 0;
            initializeFilter(x, p);
        }
    }
}

// The step as called (wider vectors where the processor has them), and on the
// baseline instruction set that every x86-64 processor has.
void BM_FilterStep(benchmark::State& state) { filterSteps<runFilterStep>(state); }
void BM_FilterStepBaseline(benchmark::State& state) { filterSteps<runFilterStepBaseline>(state); }
BENCHMARK(BM_FilterStep);
BENCHMARK(BM_FilterStepBaseline);

#if defined(THULCARA_HSI_BENCH_WITH_EIGEN)
using Vector13 = Eigen::Matrix<double, 13, 1>;
using Matrix13 = Eigen::Matrix<double, 13, 13>;
using Matrix2x13 = Eigen::Matrix<double, 2, 13>;

// The textbook extended Kalman update with the same pseudo-measurements,
// noises and process noise as runFilterStep.
void eigenFilterStep(const double* magnetic, const double* gravity, Vector13& x, Matrix13& p) {
    double predicted[2];
    double h[2 * kStateSize];
    computePseudoMeasurements(magnetic, gravity, x.data(), predicted, h);
    // The Jacobian is read as two rows of 13, one row after the other, hence RowMajor; Eigen's
    // default column order would mix the two measurements.
    const Matrix2x13 hm = Eigen::Map<const Eigen::Matrix<double, 2, 13, Eigen::RowMajor>>(h);
    const Eigen::Vector2d innovation(1.0 - predicted[0], 0.0 - predicted[1]);
    // P·Hᵀ is kept because both the innovation covariance and the gain need it.
    const Eigen::Matrix<double, 13, 2> b = p * hm.transpose();
    Eigen::Matrix2d sy = hm * b;
    sy(0, 0) += 0.0001;
    sy(1, 1) += 2.5e-05;
    const Eigen::Matrix<double, 13, 2> gain = b * sy.inverse();
    // The gain and innovation were computed from the old p and x, so both updates belong to the
    // same step.
    p = (Matrix13::Identity() - gain * hm) * p + 1e-09 * Matrix13::Identity();
    x += gain * innovation;
}

// Follows the same samples and restart period as filterSteps, so the times compare; a restart
// copies the saved x0 and p0 back.
void BM_FilterStepEigen(benchmark::State& state) {
    const FilterInput& in = filterInput();
    double x0[kStateSize];
    double p0[kCovarianceSize];
    initializeFilter(x0, p0);
    Vector13 x = Eigen::Map<Vector13>(x0);
    Matrix13 p = Eigen::Map<Matrix13>(p0);
    std::size_t sample = 0;
    for (auto _ : state) {
        eigenFilterStep(&in.magnetic[3 * sample], &in.gravity[3 * sample], x, p);
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(p.data());
        if (++sample == kSamples) {
            sample = 0;
            x = Eigen::Map<Vector13>(x0);
            p = Eigen::Map<Matrix13>(p0);
        }
    }
}
BENCHMARK(BM_FilterStepEigen);
#endif

}  // namespace
}  // namespace thulcara::bench
