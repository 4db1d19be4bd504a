// 3D bulk calibration: time per calibration, per Gauss–Newton iteration and
// per reading, and the peak extra heap per reading, for the public entry
// point and for the straightforward (materialised Jacobian) evaluation.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bench_data.h"
#include "bench/heap_counter.h"
#include "bulk3d/bulk_calibration3d.h"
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
    (void)fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude, kLongitude,
                    NormalEquationsEvaluation::kMaterialised);
    const std::size_t peak = stopHeapCount();
    for (auto _ : state) {
        Bulk3dFit fit = fitBulk3d(x0, set.magneticRecord, set.yprRecord, kLatitude, kLongitude,
                                  NormalEquationsEvaluation::kMaterialised);
        benchmark::DoNotOptimize(fit);
    }
    reportCounters(state, count, iterationsOf(set, NormalEquationsEvaluation::kMaterialised), peak);
}

BENCHMARK(BM_Bulk3dProcess)->RangeMultiplier(10)->Range(100, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk3dMaterialised)
    ->RangeMultiplier(10)
    ->Range(100, 1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
