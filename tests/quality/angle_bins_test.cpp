// The coverage bins without an arc tangent per point: the same bin as
// std::atan2 gives for every direction, edges and signed zeros included.
#include "quality/angle_bins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace thulcara::quality {
namespace {

constexpr double kPi = 3.141592653589793;

int atan2Bin(double y, double x, int bins) {
    const double angle = std::atan2(y, x) + kPi;
    if (std::isnan(angle)) return 0;
    return std::clamp(static_cast<int>(angle / (2.0 * kPi) * bins), 0, bins - 1);
}

// The polynomial's error bound, which the bins' 1e-4 margin relies on
// (1e-4 of a bin is at least 1.7e-5 rad for up to 36 bins): checked here on a
// grid of 2^16 + 1 ratios to 1e-7 rad against std::atan.
TEST(AngleBins, PolynomialArcTangentIsWithin1e7) {
    double worst = 0.0;
    for (int k = 0; k <= 65536; ++k) {
        const double z = k / 65536.0;
        worst = std::max(worst, std::fabs(arcTangentOfUnitRatio(z) - std::atan(z)));
    }
    EXPECT_LE(worst, 1e-7);
}

TEST(AngleBins, SameBinAsAtan2ForEveryDirection) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::array<double, 2>> points;  // (y, x)
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (int k = 0; k < 20000; ++k) points.push_back({normal(rng), normal(rng)});
    // Bin edges of 12 and 36 bins and their neighbours one ulp away.
    for (int bins : {12, 36}) {
        for (int e = 0; e <= bins; ++e) {
            const double angle = -kPi + 2.0 * kPi * e / bins;
            const double x = std::cos(angle);
            const double y = std::sin(angle);
            for (double dy : {-1.0, 0.0, 1.0}) {
                points.push_back({dy == 0.0 ? y : std::nextafter(y, dy * inf), x});
            }
        }
    }
    // Axes, signed zeros, non-finite values.
    for (double y : {0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300, inf, -inf, nan}) {
        for (double x : {0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300, inf, -inf, nan}) {
            points.push_back({y, x});
        }
    }
    for (int bins : {12, 36}) {
        for (const auto& [y, x] : points) {
            ASSERT_EQ(angleBin(y, x, bins), atan2Bin(y, x, bins))
                << bins << " bins, y " << y << ", x " << x;
        }
    }
}

TEST(AngleBins, LengthAboveAgreesWithHypot) {
    std::vector<std::array<double, 2>> points = {{0.0, 0.0}, {1e-200, 0.0}, {1.0, 1.0}, {1e-300, 1e-300}};
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * kPi);
    for (int k = 0; k < 2000; ++k) {
        const double a = angle(rng);
        double r = 1e-9;
        for (int step = 0; step < 3; ++step) r = std::nextafter(r, 0.0);
        for (int step = 0; step < 7; ++step, r = std::nextafter(r, 1.0)) {
            points.push_back({r * std::cos(a), r * std::sin(a)});
        }
        points.push_back({1e-9 * (1.0 + 1e-8) * std::cos(a), 1e-9 * std::sin(a)});
    }
    for (const auto& [x, y] : points) {
        ASSERT_EQ(lengthAbove(x, y, 1e-9), std::hypot(x, y) > 1e-9) << x << ", " << y;
    }
}

}  // namespace
}  // namespace thulcara::quality
