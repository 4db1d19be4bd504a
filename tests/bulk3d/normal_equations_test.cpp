#include "bulk3d/normal_equations.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace thulcara {
namespace {

constexpr int kN = 13;
constexpr double kEps = std::numeric_limits<double>::epsilon();
using Matrix = std::array<double, kN * kN>;  // column-major
using Vector = std::array<double, kN>;

double residualNorm(const Matrix& a, const Vector& x, const Vector& y) {
    double worst = 0.0;
    for (int i = 0; i < kN; ++i) {
        double sum = 0.0;
        for (int j = 0; j < kN; ++j) sum += a[i + kN * j] * x[j];
        worst = std::max(worst, std::fabs(sum - y[i]));
    }
    return worst;
}

struct SolveCase {
    const char* name;
    Matrix a;
    Vector y;
};

SolveCase randomCase(const char* name, std::uint64_t seed, bool zeroLeadingDiagonal) {
    std::mt19937_64 rng(seed);
    auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53 * 2.0 - 1.0; };
    SolveCase c{name, {}, {}};
    for (double& v : c.a) v = uniform();
    for (int i = 0; i < kN; ++i) c.a[i + kN * i] += zeroLeadingDiagonal ? 0.0 : 4.0;
    if (zeroLeadingDiagonal) {
        for (int k = 0; k < 4; ++k) c.a[k + kN * k] = 0.0;  // forces row interchanges
    }
    for (double& v : c.y) v = uniform();
    return c;
}

TEST(NormalEquations, SolveSatisfiesTheSystem) {
    const SolveCase cases[] = {randomCase("diagonally dominant", 1, false),
                               randomCase("zero leading pivots", 2, true),
                               randomCase("general", 3, true)};
    for (const SolveCase& c : cases) {
        Matrix lu = c.a;
        Vector x = c.y;
        solveNormalEquations(lu.data(), x.data());
        double scale = 0.0;
        for (int j = 0; j < kN; ++j) scale += std::fabs(x[j]);
        // Backward-stable elimination: residual within a small multiple of
        // n·eps·|A|·|x| (entries of A are at most 5).
        EXPECT_LT(residualNorm(c.a, x, c.y), 64 * kN * kEps * 5.0 * scale) << c.name;
    }
}

TEST(NormalEquations, ZeroRightSideGivesZeroEvenForASingularMatrix) {
    Matrix a{};
    a[0] = 1.0;  // rank one
    Vector y{};
    solveNormalEquations(a.data(), y.data());
    for (double v : y) EXPECT_EQ(v, 0.0);
}

TEST(NormalEquations, ZeroPivotMeetingANonZeroEntryDividesByZero) {
    Matrix a{};
    for (int i = 0; i < kN - 1; ++i) a[i + kN * i] = 1.0;  // last pivot zero
    Vector y{};
    y[kN - 1] = 1.0;
    solveNormalEquations(a.data(), y.data());
    EXPECT_EQ(y[kN - 1], std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace thulcara
