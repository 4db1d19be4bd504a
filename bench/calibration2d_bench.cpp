// The 2D bulk calibration of a sensor turned about the vertical at a nearly
// constant tilt, at N = 180, 1 000, 10 000 and 1 000 000 readings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "bench/bench_data.h"
#include "bench/heap_counter.h"
#include "models/attitude.h"
#include "models/reference_field.h"
#include "thulcara/hsi.h"

namespace thulcara::bench {
namespace {

// Readings (µT) over full turns about the vertical, pitch and roll wobbling
// by about a degree around a small tilt, with 0.5 % noise.
const testing::MeasurementSet& turningSet(std::int32_t count) {
    // Each size is built once and kept for the process, so repeated runs time the calibration on
    // the same data and the returned reference stays valid.
    static std::map<std::int32_t, std::unique_ptr<testing::MeasurementSet>> sets;
    auto& slot = sets[count];
    if (slot) return *slot;
    slot = std::make_unique<testing::MeasurementSet>();
    testing::MeasurementSet& set = *slot;
    double horizontal = 0.0;
    double vertical = 0.0;
    computeReferenceField(kLatitude, kLongitude, &horizontal, &vertical);
    const testing::Distortion d = testing::typicalDistortion();
    const std::array<double, 9> inverse = testing::invert3x3RowMajor(d.softIron);
    // A fixed seed per size, 360 for 180 readings, gives the same draws in each run.
    std::mt19937_64 rng(180u + static_cast<std::uint64_t>(count));
    const std::size_t n = static_cast<std::size_t>(count);
    set.count = count;
    set.magnetic.assign(3 * n, 0.0);
    set.ypr.assign(3 * n, 0.0);
    const double intensity = std::sqrt(horizontal * horizontal + vertical * vertical);
    for (std::size_t i = 0; i < n; ++i) {
        // Yaw starts at -pi and advances by 2 pi / n, 2 degrees at n = 180, ending one step short
        // of pi so that the first heading is not repeated. Braced initialisers run left to right,
        // so pitch draws before roll and the random sequence is fixed.
        const double ypr[3] = {-3.141592653589793 + 6.283185307179586 * static_cast<double>(i) /
                                                        static_cast<double>(n),
                               0.05 + 0.02 * (testing::unitUniform(rng) - 0.5),
                               -0.03 + 0.02 * (testing::unitUniform(rng) - 0.5)};
        double c[9];
        buildAttitudeMatrix(ypr, c);
        double field[3];
        // Only the first and third columns of the column-major c are used, since the reference
        // field has just a horizontal and a vertical part. Noise is added before the distortion
        // and is distorted with the field.
        for (int r = 0; r < 3; ++r) {
            field[r] = c[r] * horizontal + c[r + 6] * vertical +
                       0.005 * intensity * testing::standardNormal(rng);
        }
        // Runs the calibration backwards: S times (reading / 100 - h) gives back the noisy field.
        // The factor 100 turns gauss into µT. Storage is by component: with 180 readings, the
        // second component of reading 0 is at index 180.
        for (std::size_t r = 0; r < 3; ++r) {
            const double raw = inverse[3 * r] * field[0] + inverse[3 * r + 1] * field[1] +
                               inverse[3 * r + 2] * field[2];
            set.magnetic[i + r * n] = 100.0 * (raw + d.hardIron[r]);
            set.ypr[i + r * n] = ypr[r];
        }
    }
    set.wrap();
    return set;
}

void BM_Bulk2dProcess(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = turningSet(count);
    double matrix[9];
    double vector[3];
    // Heap use is measured on one call ahead of the loop, which keeps the counting out of the
    // timed calls.
    startHeapCount();
    TCHSI2D_bulkProcess(set.magneticRecord, set.yprRecord, kLatitude, kLongitude, matrix, vector);
    const std::size_t peak = stopHeapCount();
    for (auto _ : state) {
        TCHSI2D_bulkProcess(set.magneticRecord, set.yprRecord, kLatitude, kLongitude, matrix,
                            vector);
        benchmark::DoNotOptimize(matrix);
        benchmark::DoNotOptimize(vector);
    }
    state.counters["readings"] = count;
    // Left out where heap counting is unavailable, so that it is not mistaken for a measured
    // value.
    if (heapCounterAvailable()) {
        state.counters["heap_bytes_per_reading"] = static_cast<double>(peak) / count;
    }
}
BENCHMARK(BM_Bulk2dProcess)
    ->Arg(180)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace thulcara::bench
