/*
 * Checks that a filter step gives identical numbers whichever library-wide initialise and
 * terminate calls surround it, and that safePower copes with infinite exponents.
 */
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "runtime/scalar_math.h"
#include "thulcara/hsi.h"

namespace {

std::array<double, 13> filterStepResult() {
    std::array<double, 13> x;
    std::array<double, 169> p;
    TCHSI3DSEQ_initialize(x.data(), p.data());
    const double m[3] = {2.0, 0.5, -1.0};
    const double a[3] = {0, 0, -1};
    // x is passed both as the input state and as the output, so the step overwrites it in place.
    TCHSI3DSEQ_runFilterStep(m, a, x.data(), p.data(), x.data());
    return x;
}

// The non-finite constants are program constants: helpers see them even
// before the first initialisation, and the lifecycle calls change nothing.
TEST(Lifecycle, HelpersWorkBeforeInitialisation) {
    EXPECT_TRUE(thulcara::isInfinite(thulcara::safePower(2.0, std::numeric_limits<double>::infinity())));
    // Unlike std::pow, which returns 1 for a base of 1, safePower must give NaN here.
    EXPECT_TRUE(std::isnan(thulcara::safePower(1.0, std::numeric_limits<double>::infinity())));
}

TEST(Lifecycle, RepeatedInitialiseAndTerminateLeaveResultsUnchanged) {
    const auto before = filterStepResult();
    ThulcaraAlgorithms_initialize();
    ThulcaraAlgorithms_initialize();
    const auto afterDoubleInitialise = filterStepResult();
    ThulcaraAlgorithms_terminate();
    const auto afterTerminate = filterStepResult();
    // Exact comparison on purpose: a last-bit difference fails, and so would a NaN.
    EXPECT_EQ(before, afterDoubleInitialise);
    EXPECT_EQ(before, afterTerminate);
    EXPECT_TRUE(thulcara::isInfinite(thulcara::safePower(0.5, -std::numeric_limits<double>::infinity())));
}

}  // namespace
