// The quality report of a 3D bulk calibration (assessQuality: figures before
// and after, parameter uncertainty, criteria) on the benchmark sets, to set
// beside one fit iteration of the same N. BM_QualityReport is the report as
// calibrate() asks for it: the attitude-free fit it cross-checks against is
// handed over (calibrate() fits it as a calibration of its own).
// BM_QualityReportFittingCrossCheck leaves it out, so the report fits the
// attitude-free model itself (a Gauss–Newton fit of its own, several passes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/bench_data.h"
#include "models/attitude.h"
#include "models/reference_field.h"
#include "quality/uncertainty_model.h"
#include "runtime/dynamic_array.h"
#include "thulcara/hsi.h"
#include "thulcara/quality.hpp"

namespace thulcara::bench {
namespace {

void runQualityReport(benchmark::State& state, bool crossCheckGiven) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    double matrix[9];
    double vector[3];
    TCHSI3DBULK_process(set.magneticRecord, set.yprRecord, kLatitude, kLongitude, 2, matrix, vector);
    RealArrayOwner gravity(2);
    if (!gravity || !buildGravityDirections(set.yprRecord, count, gravity.get())) {
        state.SkipWithError("gravity directions cannot be allocated");
        return;
    }
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(kLatitude, kLongitude, &horizontal, &vertical);
    QualityInput input;
    input.kind = FitKind::Bulk3d;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) input.calibration.softIron[3 * r + c] = matrix[r + 3 * c];
        input.calibration.hardIron[r] = vector[r];
    }
    input.intensity = std::sqrt(horizontal * horizontal + vertical * vertical);
    input.referenceIntensityGauss = input.intensity;
    input.modelInclinationDegrees = std::atan2(vertical, horizontal) * 57.29577951308232;
    const std::size_t n = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < n; ++i) {
        input.readings.push_back({set.magnetic[i], set.magnetic[i + n], set.magnetic[i + 2 * n]});
        input.attitudes.push_back({set.ypr[i], set.ypr[i + n], set.ypr[i + 2 * n]});
        const double* g = gravity.get()->elements;
        input.gravity.push_back({g[i], g[i + n], g[i + 2 * n]});
    }
    if (crossCheckGiven) {
        QualityInput fitting = input;
        const QualityReport fitted = assessQuality(fitting);
        HardSoftIron symmetric = input.calibration;
        symmetric.softIron = fitted.symmetric;
        input.haveCrossCheck = true;
        input.crossCheck = quality::fitEllipsoidModel(symmetric, input.readings, input.intensity);
        input.crossCheckIntensity = input.intensity;
    }
    for (auto _ : state) {
        QualityReport report = assessQuality(input);
        benchmark::DoNotOptimize(report);
    }
    state.counters["readings"] = count;
}

void BM_QualityReport(benchmark::State& state) { runQualityReport(state, true); }
void BM_QualityReportFittingCrossCheck(benchmark::State& state) { runQualityReport(state, false); }
BENCHMARK(BM_QualityReport)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityReportFittingCrossCheck)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
