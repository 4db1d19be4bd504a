// The quality report of a 3D bulk calibration (assessQuality: figures before
// and after, parameter uncertainty, criteria) on the benchmark sets, to set
// beside one fit iteration of the same N. BM_QualityReport is the report as
// calibrate() asks for it: the attitude-free fit it cross-checks against is
// handed over (calibrate() fits it as a calibration of its own).
// BM_QualityReportFittingCrossCheck leaves it out, so the report fits the
// attitude-free model itself (a Gauss–Newton fit of its own, several passes).
// BM_QualityReportConfined is BM_QualityReport on attitudes confined as a
// recorded log's are (pitch and roll within ±25°, any yaw), so the coverage
// bins never all fill and every reading is binned, as on real logs (the
// sphere's random attitudes fill them within a thousand readings).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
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

// realisticSet's sensor and noise with pitch and roll within ±25°.
const testing::MeasurementSet& confinedSet(std::int32_t count) {
    static std::map<std::int32_t, std::unique_ptr<testing::MeasurementSet>> sets;
    auto& slot = sets[count];
    if (slot) return *slot;
    slot = std::make_unique<testing::MeasurementSet>();
    testing::MeasurementSet& set = *slot;
    testing::Distortion truth = testing::typicalDistortion();
    for (double& s : truth.softIron) s *= 0.01;
    for (double& h : truth.hardIron) h *= 100.0;
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(kLatitude, kLongitude, &horizontal, &vertical);
    const double intensity = std::sqrt(horizontal * horizontal + vertical * vertical);
    const std::array<double, 9> inverse = testing::invert3x3RowMajor(truth.softIron);
    std::mt19937_64 rng(20261225u + static_cast<std::uint64_t>(count));
    const std::size_t n = static_cast<std::size_t>(count);
    set.count = count;
    set.magnetic.assign(3 * n, 0.0);
    set.ypr.assign(3 * n, 0.0);
    constexpr double kTilt = 25.0 * 3.141592653589793 / 180.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ypr[3] = {(2.0 * testing::unitUniform(rng) - 1.0) * 3.141592653589793,
                               (2.0 * testing::unitUniform(rng) - 1.0) * kTilt,
                               (2.0 * testing::unitUniform(rng) - 1.0) * kTilt};
        double c[9];
        buildAttitudeMatrix(ypr, c);
        double field[3];
        for (int r = 0; r < 3; ++r) {
            field[r] = c[r] * horizontal + c[r + 6] * vertical +
                       0.005 * intensity * testing::standardNormal(rng);
        }
        for (int r = 0; r < 3; ++r) {
            set.magnetic[i + r * n] = inverse[3 * r] * field[0] + inverse[3 * r + 1] * field[1] +
                                      inverse[3 * r + 2] * field[2] + truth.hardIron[r];
            set.ypr[i + r * n] = ypr[r];
        }
    }
    set.wrap();
    return set;
}

void runQualityReport(benchmark::State& state, bool crossCheckGiven, bool confined = false) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = confined ? confinedSet(count) : realisticSet(count);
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
void BM_QualityReportConfined(benchmark::State& state) { runQualityReport(state, true, true); }
BENCHMARK(BM_QualityReport)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityReportConfined)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityReportFittingCrossCheck)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
