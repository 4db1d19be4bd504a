// The quality report's sums pass alone (quality::sumReadings), with the
// request assessQuality makes for a 3D fit: both figure sets, the raw
// magnitudes' histogram and median window, the covariance's sums and the
// largest pitch. BM_QualitySumsPassPortable runs the portable lane code (the
// path of WebAssembly and of processors other than x86) on the same request,
// BM_QualitySumsPassSse2, BM_QualitySumsPassAvx2 and BM_QualitySumsPassAvx512
// force those kernels
// (an error where the processor lacks one). BM_QualityIterationFourLanes
// times the exact iteration (accumulation and 13×13 solve, as
// BM_Bulk3dIteration) on its four-lane path, the one a processor with AVX2
// but not AVX-512 runs, to compare the AVX2 kernel with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bench/bench_data.h"
#include "bulk3d/bulk_calibration3d.h"
#include "bulk3d/normal_equations.h"
#include "models/attitude.h"
#include "quality/reading_pass.h"
#include "runtime/dynamic_array.h"
#include "thulcara/hsi.h"

namespace thulcara::bench {
namespace {

// Owns the arrays that the request points into: request.readings, gravity and attitudes are bare
// pointers to these vectors' storage. The object must outlive each pass over it, and its vectors
// must not grow once the request is filled. A copy's request would still point at the source's
// vectors.
struct PassInput {
    std::vector<Vec3> readings;
    std::vector<Vec3> gravity;
    std::vector<Vec3> attitudes;
    quality::PassRequest request;
};

// Fits the benchmark set first, so the request carries a real calibration, then copies the columns
// into one Vec3 per reading. Rows are appended, so `in` must arrive empty. Returns false, with the
// request unfilled, when the gravity directions cannot be built.
bool makePassInput(std::int32_t count, PassInput& in) {
    const testing::MeasurementSet& set = realisticSet(count);
    double matrix[9];
    double vector[3];
    TCHSI3DBULK_process(set.magneticRecord, set.yprRecord, kLatitude, kLongitude, 2, matrix, vector);
    RealArrayOwner gravity(2);
    if (!gravity || !buildGravityDirections(set.yprRecord, count, gravity.get())) return false;
    const std::size_t n = static_cast<std::size_t>(count);
    const double* g = gravity.get()->elements;
    for (std::size_t i = 0; i < n; ++i) {
        // The set is column-major with n rows: component k of reading i is at i + k·n, so with n =
        // 10000 reading 5 is at 5, 10005 and 20005.
        in.readings.push_back({set.magnetic[i], set.magnetic[i + n], set.magnetic[i + 2 * n]});
        in.attitudes.push_back({set.ypr[i], set.ypr[i + n], set.ypr[i + 2 * n]});
        in.gravity.push_back({g[i], g[i + n], g[i + 2 * n]});
    }
    quality::PassRequest& rq = in.request;
    // Pointers are taken only after the loop above, because push_back may move the storage.
    rq.readings = in.readings.data();
    rq.gravity = in.gravity.data();
    rq.count = n;
    rq.raw = rq.calibrated = rq.moments = true;
    for (int r = 0; r < 3; ++r) {
        // Transposes the column-major fit result to row-major: row 0, column 1 moves from
        // matrix[3] to softIron[1].
        for (int c = 0; c < 3; ++c) rq.softIron[static_cast<std::size_t>(3 * r + c)] = matrix[r + 3 * c];
        rq.hardIron[static_cast<std::size_t>(r)] = vector[r];
    }
    rq.reference = 0.5;
    // Comes after the calibration and the pointers are set, and before the lines below, which
    // derive their limits from rawShift and calibratedShift.
    quality::sampleShifts(in.readings, rq.gravity, rq);
    rq.histogramLow = 0.5 * rq.rawShift;
    // The buckets span one rawShift upwards from half of it: for rawShift 0.5, from 0.25 to 0.75.
    // A zero shift gives scale 0 instead of a division by zero.
    rq.histogramScale = rq.rawShift > 0.0 ? quality::kMagnitudeBuckets / rq.rawShift : 0.0;
    quality::medianWindow(in.readings, rq);
    // The smallest positive double keeps this bound above zero even when calibratedShift is 0.
    rq.nearCentre = std::max(0.5 * rq.calibratedShift, std::numeric_limits<double>::denorm_min());
    rq.attitudes = in.attitudes.data();
    return true;
}

/// Kernel 0: the pass as sumReadings dispatches it; else that kernel forced.
template <int Kernel>
void BM_QualitySumsPassOf(benchmark::State& state) {
    // Undoes the +1 of kForced. For Kernel 0 the value is only a placeholder that no call uses.
    constexpr auto kKernel = static_cast<quality::PassKernel>(Kernel > 0 ? Kernel - 1 : 0);
    if (Kernel > 0 && !quality::passKernelAvailable(kKernel)) {
        state.SkipWithError("the processor lacks this kernel");
        return;
    }
    // Fitting and copying stay outside the timed loop, so only the pass itself is measured.
    PassInput in;
    if (!makePassInput(static_cast<std::int32_t>(state.range(0)), in)) {
        state.SkipWithError("gravity directions cannot be allocated");
        return;
    }
    quality::PassSums sums;
    for (auto _ : state) {
        // Chosen at compile time, so the timed loop carries no test of its own for the kernel.
        if constexpr (Kernel > 0) {
            quality::sumReadingsWith(kKernel, in.request, sums);
        } else {
            quality::sumReadings(in.request, sums);
        }
        benchmark::DoNotOptimize(sums);
    }
    state.counters["readings"] = static_cast<double>(state.range(0));
    // Inverting the iteration-invariant rate gives seconds per reading: 10000 readings in 20 µs
    // per iteration show as 2 ns.
    state.counters["s_per_reading"] = benchmark::Counter(
        static_cast<double>(state.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_QualityIterationFourLanes(benchmark::State& state) {
    // Checked before any setup, since the loop below forces four lanes whatever the processor's
    // widest path is.
    if (normalEquationLanes() < 4) {
        state.SkipWithError("the processor lacks the four-lane path");
        return;
    }
    const auto count = static_cast<std::int32_t>(state.range(0));
    const testing::MeasurementSet& set = realisticSet(count);
    double x0[13];
    buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
    RealArrayOwner gravity(2);
    if (!gravity || !buildGravityDirections(set.yprRecord, count, gravity.get())) {
        state.SkipWithError("gravity directions cannot be allocated");
        return;
    }
    // The step left in y is never added to x0, so every pass repeats the same first iteration on
    // the same state rather than converging.
    for (auto _ : state) {
        double a[169];
        double y[13];
        benchmark::DoNotOptimize(
            accumulateNormalEquationsWith(4, x0, set.magneticRecord, gravity.get(), 0.5, a, y));
        // Solves in place: y enters as the right side and leaves as the step, so both arrays must
        // be accumulated afresh each time.
        solveNormalEquations(a, y);
        benchmark::DoNotOptimize(y);
    }
    state.counters["readings"] = count;
    state.counters["s_per_reading"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr int kDispatched = 0;
// The +1 keeps an enumerator of value 0 distinct from kDispatched.
constexpr int kForced(quality::PassKernel kernel) { return static_cast<int>(kernel) + 1; }

void BM_QualitySumsPass(benchmark::State& state) { BM_QualitySumsPassOf<kDispatched>(state); }
void BM_QualitySumsPassPortable(benchmark::State& state) {
    BM_QualitySumsPassOf<kForced(quality::PassKernel::Portable)>(state);
}
void BM_QualitySumsPassSse2(benchmark::State& state) {
    BM_QualitySumsPassOf<kForced(quality::PassKernel::Sse2)>(state);
}
void BM_QualitySumsPassAvx2(benchmark::State& state) {
    BM_QualitySumsPassOf<kForced(quality::PassKernel::Avx2)>(state);
}
void BM_QualitySumsPassAvx512(benchmark::State& state) {
    BM_QualitySumsPassOf<kForced(quality::PassKernel::Avx512)>(state);
}
// Runs at 10000, 100000 and 1000000 readings; the registrations below use the same sizes so that
// their figures compare directly.
BENCHMARK(BM_QualitySumsPass)->RangeMultiplier(10)->Range(10000, 1000000);
BENCHMARK(BM_QualitySumsPassPortable)->RangeMultiplier(10)->Range(10000, 1000000);
BENCHMARK(BM_QualitySumsPassSse2)->RangeMultiplier(10)->Range(10000, 1000000);
BENCHMARK(BM_QualitySumsPassAvx2)->RangeMultiplier(10)->Range(10000, 1000000);
BENCHMARK(BM_QualitySumsPassAvx512)->RangeMultiplier(10)->Range(10000, 1000000);
BENCHMARK(BM_QualityIterationFourLanes)->RangeMultiplier(10)->Range(10000, 1000000);

}  // namespace
}  // namespace thulcara::bench
