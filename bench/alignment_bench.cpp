// Time alignment: the lag estimate alone and calibrate() with the lag
// estimated against the lag off, on generated logs with a 15 ms lag at
// 50 Hz. Time per reading shows whether the estimate's cost grows with the
// log's length (its spread is evaluated at a bounded subset of samples).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "alignment/time_alignment.h"
#include "tests/api/generated_log.h"
#include "thulcara/calibration.hpp"

namespace thulcara::bench {
namespace {

const testing::GeneratedLog& laggedLog(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<testing::GeneratedLog>> logs;
    auto& slot = logs[count];
    if (!slot) {
        testing::LogRecipe recipe;
        recipe.count = count;
        recipe.lagSeconds = 0.015;
        recipe.magneticNoise = 0.005;
        slot = std::make_unique<testing::GeneratedLog>(testing::generateLog(recipe));
    }
    return *slot;
}

void perReading(benchmark::State& state, std::size_t count) {
    state.counters["readings"] = static_cast<double>(count);
    state.counters["s_per_reading"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EstimateLag(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const testing::GeneratedLog& log = laggedLog(count);
    const std::vector<Vec3> calibrated = applyCalibration(log.truth, log.magnetic);
    for (auto _ : state) {
        const LagEstimate e = estimateLag(log.time, calibrated, log.attitude, {}, LagSearchOptions{});
        benchmark::DoNotOptimize(e.lagSeconds);
    }
    perReading(state, count);
}
BENCHMARK(BM_EstimateLag)->Arg(9000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_CalibrateLag(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const testing::GeneratedLog& log = laggedLog(count);
    const CalibrationInput input = log.input();
    CalibrationOptions options;
    options.attitude = AttitudeSource::YawPitchRoll;
    options.latitude = 52.51;
    options.longitude = 13.33;
    options.lag = state.range(1) != 0 ? LagMode::Auto : LagMode::Off;
    for (auto _ : state) {
        const CalibrationSummary s = calibrate(input, options);
        benchmark::DoNotOptimize(s.calibration.hardIron[0]);
    }
    perReading(state, count);
    state.SetLabel(state.range(1) != 0 ? "lag auto" : "lag off");
}
BENCHMARK(BM_CalibrateLag)
    ->Args({9000, 1})
    ->Args({9000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
