// The arithmetic limit of one Gauss–Newton iteration: the peak rate of
// multiply-adds this build reaches, measured on the same access pattern as the
// fused accumulation (two-double lanes, rows in the first-level cache, twelve
// independent sums), with the build's own flags (no contraction, no
// machine-specific instruction set).
#include <benchmark/benchmark.h>

#include <cstdint>

namespace thulcara::bench {
namespace {

#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));

constexpr int kRows = 128;
constexpr int kPairsPerRow = 7;
constexpr int kSums = 12;
constexpr int kPasses = 64;

void BM_MultiplyAddPeak(benchmark::State& state) {
    alignas(64) static Pair rows[kRows][kPairsPerRow];
    for (int k = 0; k < kRows; ++k)
        for (int p = 0; p < kPairsPerRow; ++p)
            rows[k][p] = Pair{1.0 + 1e-9 * (k + p), 1.0 - 1e-9 * (k + p)};
    Pair sums[kSums];
    for (Pair& s : sums) s = Pair{0.0, 0.0};
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            for (int k = 0; k < kRows; ++k) {
                const Pair left = Pair{rows[k][0][0], rows[k][0][0]};
                for (int s = 0; s < kSums; ++s) sums[s] += left * rows[k][1 + s % 6];
            }
        }
        benchmark::DoNotOptimize(sums);
    }
    // Two lanes per sum, kSums sums per row.
    const double perIteration = 2.0 * kSums * kRows * kPasses;
    state.counters["multiply_adds_per_second"] =
        benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MultiplyAddPeak);
#endif

}  // namespace
}  // namespace thulcara::bench
