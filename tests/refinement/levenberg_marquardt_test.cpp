// The damped refinement: its core on small problems with known minima, and
// through calibrate() as the fallback when Gauss–Newton ends worse than its
// start and as the robust fit against spikes.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>
#include <ostream>
#include <string>

#include "api/generated_log.h"
#include "refinement/bulk_refinement.h"
#include "refinement/levenberg_marquardt.h"
#include "thulcara/calibration.hpp"

namespace thulcara {

// Test output names the loss instead of dumping its bytes (found by argument-
// dependent lookup in the enum's namespace; internal to this file).
static void PrintTo(RobustLoss loss, std::ostream* os) { *os << robustLossName(loss); }

namespace {

using testing::GeneratedLog;
using testing::LogRecipe;
using testing::generateLog;
using testing::plainBulkOptions;
using testing::relativeDifference;

/// Rosenbrock's function as least squares: r₁ = 10·(y − x²), r₂ = 1 − x,
/// minimum 0 at (1, 1), reached through a curved valley that an undamped
/// Gauss–Newton step overshoots from (−1.2, 1).
class Rosenbrock final : public LeastSquaresProblem {
public:
    int parameterCount() const override { return 2; }
    int residualsPerBlock() const override { return 2; }
    std::size_t blockCount() const override { return 1; }
    void evaluate(std::size_t, const double* x, double* r, double* j) const override {
        r[0] = 10.0 * (x[1] - x[0] * x[0]);
        r[1] = 1.0 - x[0];
        j[0] = -20.0 * x[0];
        j[1] = 10.0;
        j[2] = -1.0;
        j[3] = 0.0;
    }
};

/// A straight line y = a + b·t through points with a few gross outliers.
class Line final : public LeastSquaresProblem {
public:
    int parameterCount() const override { return 2; }
    int residualsPerBlock() const override { return 1; }
    std::size_t blockCount() const override { return 50; }
    void evaluate(std::size_t i, const double* x, double* r, double* j) const override {
        const double t = static_cast<double>(i) / 10.0;
        // Truth 2 + 0.5·t, a small deterministic wobble, every tenth point 40 off.
        const double y = 2.0 + 0.5 * t + 0.01 * std::sin(7.0 * t) + (i % 10 == 3 ? 40.0 : 0.0);
        r[0] = y - (x[0] + x[1] * t);
        j[0] = -1.0;
        j[1] = -t;
    }
};

TEST(LevenbergMarquardt, FindsTheMinimumOfRosenbrocksValley) {
    double x[2] = {-1.2, 1.0};
    const LeastSquaresResult result = refineLeastSquares(Rosenbrock{}, x, LeastSquaresOptions{});
    // Tolerance: the gradient rule stops within about 1e-8 of the minimum.
    EXPECT_NEAR(x[0], 1.0, 1e-6);
    EXPECT_NEAR(x[1], 1.0, 1e-6);
    EXPECT_LT(result.finalCost, 1e-12);
    EXPECT_LE(result.finalCost, result.initialCost);
}

struct LossCase {
    const char* name;
    LeastSquaresLoss loss;
    double tolerance;  // of the intercept and slope
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class RobustLineTest : public ::testing::TestWithParam<LossCase> {};

// The plain fit is pulled by the outliers (intercept off by several units);
// the robust losses stay within the wobble's reach of the truth.
TEST_P(RobustLineTest, OutliersPullOnlyThePlainFit) {
    const LossCase& c = GetParam();
    double x[2] = {0.0, 0.0};
    LeastSquaresOptions options;
    options.loss = c.loss;
    (void)refineLeastSquares(Line{}, x, options);
    if (c.loss == LeastSquaresLoss::kPlain) {
        EXPECT_GT(std::fabs(x[0] - 2.0), 1.0);
    } else {
        EXPECT_NEAR(x[0], 2.0, c.tolerance);
        EXPECT_NEAR(x[1], 0.5, c.tolerance);
    }
}

const LossCase kLossCases[] = {
    {"plain", LeastSquaresLoss::kPlain, 0.0},
    {"huber", LeastSquaresLoss::kHuber, 0.05},
    {"cauchy", LeastSquaresLoss::kCauchy, 0.02},
};

INSTANTIATE_TEST_SUITE_P(Losses, RobustLineTest, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(LevenbergMarquardt, ANonFiniteStartIsLeftAsItIs) {
    double x[2] = {std::nan(""), 1.0};
    const LeastSquaresResult result = refineLeastSquares(Rosenbrock{}, x, LeastSquaresOptions{});
    EXPECT_EQ(result.stop, LeastSquaresStop::kNotFinite);
    EXPECT_TRUE(std::isnan(x[0]));
    EXPECT_EQ(x[1], 1.0);
}

// ---- through calibrate() -----------------------------------------------------

TEST(BulkFallback, TakesOverWhenGaussNewtonEndsWorseThanItsStart) {
    // A given start ten times too small for readings in µT (no rescaling):
    // the undamped Gauss–Newton steps end at a higher cost than the start;
    // the damped refinement from the same start reaches the calibration.
    const GeneratedLog log = generateLog(LogRecipe{});
    CalibrationOptions options = plainBulkOptions();
    options.rescale = false;
    options.startState = std::array<double, 13>{0.001, 0.001, 0.001, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.49};
    const CalibrationSummary summary = calibrate(log.input(), options);
    EXPECT_EQ(summary.solver, Solver::LevenbergMarquardt);
    EXPECT_NE(summary.solverNote.find("worse than its start"), std::string::npos) << summary.solverNote;
    EXPECT_LT(relativeDifference(summary.calibration, log.truth), 1e-6);
    EXPECT_NE(summary.FullReport().find("Levenberg-Marquardt"), std::string::npos);
}

// The cost checks' residual-only pass gives the damped refinement's own
// plain cost (the full evaluation with Jacobian rows), bit for bit, for
// readings scaled as they are read; a non-finite residual gives NaN.
TEST(BulkFallback, TheCostCheckIsTheRefinementsPlainCostBitForBit) {
    const GeneratedLog log = generateLog(LogRecipe{});
    const std::vector<Vec3> gravity = gravityDirections(log.attitude);
    const std::array<double, 13> state{1.1, 0.9, 1.05, 0.01, -0.02, 0.03, 0.01, 0.02, -0.01,
                                       0.2, -0.1, 0.05, -0.35};
    const std::array<double, 13> other{0.02, 0.021, 0.019, 0.0, 0.001, 0.0, -0.001, 0.0, 0.0,
                                       12.0, -7.0, 20.0, -0.45};
    for (double scale : {1.0, 0.0123, 3.7}) {
        SCOPED_TRACE(scale);
        LeastSquaresOptions none;
        none.iterationLimit = 0;
        const double refined =
            refineBulk3d(state, log.magnetic, gravity, 0.49, none, scale).result.plainInitialCost;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(bulkPlainCost(state, log.magnetic, gravity, 0.49, scale)),
                  std::bit_cast<std::uint64_t>(refined));
    }
    std::vector<Vec3> broken = log.magnetic;
    broken[7][1] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(bulkPlainCost(state, broken, gravity, 0.49)));

    // Two states in one pass (eight readings at a time, then the last
    // four of 1 500): each cost as alone, bit for bit; a state whose
    // residuals are not finite is NaN without stopping the other, and a
    // reading that is not finite makes both NaN.
    std::array<double, 13> overflowing = state;
    overflowing[0] = std::numeric_limits<double>::max();
    ASSERT_TRUE(std::isnan(bulkPlainCost(overflowing, log.magnetic, gravity, 0.49, 0.0123)));
    using Pair = std::array<const std::array<double, 13>*, 2>;
    for (const Pair& pair : {Pair{&state, &other}, Pair{&overflowing, &state}, Pair{&state, &overflowing}}) {
        const std::array<double, 13>* first = pair[0];
        const std::array<double, 13>* second = pair[1];
        // Also the first 17 readings alone, where a residual's last bit
        // shows in the sum.
        const std::span<const Vec3> few = std::span<const Vec3>(log.magnetic).first(17);
        for (const std::span<const Vec3> readings :
             {std::span<const Vec3>(log.magnetic), std::span<const Vec3>(broken), few}) {
            const std::array<double, 2> both = bulkPlainCosts(pair, readings, gravity, 0.49, 0.0123);
            const double alone[2] = {bulkPlainCost(*first, readings, gravity, 0.49, 0.0123),
                                     bulkPlainCost(*second, readings, gravity, 0.49, 0.0123)};
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(both[k]), std::bit_cast<std::uint64_t>(alone[k]));
            }
        }
    }
}

// With the automatic soft-iron model the cost checks run inside the
// heading comparison's pass: the same decisions and the same fit as when
// they run alone, whether Gauss–Newton is kept or the damped refinement
// takes over (the heading residuals are then taken again for its result).
TEST(BulkFallback, CostChecksInTheSoftIronChoicesPassDecideTheSame) {
    const GeneratedLog log = generateLog(LogRecipe{});
    for (const bool worse : {false, true}) {
        SCOPED_TRACE(worse ? "Gauss-Newton ends worse" : "Gauss-Newton kept");
        CalibrationOptions options = plainBulkOptions();
        if (worse) {
            options.rescale = false;
            options.startState = std::array<double, 13>{0.001, 0.001, 0.001, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.49};
        }
        const CalibrationSummary alone = calibrate(log.input(), options);
        options.softIron = SoftIronModel::Auto;
        const CalibrationSummary along = calibrate(log.input(), options);
        EXPECT_EQ(along.solver, alone.solver);
        EXPECT_EQ(along.solver, worse ? Solver::LevenbergMarquardt : Solver::GaussNewton);
        EXPECT_EQ(along.iterations, alone.iterations);
        EXPECT_EQ(std::memcmp(&along.general, &alone.general, sizeof along.general), 0);
        EXPECT_TRUE(std::isfinite(along.generalHeadingResidualDegrees));
        EXPECT_TRUE(std::isfinite(along.symmetricHeadingResidualDegrees));
    }
}

TEST(BulkFallback, GaussNewtonResultsAreKeptWhenSound) {
    const GeneratedLog log = generateLog(LogRecipe{});
    const CalibrationSummary summary = calibrate(log.input(), plainBulkOptions());
    EXPECT_EQ(summary.solver, Solver::GaussNewton);
    EXPECT_TRUE(summary.solverNote.empty());
}

class RobustBulkTest : public ::testing::TestWithParam<RobustLoss> {};

// 3 % of the readings replaced by spikes five intensities large: the plain
// fit ends far off; the robust fits, started from the trimmed ellipsoid fit,
// recover the calibration (noise-free data: to 1e-9).
TEST_P(RobustBulkTest, SpikesMoveOnlyThePlainFit) {
    LogRecipe recipe;
    recipe.spikeFraction = 0.03;
    const GeneratedLog log = generateLog(recipe);
    CalibrationOptions options = plainBulkOptions();
    options.loss = GetParam();
    const CalibrationSummary summary = calibrate(log.input(), options);
    if (GetParam() == RobustLoss::None) {
        EXPECT_GT(relativeDifference(summary.calibration, log.truth), 0.1);
    } else {
        EXPECT_EQ(summary.solver, Solver::LevenbergMarquardt);
        EXPECT_NE(summary.solverNote.find(robustLossName(GetParam())), std::string::npos);
        EXPECT_LT(relativeDifference(summary.calibration, log.truth), 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Losses, RobustBulkTest,
                         ::testing::Values(RobustLoss::None, RobustLoss::Huber, RobustLoss::Cauchy),
                         [](const ::testing::TestParamInfo<RobustLoss>& row) {
                             return std::string(robustLossName(row.param));
                         });

}  // namespace
}  // namespace thulcara
