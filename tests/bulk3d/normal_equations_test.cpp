/*
 * Exercises the 13-unknown linear solve and the accumulation of its matrix and right side, by a
 * residual bound in one test and mostly by exact bits in the others. Seeded generators build
 * systems as a matrix with a right side; the tests solve copies, because the solve overwrites the
 * matrix with its factors and the right side with the solution. The awkward systems serve twice:
 * once to compare the two solve entry points with each other, once to compare both with a recorded
 * digest. The accumulation test takes another path, from generated measurements through an
 * explicit Jacobian to reference bits which each accumulation path must match.
 */
#include "bulk3d/normal_equations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bulk3d/residual_model.h"
#include "models/attitude.h"
#include "runtime/dynamic_array.h"
#include "tests/bulk3d/synthetic_measurements.h"

namespace thulcara {
namespace {

constexpr int kN = 13;
constexpr double kEps = std::numeric_limits<double>::epsilon();
using Matrix = std::array<double, kN * kN>;  // column-major
using Vector = std::array<double, kN>;

// Largest absolute entry of A·x − y. It needs the matrix and right side from before the solve,
// since the solve replaces both.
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

// The draws run through the matrix first and the right side second, from one generator. Changing
// that order, or the number of draws, changes every system built here and with them the recorded
// digest of the awkward systems.
SolveCase randomCase(const char* name, std::uint64_t seed, bool zeroLeadingDiagonal) {
    std::mt19937_64 rng(seed);
    // The shift keeps the top 53 bits, which a double holds exactly, so the value is uniform in
    // [-1, 1) without rounding. A draw of 2^63 becomes 2^52, then 0.5, then 0.
    auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53 * 2.0 - 1.0; };
    SolveCase c{name, {}, {}};
    for (double& v : c.a) v = uniform();
    // Adding 4 puts the diagonal in [3, 5) while the other entries stay within 1 in magnitude. In
    // the first column the diagonal is therefore already the largest entry.
    for (int i = 0; i < kN; ++i) c.a[i + kN * i] += zeroLeadingDiagonal ? 0.0 : 4.0;
    if (zeroLeadingDiagonal) {
        for (int k = 0; k < 4; ++k) c.a[k + kN * k] = 0.0;  // forces row interchanges
    }
    for (double& v : c.y) v = uniform();
    return c;
}

TEST(NormalEquations, SolveSatisfiesTheSystem) {
    // The last two cases differ only in their seed: both have four zeros at the start of the
    // diagonal.
    const SolveCase cases[] = {randomCase("diagonally dominant", 1, false),
                               randomCase("zero leading pivots", 2, true),
                               randomCase("general", 3, true)};
    for (const SolveCase& c : cases) {
        Matrix lu = c.a;
        Vector x = c.y;
        solveNormalEquations(lu.data(), x.data());
        // The sum of |x| bounds how far errors in A's entries can move a row of A·x. The limit is
        // 64 · 13 · eps · 5, about 9.2e-13, times this sum, so it grows with the solution.
        double scale = 0.0;
        for (int j = 0; j < kN; ++j) scale += std::fabs(x[j]);
        // Backward-stable elimination: residual within a small multiple of
        // n·eps·|A|·|x| (entries of A are at most 5).
        EXPECT_LT(residualNorm(c.a, x, c.y), 64 * kN * kEps * 5.0 * scale) << c.name;
    }
}

// Columns 1 to 12 are entirely zero, so the elimination meets zero pivots. Dividing 0 by such a
// pivot would leave NaN in the solution and fail the comparison with 0, which either sign of zero
// passes.
TEST(NormalEquations, ZeroRightSideGivesZeroEvenForASingularMatrix) {
    Matrix a{};
    a[0] = 1.0;  // rank one
    Vector y{};
    solveNormalEquations(a.data(), y.data());
    for (double v : y) EXPECT_EQ(v, 0.0);
}

// The matrix is the identity except for its last pivot, so the last unknown is 1 / 0, which is
// +infinity. Only that entry is checked: multiplying infinity by the zeros above the pivot could
// give NaN in the others.
TEST(NormalEquations, ZeroPivotMeetingANonZeroEntryDividesByZero) {
    Matrix a{};
    for (int i = 0; i < kN - 1; ++i) a[i + kN * i] = 1.0;  // last pivot zero
    Vector y{};
    y[kN - 1] = 1.0;
    solveNormalEquations(a.data(), y.data());
    EXPECT_EQ(y[kN - 1], std::numeric_limits<double>::infinity());
}

// Systems that take every branch of the elimination: no interchange,
// interchanges, a zero pivot, zero multipliers, tied magnitudes, a singular
// matrix, non-finite entries and extreme scales.
std::vector<SolveCase> awkwardSolveCases() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<SolveCase> cases = {randomCase("diagonally dominant (no interchange)", 11, false),
                                    randomCase("zero leading pivots (interchanges)", 12, true),
                                    randomCase("general", 13, true)};
    {
        SolveCase c = randomCase("zero column (zero pivot, unscaled column)", 14, true);
        // Subtracting finite multiples of zero leaves this column zero until its own turn, so its
        // pivot is zero. The mixed signs matter because the bit comparison tells 0.0 from -0.0.
        for (int i = 0; i < kN; ++i) c.a[i + kN * 5] = i % 2 == 0 ? 0.0 : -0.0;
        cases.push_back(c);
    }
    {
        SolveCase c = randomCase("zero multipliers and zero right side entries", 15, false);
        // Row 2 is zero in columns 0, 3, 6, 9 and 12, so its multiplier in the first step is zero.
        for (int j = 0; j < kN; j += 3) c.a[2 + kN * j] = 0.0;
        for (int i = 0; i < kN; i += 2) c.y[i] = i % 4 == 0 ? 0.0 : -0.0;
        cases.push_back(c);
    }
    {
        SolveCase c = randomCase("tied magnitudes", 16, true);
        // Every row ties for the first pivot, so a search over several lanes must settle on the
        // same row as the baseline one.
        for (int i = 0; i < kN; ++i) c.a[i] = i % 2 == 0 ? 2.0 : -2.0;
        // The ties survive the first step. With row 0 as pivot, row 2 becomes 1.5 + 1.5 = 3, row 3
        // becomes -1.5 - 1.5 = -3, and row 1 cancels to exactly 0.
        for (int i = 0; i < kN; ++i) c.a[i + kN * 1] = i % 3 == 0 ? -1.5 : 1.5;
        cases.push_back(c);
    }
    {
        SolveCase c = randomCase("rank one (singular)", 17, false);
        // Each column is a multiple of the first, so after one step only zeros or rounding residue
        // remain. Later pivots then hang on the last bit of each operation. Of the random draws
        // only the right side is kept.
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < kN; ++j) c.a[i + kN * j] = (i + 1.0) * (j % 4 - 1.5);
        cases.push_back(c);
    }
    {
        SolveCase c = randomCase("NaN and infinity entries", 18, true);
        // The special values sit in different columns, on and off the diagonal, and in the right
        // side, so they enter the elimination at different steps.
        c.a[3 + kN * 2] = nan;
        c.a[7 + kN * 4] = inf;
        c.a[6 + kN * 6] = -inf;
        c.y[9] = nan;
        cases.push_back(c);
    }
    {
        SolveCase c = randomCase("NaN leading pivot", 19, true);
        // Ordered comparisons with NaN are false, so which row wins depends on how the pivot
        // search is written. Both paths have to treat it alike.
        c.a[0] = nan;
        cases.push_back(c);
    }
    {
        SolveCase c = randomCase("scaled by 1e-300 and 1e300, subnormal products", 20, true);
        // As 13 leaves remainder 1 on division by 3, the scales shift by one row per column, and
        // each row and column mixes all three. A product of 1e-300 and 1e-10 is subnormal, so
        // flushing such values to zero would show up as different bits.
        for (int k = 0; k < kN * kN; ++k) c.a[k] *= k % 3 == 0 ? 1e300 : (k % 3 == 1 ? 1e-300 : 1e-10);
        cases.push_back(c);
    }
    return cases;
}

// The solve as called (four lanes where the processor has AVX) and on the
// baseline instruction set: the same bits, factors and solution, over systems
// that take every branch of the elimination. NaN matches any NaN: its payload
// depends on operand order, which compilers may swap.
TEST(NormalEquations, SolveGivesTheSameBitsOnEveryInstructionSet) {
    const std::vector<SolveCase> cases = awkwardSolveCases();
    // Plain equality would accept 0.0 for -0.0 and reject NaN against NaN, so the bits are
    // compared and NaN is handled apart.
    const auto sameBits = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
               (std::isnan(a) && std::isnan(b));
    };
    for (const SolveCase& c : cases) {
        Matrix asCalled = c.a;
        Vector asCalledSide = c.y;
        solveNormalEquations(asCalled.data(), asCalledSide.data());
        Matrix baseline = c.a;
        Vector baselineSide = c.y;
        solveNormalEquationsBaseline(baseline.data(), baselineSide.data());
        // The factors are compared as well, since a difference there can vanish in the rounding of
        // the solution.
        for (int k = 0; k < kN * kN; ++k) {
            EXPECT_TRUE(sameBits(asCalled[k], baseline[k]))
                << c.name << ", factor element " << k << ": " << asCalled[k] << " vs " << baseline[k];
        }
        for (int k = 0; k < kN; ++k) {
            EXPECT_TRUE(sameBits(asCalledSide[k], baselineSide[k]))
                << c.name << ", solution " << k << ": " << asCalledSide[k] << " vs " << baselineSide[k];
        }
    }
}

// Normal matrices JᵀJ and right sides Jᵀr of seeded 40-row Jacobians whose
// columns span six orders of magnitude, as the fit's do.
std::vector<SolveCase> seededNormalSystems() {
    std::vector<SolveCase> cases;
    // One generator runs through all 24 systems, so each depends on the draws of those before it.
    std::mt19937_64 rng(21);
    auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53 * 2.0 - 1.0; };
    for (int n = 0; n < 24; ++n) {
        constexpr int kRows = 40;
        std::array<double, kRows * kN> jacobian{};
        std::array<double, kRows> residual{};
        for (int j = 0; j < kN; ++j) {
            // The exponent lies between -10 and 9; for n = 0 the first columns get 2^-10, 2^-3,
            // 2^4 and 2^-9. Since 7 and 20 share no factor, the 13 columns of a system all have
            // different scales.
            const double columnScale = std::ldexp(1.0, (j * 7 + n) % 20 - 10);
            for (int r = 0; r < kRows; ++r) jacobian[r + kRows * j] = uniform() * columnScale;
        }
        for (double& v : residual) v = uniform();
        SolveCase c{"seeded normal system", {}, {}};
        for (int i = 0; i < kN; ++i) {
            for (int j = 0; j < kN; ++j) {
                // Summing in row order fixes the rounding, and the digest depends on it. Elements
                // (i, j) and (j, i) add the same products in the same order, so the matrix is
                // exactly symmetric.
                double sum = 0.0;
                for (int r = 0; r < kRows; ++r) sum += jacobian[r + kRows * i] * jacobian[r + kRows * j];
                c.a[i + kN * j] = sum;
            }
            double side = 0.0;
            for (int r = 0; r < kRows; ++r) side += jacobian[r + kRows * i] * residual[r];
            c.y[i] = side;
        }
        cases.push_back(c);
    }
    return cases;
}

// The factors and solutions of the solve, as called and on the baseline
// instruction set, recorded bit for bit (64-bit FNV-1a over the bit
// patterns, every NaN read as one pattern): the fit's steps and with them
// the C entry points' results depend on every one of these bits.
TEST(NormalEquations, SolveReproducesTheRecordedBits) {
    struct Recorded {
        const char* name;
        std::vector<SolveCase> cases;
        std::uint64_t digest;
    };
    // Each digest covers its whole list in sequence, so adding, removing or reordering a system
    // changes it.
    const Recorded recorded[] = {{"awkward systems", awkwardSolveCases(), 0xae13c88dd67f922cULL},
                                 {"seeded normal systems", seededNormalSystems(), 0x25263a8a4225d29fULL}};
    for (const Recorded& r : recorded) {
        for (const bool baseline : {false, true}) {
            std::uint64_t digest = 0xcbf29ce484222325ULL;
            const auto add = [&](double x) {
                const std::uint64_t bits = std::isnan(x) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(x);
                // Taking bytes by shifts, lowest first, makes the digest independent of the
                // machine's byte order. For 1.0 that is six zero bytes, then 0xf0 and 0x3f.
                for (int k = 0; k < 8; ++k) {
                    digest ^= (bits >> (8 * k)) & 0xffU;
                    digest *= 0x100000001b3ULL;
                }
            };
            for (const SolveCase& c : r.cases) {
                Matrix a = c.a;
                Vector y = c.y;
                if (baseline) {
                    solveNormalEquationsBaseline(a.data(), y.data());
                } else {
                    solveNormalEquations(a.data(), y.data());
                }
                for (const double v : a) add(v);
                for (const double v : y) add(v);
            }
            EXPECT_EQ(digest, r.digest) << r.name << (baseline ? ", baseline" : ", as called") << ": digest 0x"
                                        << std::hex << digest;
        }
    }
}

// The fused accumulation, on every instruction set, gives the straightforward
// evaluation's bits: counts below, at and across the eight-reading groups of
// the eight-lane path and the reading blocks (one, two and three blocks, so
// both of the alternating buffers), a state away from the truth, and a NaN
// reading.
TEST(NormalEquations, FusedAccumulationGivesTheMaterialisedBits) {
    struct Case {
        const char* name;
        std::int32_t count;
        bool nanReading;
    };
    // Counts just past a multiple of eight leave a single reading over: 17 is two groups and one,
    // 1001 is 125 groups and one.
    const Case cases[] = {{"one reading", 1, false},
                          {"7 readings", 7, false},
                          {"8 readings", 8, false},
                          {"9 readings", 9, false},
                          {"15 readings", 15, false},
                          {"16 readings", 16, false},
                          {"17 readings", 17, false},
                          {"31 readings", 31, false},
                          {"32 readings", 32, false},
                          {"33 readings", 33, false},
                          {"1001 readings", 1001, false},
                          {"NaN reading", 100, true}};
    const double state[kN] = {1.1, 0.9, 1.05, 0.03, -0.02, 0.04, 0.06, -0.01, 0.07,
                              0.2, -0.1, 0.05, -0.8};
    constexpr double kReference = 0.5;
    for (const Case& c : cases) {
        testing::MeasurementSet set;
        testing::generateMeasurements(set, c.count, testing::typicalDistortion(), 52.5, 13.3,
                                      0.01, 5);
        // Only the 100-reading case sets this, so index 40 lies within the x components and spoils
        // one reading in the middle of the set.
        if (c.nanReading) set.magnetic[40] = std::numeric_limits<double>::quiet_NaN();
        RealArrayOwner gravity(2);
        ASSERT_TRUE(gravity && buildGravityDirections(set.yprRecord, c.count, gravity.get()));
        const emxArray_real_T* g = gravity.get();
        RealArrayOwner residuals(1);
        RealArrayOwner jacobian(2);
        // The reference path stores the residuals and the whole Jacobian before forming any
        // product; the paths under test get the same state, readings, gravity directions and
        // reference intensity.
        ASSERT_TRUE(computeResidualsAndJacobian(residuals.get(), jacobian.get(), state,
                                                set.magneticRecord, g, kReference));
        Matrix plain;
        Vector plainSide;
        const double plainCost =
            formNormalEquations(jacobian.get(), residuals.get(), plain.data(), plainSide.data());
        // As called, and on every lane width this processor has.
        std::vector<std::pair<std::string, int>> paths = {{"as called", 0}, {"baseline", 2}};
        // The wider paths are added only when the processor reports them, as running instructions
        // it lacks would end the test program.
        if (normalEquationLanes() >= 4) paths.emplace_back("four lanes", 4);
        if (normalEquationLanes() >= 8) paths.emplace_back("eight lanes", 8);
        for (const auto& [path, lanes] : paths) {
            Matrix fused;
            Vector fusedSide;
            const double fusedCost =
                lanes == 0 ? accumulateNormalEquations(state, set.magneticRecord, g, kReference,
                                                       fused.data(), fusedSide.data())
                           : accumulateNormalEquationsWith(lanes, state, set.magneticRecord, g,
                                                           kReference, fused.data(),
                                                           fusedSide.data());
            // Unlike in the solve tests, NaN gets no allowance here: the NaN reading must give the
            // same NaN bits on each path.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(fusedCost), std::bit_cast<std::uint64_t>(plainCost))
                << c.name << ", " << path;
            for (int k = 0; k < kN * kN; ++k) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(fused[k]), std::bit_cast<std::uint64_t>(plain[k]))
                    << c.name << ", " << path << ", matrix element " << k;
            }
            for (int k = 0; k < kN; ++k) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(fusedSide[k]),
                          std::bit_cast<std::uint64_t>(plainSide[k]))
                    << c.name << ", " << path << ", right side " << k;
            }
        }
    }
}

}  // namespace
}  // namespace thulcara
