// 3D bulk calibration: time per calibration, per Gauss–Newton iteration and
// per reading, and the peak extra heap per reading, for the public entry
// point and for the straightforward (materialised Jacobian) evaluation, and
// how far the two evaluations' results lie apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/bench_data.h"
#include "bench/heap_counter.h"
#include "bulk3d/bulk_calibration3d.h"
#include "bulk3d/normal_equations.h"
#include "bulk3d/normal_equations_fma.h"
#include "models/attitude.h"
#include "models/sine_cosine.h"
#include "runtime/dynamic_array.h"
#include "thulcara/hsi.h"

namespace thulcara::bench {
namespace {

std::int32_t iterationsOf(const testing::MeasurementSet& set, NormalEquationsEvaluation evaluation) {
    double x0[13];
    buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
    return fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude, kLongitude, evaluation)
        .iterations;
}

void reportCounters(benchmark::State& state, std::int32_t count, std::int32_t fitIterations,
                    std::size_t peakBytes) {
    using benchmark::Counter;
    const double iterations = fitIterations;
    const double readings = count;
    state.counters["readings"] = readings;
    state.counters["gn_iterations"] = iterations;
    state.counters["s_per_gn_iteration"] =
        Counter(iterations, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["s_per_reading_iteration"] =
        Counter(iterations * readings, Counter::kIsIterationInvariantRate | Counter::kInvert);
    if (heapCounterAvailable()) {
        state.counters["heap_bytes_per_reading"] = static_cast<double>(peakBytes) / readings;
    }
}

void BM_Bulk3dProcess(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    double matrix[9];
    double vector[3];
    startHeapCount();
    TCHSI3DBULK_process(set.magneticRecord, set.yprRecord, kLatitude, kLongitude, 2, matrix, vector);
    const std::size_t peak = stopHeapCount();
    for (auto _ : state) {
        TCHSI3DBULK_process(set.magneticRecord, set.yprRecord, kLatitude, kLongitude, 2, matrix,
                            vector);
        benchmark::DoNotOptimize(matrix);
        benchmark::DoNotOptimize(vector);
    }
    reportCounters(state, count, iterationsOf(set, NormalEquationsEvaluation::kFused), peak);
}

void BM_Bulk3dMaterialised(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    double x0[13];
    buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
    startHeapCount();
    const Bulk3dFit plain = fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude,
                                      kLongitude, NormalEquationsEvaluation::kMaterialised);
    const std::size_t peak = stopHeapCount();
    // The fused evaluation's results beside these: largest relative difference
    // of the 13 state elements, and whether the iteration counts agree.
    const Bulk3dFit fused = fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude,
                                      kLongitude, NormalEquationsEvaluation::kFused);
    double largest = 0.0;
    for (int k = 0; k < 13; ++k) {
        const double difference = std::fabs(fused.state[k] - plain.state[k]);
        const double scale = std::fabs(plain.state[k]);
        largest = std::max(largest, scale > 0.0 ? difference / scale : difference);
    }
    for (auto _ : state) {
        Bulk3dFit fit = fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude, kLongitude,
                                  NormalEquationsEvaluation::kMaterialised);
        benchmark::DoNotOptimize(fit);
    }
    reportCounters(state, count, plain.iterations, peak);
    state.counters["fused_max_relative_difference"] = largest;
    state.counters["fused_iterations_equal"] = fused.iterations == plain.iterations ? 1.0 : 0.0;
}

// One Gauss–Newton iteration's work alone, as the fit repeats it: the fused
// normal equations at the start state and the 13 × 13 solve. The gravity
// directions, built once per calibration, are set up outside the timing.
using NormalEquationsAccumulator = double (*)(const double*, const emxArray_real_T*,
                                              const emxArray_real_T*, double, double*, double*);

/// Times accumulate and the 13 × 13 solve at the start state x0 (out,
/// method 2) of set; its gravity directions are built before the timing.
/// False, with the benchmark skipped, where they cannot be allocated.
bool timeIterations(benchmark::State& state, const testing::MeasurementSet& set,
                    std::int32_t count, double (&x0)[13], NormalEquationsAccumulator accumulate) {
    buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
    RealArrayOwner gravity(2);
    if (!gravity || !buildGravityDirections(set.yprRecord, count, gravity.get())) {
        state.SkipWithError("gravity directions cannot be allocated");
        return false;
    }
    const emxArray_real_T* g = gravity.get();
    for (auto _ : state) {
        double a[169];
        double y[13];
        benchmark::DoNotOptimize(accumulate(x0, set.magneticRecord, g, 0.5, a, y));
        solveNormalEquations(a, y);
        benchmark::DoNotOptimize(y);
    }
    return true;
}

void BM_Bulk3dIteration(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    double x0[13];
    if (!timeIterations(state, realisticSet(count), count, x0, accumulateNormalEquations)) {
        return;
    }
    state.counters["readings"] = count;
    state.counters["s_per_reading"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same iteration with the opt-in fused multiply-add accumulation, on the
// widest lanes the processor has (skipped where it has none), and how far
// its fitted state lies from the exact path's.
void BM_Bulk3dIterationFma(benchmark::State& state) {
    const int lanes = fusedMultiplyAddLanes();
    if (lanes == 0) {
        state.SkipWithError("no fused multiply-add on this processor");
        return;
    }
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    double x0[13];
    if (!timeIterations(state, set, count, x0, accumulateNormalEquationsFma)) {
        return;
    }
    const Bulk3dFit exact = fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude, kLongitude,
                                      NormalEquationsEvaluation::kFused);
    const Bulk3dFit fused = fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude, kLongitude,
                                      NormalEquationsEvaluation::kFusedMultiplyAdd);
    double largest = 0.0;
    for (int k = 0; k < 13; ++k) {
        const double scale = std::fabs(exact.state[k]);
        const double difference = std::fabs(fused.state[k] - exact.state[k]);
        largest = std::max(largest, scale > 0.0 ? difference / scale : difference);
    }
    state.counters["lanes"] = lanes;
    state.counters["readings"] = count;
    state.counters["exact_max_relative_difference"] = largest;
    state.counters["exact_iterations_equal"] = fused.iterations == exact.iterations ? 1.0 : 0.0;
}

// A calibration's setup alone: the start state (method 2) and the gravity
// directions, into a fresh workspace as the C entry points do ("fresh") or
// into a Bulk3dWorkspace kept between calls by a caller that fits repeatedly.
void bulk3dSetup(benchmark::State& state, bool reuse) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    Bulk3dWorkspace kept;
    for (auto _ : state) {
        double x0[13];
        buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
        benchmark::DoNotOptimize(x0);
        if (reuse) {
            benchmark::DoNotOptimize(kept.buildGravity(set.yprRecord, count));
        } else {
            Bulk3dWorkspace fresh;
            benchmark::DoNotOptimize(fresh.buildGravity(set.yprRecord, count));
        }
    }
    state.counters["readings"] = count;
}
void BM_Bulk3dSetupFresh(benchmark::State& state) { bulk3dSetup(state, false); }

// The setup's floor: the sine and cosine of pitch and roll of every reading,
// the C library's calls that set the gravity directions' bits, and nothing
// else (their sum kept so that no call is dropped).
void BM_Bulk3dSetupFloor(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    const double* pitch = set.yprRecord->elements + count;
    const double* roll = pitch + count;
    for (auto _ : state) {
        double sum = 0.0;
        for (std::int32_t i = 0; i < count; ++i) {
            sum += (std::sin(pitch[i]) + std::cos(pitch[i])) + (std::sin(roll[i]) + std::cos(roll[i]));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["readings"] = count;
}
void BM_Bulk3dSetupReused(benchmark::State& state) { bulk3dSetup(state, true); }

// The gravity directions' sines and cosines as the setup takes them: the
// lanes' kernel with the C library's calls where it cannot decide
// (models/sine_cosine.h), the same bits as the floor's. Counters: the share
// of the 4·N values taken from the C library, and the kernel's lanes.
void BM_Bulk3dSetupSineCosine(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    const double* pitch = set.yprRecord->elements + count;
    const double* roll = pitch + count;
    std::vector<double> sines(static_cast<std::size_t>(count));
    std::vector<double> cosines(static_cast<std::size_t>(count));
    std::int64_t fromLibrary = 0;
    for (auto _ : state) {
        fromLibrary = sineAndCosine(pitch, count, sines.data(), cosines.data());
        benchmark::DoNotOptimize(sines.data());
        fromLibrary += sineAndCosine(roll, count, sines.data(), cosines.data());
        benchmark::DoNotOptimize(sines.data());
        benchmark::ClobberMemory();
    }
    state.counters["readings"] = count;
    state.counters["lanes"] = sineCosineLanes();
    state.counters["from_library"] = static_cast<double>(fromLibrary) / (4.0 * count);
}

BENCHMARK(BM_Bulk3dIteration)->RangeMultiplier(10)->Range(100, 1000000);
BENCHMARK(BM_Bulk3dIterationFma)->RangeMultiplier(10)->Range(100, 1000000);
BENCHMARK(BM_Bulk3dSetupFresh)->RangeMultiplier(10)->Range(100, 1000000);
BENCHMARK(BM_Bulk3dSetupReused)->RangeMultiplier(10)->Range(100, 1000000);
BENCHMARK(BM_Bulk3dSetupFloor)->RangeMultiplier(10)->Range(100, 1000000);
BENCHMARK(BM_Bulk3dSetupSineCosine)->RangeMultiplier(10)->Range(100, 1000000);
BENCHMARK(BM_Bulk3dProcess)->RangeMultiplier(10)->Range(100, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk3dMaterialised)
    ->RangeMultiplier(10)
    ->Range(100, 1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
