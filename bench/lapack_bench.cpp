// The 3×3 kernels and the 13×13 solve against reference LAPACK in the same
// binary: computeSvd3x3 against dgesvd, computeEigen3x3 against zggev on the
// pair (A, I), solveNormalEquations against dgesv.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>

#include "bench/bench_data.h"
#include "bulk3d/bulk_calibration3d.h"
#include "bulk3d/normal_equations.h"
#include "linalg/eigen3x3.h"
#include "linalg/svd3x3.h"
#include "models/attitude.h"
#include "runtime/dynamic_array.h"
#include "runtime/complex_number.h"

extern "C" {
// Fortran interfaces; the trailing lengths are those of the character arguments.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t jobuLength,
             std::size_t jobvtLength);
// The Complex arrays are handed over as Fortran COMPLEX*16, so Complex must stay a real and an
// imaginary double side by side.
void zggev_(const char* jobvl, const char* jobvr, const int* n, thulcara::Complex* a,
            const int* lda, thulcara::Complex* b, const int* ldb, thulcara::Complex* alpha,
            thulcara::Complex* beta, thulcara::Complex* vl, const int* ldvl, thulcara::Complex* vr,
            const int* ldvr, thulcara::Complex* work, const int* lwork, double* rwork, int* info,
            std::size_t jobvlLength, std::size_t jobvrLength);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
}

namespace thulcara::bench {
namespace {

// The 3×3 benchmarks cycle through these, so a time is an average over 64 inputs and not the cost
// of one matrix's path through an iterative method.
constexpr int kMatrices = 64;

// Seeded general 3×3 matrices, column-major.
struct Matrices3 {
    double real[kMatrices][9];
    Complex complex[kMatrices][9];
};

// The fixed seed and the single construction give a kernel and its LAPACK counterpart the same
// inputs. The complex copies hold the real values with zero imaginary parts.
const Matrices3& matrices3() {
    static const Matrices3 m = [] {
        Matrices3 out{};
        std::mt19937_64 rng(7);
        for (int j = 0; j < kMatrices; ++j) {
            for (int k = 0; k < 9; ++k) {
                // Stretches and shifts the draw to be centred on zero: 0.25 becomes −0.5 and 0.75
                // becomes 0.5.
                const double value = testing::unitUniform(rng) * 2.0 - 1.0;
                out.real[j][k] = value;
                out.complex[j][k] = Complex{value, 0.0};
            }
        }
        return out;
    }();
    return m;
}

void BM_Svd3x3(benchmark::State& state) {
    const Matrices3& m = matrices3();
    double u[9], s[3], v[9];
    int j = 0;
    for (auto _ : state) {
        computeSvd3x3(m.real[j], u, s, v);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(u);
        benchmark::DoNotOptimize(v);
        j = (j + 1) % kMatrices;
    }
}
BENCHMARK(BM_Svd3x3);

void BM_Svd3x3Lapack(benchmark::State& state) {
    const Matrices3& m = matrices3();
    const int n = 3;
    int info = 0;
    double a[9], s[3], u[9], vt[9];
    double work[64];
    // dgesvd needs at least 5·3 = 15 doubles of workspace for a 3×3 matrix, so 64 is enough.
    const int lwork = 64;
    int j = 0;
    for (auto _ : state) {
        // dgesvd destroys its input, so the matrix is reloaded for each call; without this, later
        // calls would factor leftovers. The copy of nine doubles is part of the measured time.
        for (int k = 0; k < 9; ++k) a[k] = m.real[j][k];
        // Both jobs are "A", so the full U and Vᵀ are computed, as the computeSvd3x3 benchmark
        // also asks for vectors and not just singular values.
        dgesvd_("A", "A", &n, &n, a, &n, s, u, &n, vt, &n, work, &lwork, &info, 1, 1);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(u);
        benchmark::DoNotOptimize(vt);
        j = (j + 1) % kMatrices;
    }
}
BENCHMARK(BM_Svd3x3Lapack);

void BM_Eigen3x3(benchmark::State& state) {
    const Matrices3& m = matrices3();
    double info = 0.0;
    Complex alpha[3], beta[3], v[9];
    int j = 0;
    for (auto _ : state) {
        computeEigen3x3(m.complex[j], &info, alpha, beta, v);
        benchmark::DoNotOptimize(alpha);
        benchmark::DoNotOptimize(v);
        j = (j + 1) % kMatrices;
    }
}
BENCHMARK(BM_Eigen3x3);

void BM_Eigen3x3Lapack(benchmark::State& state) {
    const Matrices3& m = matrices3();
    const int n = 3;
    int info = 0;
    Complex a[9], b[9], alpha[3], beta[3], vl[9], vr[9];
    Complex work[64];
    // zggev requires 8·n real workspace entries, 24 for n = 3; its complex workspace needs at
    // least 2·n = 6.
    double rwork[24];
    const int lwork = 64;
    int j = 0;
    for (auto _ : state) {
        for (int k = 0; k < 9; ++k) {
            a[k] = m.complex[j][k];
            // Indices 0, 4 and 8 are the diagonal of a 3×3 matrix, so b is the identity and the
            // generalized problem reduces to the ordinary one for a. zggev overwrites b as well as
            // a, so both are rebuilt each time.
            b[k] = Complex{k % 4 == 0 ? 1.0 : 0.0, 0.0};
        }
        // "N" skips the left vectors, so vl is only a placeholder argument; "V" asks for the right
        // ones. Eigenvalues come back as the ratios alpha / beta.
        zggev_("N", "V", &n, a, &n, b, &n, alpha, beta, vl, &n, vr, &n, work, &lwork, rwork,
               &info, 1, 1);
        benchmark::DoNotOptimize(alpha);
        benchmark::DoNotOptimize(vr);
        j = (j + 1) % kMatrices;
    }
}
BENCHMARK(BM_Eigen3x3Lapack);

// A normal matrix and right side of the benchmark fit's first iteration.
struct NormalSystem {
    double a[169];
    double y[13];
};

// Built once from 1000 readings at the method-2 start, so both solvers get the same system.
const NormalSystem& normalSystem() {
    static const NormalSystem system = [] {
        NormalSystem out{};
        const testing::MeasurementSet& set = realisticSet(1000);
        double x0[13];
        buildInitialState3d(set.magneticRecord, kLatitude, kLongitude, 2, x0);
        RealArrayOwner gravity(2);
        // The accumulation needs the gravity directions, so it runs only if the array exists and
        // was filled; otherwise out keeps its initial zeros.
        if (gravity && buildGravityDirections(set.yprRecord, 1000, gravity.get())) {
            (void)accumulateNormalEquations(x0, set.magneticRecord, gravity.get(), 0.5, out.a,
                                            out.y);
        }
        return out;
    }();
    return system;
}

void BM_Solve13(benchmark::State& state) {
    const NormalSystem& system = normalSystem();
    double a[169], y[13];
    for (auto _ : state) {
        // The solver gets working copies, so the shared system stays unchanged between passes.
        // Copying these 169 + 13 doubles is timed here and in the LAPACK benchmark alike.
        for (int k = 0; k < 169; ++k) a[k] = system.a[k];
        for (int k = 0; k < 13; ++k) y[k] = system.y[k];
        solveNormalEquations(a, y);
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_Solve13);

void BM_Solve13Lapack(benchmark::State& state) {
    const NormalSystem& system = normalSystem();
    const int n = 13;
    const int one = 1;
    int info = 0;
    int pivots[13];
    double a[169], y[13];
    for (auto _ : state) {
        for (int k = 0; k < 169; ++k) a[k] = system.a[k];
        for (int k = 0; k < 13; ++k) y[k] = system.y[k];
        // dgesv does a general LU factorization with row pivoting: a is overwritten by the factors
        // and y by the solution, hence the reload above. n serves as the order and as both leading
        // dimensions.
        dgesv_(&n, &one, a, &n, pivots, y, &n, &info);
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_Solve13Lapack);

}  // namespace
}  // namespace thulcara::bench
