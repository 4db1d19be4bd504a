// The arithmetic limit of one Gauss–Newton iteration: the peak rate of
// multiply-adds this build reaches, measured on the same access pattern as the
// fused accumulation (rows in the first-level cache, one entry of a row
// broadcast against vectors of the row, twelve independent sums), with the
// build's own flags (no contraction). Two lanes is what every x86-64
// processor has; four lanes (AVX) is measured where the processor has it,
// which is where the library's own kernels take it. Below them, the fused
// multiply-add peak the true limit is taken at, and one core's streaming
// rate over the iteration's inputs, the memory side at large N.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The fused multiply-add peak: sixteen (AVX-512) or twelve (AVX2) independent
// sums in registers, each updated by one fused multiply-add per step, so that
// the processor's FMA units are never short of independent work. This is
// the most multiply-adds per second the processor can do; the iteration's
// true limit is taken at it.
constexpr int kFmaSteps = 4096;

__attribute__((target("avx512f,fma"))) double fmaPeak512(double seed) {
    __m512d sums[16];
    for (int s = 0; s < 16; ++s) sums[s] = _mm512_set1_pd(seed * (s + 1));
    const __m512d a = _mm512_set1_pd(1.0 - 1e-12);
    const __m512d b = _mm512_set1_pd(1e-12);
    for (int step = 0; step < kFmaSteps; ++step) {
        for (int s = 0; s < 16; ++s) sums[s] = _mm512_fmadd_pd(sums[s], a, b);
    }
    __m512d total = sums[0];
    for (int s = 1; s < 16; ++s) total = _mm512_add_pd(total, sums[s]);
    double lanes[8];
    _mm512_storeu_pd(lanes, total);
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    return sum;
}

__attribute__((target("avx2,fma"))) double fmaPeak256(double seed) {
    // Twelve sums: with the two operands they fill the sixteen registers.
    __m256d sums[12];
    for (int s = 0; s < 12; ++s) sums[s] = _mm256_set1_pd(seed * (s + 1));
    const __m256d a = _mm256_set1_pd(1.0 - 1e-12);
    const __m256d b = _mm256_set1_pd(1e-12);
    for (int step = 0; step < kFmaSteps; ++step) {
        for (int s = 0; s < 12; ++s) sums[s] = _mm256_fmadd_pd(sums[s], a, b);
    }
    __m256d total = sums[0];
    for (int s = 1; s < 12; ++s) total = _mm256_add_pd(total, sums[s]);
    double lanes[4];
    _mm256_storeu_pd(lanes, total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

template <double (*Peak)(double), int Lanes, int Sums>
void fusedMultiplyAddPeak(benchmark::State& state, bool available) {
    if (!available) {
        state.SkipWithError("no such lanes with fused multiply-add on this processor");
        return;
    }
    double seed = 1.0;
    for (auto _ : state) {
        seed = Peak(seed) * 1e-20 + 1.0;
        benchmark::DoNotOptimize(seed);
    }
    const double perIteration = static_cast<double>(Lanes) * Sums * kFmaSteps;
    state.counters["multiply_adds_per_second"] =
        benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["lanes"] = Lanes;
}

void BM_FusedMultiplyAddPeak512(benchmark::State& state) {
    fusedMultiplyAddPeak<fmaPeak512, 8, 16>(
        state, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"));
}
void BM_FusedMultiplyAddPeak256(benchmark::State& state) {
    fusedMultiplyAddPeak<fmaPeak256, 4, 12>(
        state, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}
BENCHMARK(BM_FusedMultiplyAddPeak512);
BENCHMARK(BM_FusedMultiplyAddPeak256);
// The memory side of the iteration at large N: one core reading the
// iteration's inputs, six columns of doubles (x, y, z of the readings and of
// the gravity directions) walked side by side as the iteration walks them,
// and the same bytes as one column, each summed into eight-lane sums and
// nothing else. Their size is N readings' 48 bytes, so at N = 10^6 (48 MB)
// they come from memory, not the caches: bytes_per_second is the rate at
// which one core streams them, and 48 B / that rate the least time a reading
// can take there, whatever the arithmetic.
constexpr int kStreamColumns = 6;

__attribute__((target("avx512f"))) double sumColumns(const double* const* columns, int columnCount,
                                                     std::int64_t length) {
    __m512d sums[kStreamColumns * 2];
    for (__m512d& s : sums) s = _mm512_setzero_pd();
    for (std::int64_t i = 0; i + 16 <= length; i += 16) {
        for (int c = 0; c < columnCount; ++c) {
            sums[2 * c] = _mm512_add_pd(sums[2 * c], _mm512_loadu_pd(columns[c] + i));
            sums[2 * c + 1] = _mm512_add_pd(sums[2 * c + 1], _mm512_loadu_pd(columns[c] + i + 8));
        }
    }
    __m512d total = sums[0];
    for (int s = 1; s < 2 * columnCount; ++s) total = _mm512_add_pd(total, sums[s]);
    double lanes[8];
    _mm512_storeu_pd(lanes, total);
    double sum = 0.0;
    for (double lane : lanes) sum += lane;
    return sum;
}

void streamingRead(benchmark::State& state, int columnCount) {
    if (!__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    const std::int64_t readings = state.range(0);
    const std::int64_t length = readings * kStreamColumns / columnCount;
    std::vector<std::vector<double>> columns(columnCount, std::vector<double>(length, 1.0));
    const double* pointers[kStreamColumns];
    for (int c = 0; c < columnCount; ++c) pointers[c] = columns[c].data();
    for (auto _ : state) benchmark::DoNotOptimize(sumColumns(pointers, columnCount, length));
    state.SetBytesProcessed(state.iterations() * readings * kStreamColumns * 8);
    state.counters["readings"] = static_cast<double>(readings);
}

void BM_StreamingReadSixColumns(benchmark::State& state) { streamingRead(state, kStreamColumns); }
void BM_StreamingReadOneColumn(benchmark::State& state) { streamingRead(state, 1); }
BENCHMARK(BM_StreamingReadSixColumns)->Arg(1000000);
BENCHMARK(BM_StreamingReadOneColumn)->Arg(1000000);
#endif
#endif

}  // namespace
}  // namespace thulcara::bench
