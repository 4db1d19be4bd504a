// The arithmetic limit of one Gauss–Newton iteration: the peak rate of
// multiply-adds this build reaches, measured on the same access pattern as the
// fused accumulation (rows in the first-level cache, one entry of a row
// broadcast against vectors of the row, twelve independent sums), with the
// build's own flags (no contraction). Two lanes is what every x86-64
// processor has; four lanes (AVX) is measured where the processor has it,
// which is where the library's own kernels take it.
#include <benchmark/benchmark.h>

#include <cstdint>

namespace thulcara::bench {
namespace {

#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));

constexpr int kRows = 128;
constexpr int kVectorsPerRow = 7;
constexpr int kSums = 12;
constexpr int kPasses = 64;

template <class Vector, int Lanes>
inline __attribute__((always_inline)) void passes(const Vector (*rows)[kVectorsPerRow],
                                                  Vector* sums) {
    for (int pass = 0; pass < kPasses; ++pass) {
        for (int k = 0; k < kRows; ++k) {
            Vector left;
            for (int lane = 0; lane < Lanes; ++lane) left[lane] = rows[k][0][0];
            for (int s = 0; s < kSums; ++s) sums[s] += left * rows[k][1 + s % 6];
        }
    }
}

template <class Vector, int Lanes, void (*Passes)(const Vector (*)[kVectorsPerRow], Vector*)>
void multiplyAddPeak(benchmark::State& state) {
    alignas(64) static Vector rows[kRows][kVectorsPerRow];
    for (int k = 0; k < kRows; ++k)
        for (int p = 0; p < kVectorsPerRow; ++p)
            for (int lane = 0; lane < Lanes; ++lane)
                rows[k][p][lane] = 1.0 + 1e-9 * (k + p) * (lane % 2 == 0 ? 1.0 : -1.0);
    Vector sums[kSums] = {};
    for (auto _ : state) {
        Passes(rows, sums);
        benchmark::DoNotOptimize(sums);
    }
    const double perIteration = static_cast<double>(Lanes) * kSums * kRows * kPasses;
    state.counters["multiply_adds_per_second"] =
        benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
}

void pairPasses(const Pair (*rows)[kVectorsPerRow], Pair* sums) { passes<Pair, 2>(rows, sums); }

void BM_MultiplyAddPeak(benchmark::State& state) {
    multiplyAddPeak<Pair, 2, pairPasses>(state);
}
BENCHMARK(BM_MultiplyAddPeak);

#if defined(__x86_64__) || defined(__i386__)
typedef double Quad __attribute__((vector_size(32)));

__attribute__((target("avx"))) void quadPasses(const Quad (*rows)[kVectorsPerRow], Quad* sums) {
    passes<Quad, 4>(rows, sums);
}

void BM_MultiplyAddPeakAvx(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx")) {
        state.SkipWithError("no AVX on this processor");
        return;
    }
    multiplyAddPeak<Quad, 4, quadPasses>(state);
}
BENCHMARK(BM_MultiplyAddPeakAvx);
#endif
#endif

}  // namespace
}  // namespace thulcara::bench
