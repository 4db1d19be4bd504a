// Parameter uncertainty and predicted heading error: the covariance's pieces
// by invariant and finite differences, and the predictions against the
// spread of fits over many noise seeds (Monte Carlo).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quality/uncertainty_model.h"
#include "tests/quality/quality_test_support.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/quality.hpp"

namespace thulcara {
namespace {

using testing::inverse3;
using testing::kDegrees;
using testing::kPi;

// The same place goes to siteField and, in the bulk fit test, to BulkProcess, which is given
// coordinates rather than the field. The two must agree, or the fit would be made against another
// reference field than the one that generated the readings.
constexpr double kLatitude = 52.51;
constexpr double kLongitude = 13.33;
// Central differences of smooth functions: error about √eps relative.
constexpr double kFiniteDifferenceTolerance = 1e-6;

// A distortion with scale, shear and a small rotation (row-major), and a hard
// iron, readings in gauss.
constexpr std::array<double, 9> kDistortion{1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.04, 0.03, 1.05};
constexpr Vec3 kHardIron{0.08, -0.05, 0.12};
// A symmetric distortion for the attitude-free model.
constexpr std::array<double, 9> kSymmetricDistortion{1.10, 0.05, -0.03, 0.05, 0.95, 0.04,
                                                     -0.03, 0.04, 1.05};

// ellipsoidResidual returns the residual and writes its derivative with respect to each parameter
// into the row. Each entry is checked by moving that parameter alone up and down and dividing the
// change of the residual by twice the step.
TEST(EllipsoidModel, JacobianMatchesCentralDifferences) {
    const HardSoftIron c{inverse3(kSymmetricDistortion), kHardIron};
    double p[quality::kEllipsoidParameters];
    quality::ellipsoidParameters(c, p);
    const std::vector<Vec3> readings{{0.3, -0.2, 0.5}, {-0.4, 0.1, 0.05}, {0.0, 0.6, -0.3}};
    for (const Vec3& m : readings) {
        double row[quality::kEllipsoidParameters];
        quality::ellipsoidResidual(p, m, 0.5, row);
        for (std::size_t k = 0; k < quality::kEllipsoidParameters; ++k) {
            double plus[quality::kEllipsoidParameters];
            double minus[quality::kEllipsoidParameters];
            std::copy(p, p + quality::kEllipsoidParameters, plus);
            std::copy(p, p + quality::kEllipsoidParameters, minus);
            // With values of order one, the truncation error goes as step² (1e-12) and the
            // rounding error as about 2e-16/1e-6 = 2e-10, so both stay well below the tolerance of
            // 1e-6. A much smaller step would let rounding dominate.
            const double step = 1e-6;
            plus[k] += step;
            minus[k] -= step;
            // The residual function fills a row on every call. It gets a separate array here
            // because row still holds the analytic derivatives that the remaining values of k are
            // compared with.
            double unused[quality::kEllipsoidParameters];
            const double difference = (quality::ellipsoidResidual(plus, m, 0.5, unused) -
                                       quality::ellipsoidResidual(minus, m, 0.5, unused)) /
                                      (2.0 * step);
            EXPECT_NEAR(row[k], difference, kFiniteDifferenceTolerance) << "parameter " << k;
        }
    }
}

TEST(SymmetricInverse, InvertsABadlyScaledMatrixAndRefusesASingularOne) {
    // A = D·M·D with M well conditioned and D spanning eight decades: the
    // Jacobi scaling keeps the inverse accurate to rounding of M's condition.
    const std::size_t n = 3;
    // The diagonal of A then runs from 1e-4 · 4 · 1e-4 = 4e-8 to 1e4 · 2 · 1e4 = 2e8.
    const double d[3] = {1e-4, 1.0, 1e4};
    const double m[9] = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};
    std::vector<double> a(9);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            a[i * 3 + j] = d[i] * m[i * 3 + j] * d[j];
        }
    }
    std::vector<double> inverse;
    ASSERT_TRUE(quality::invertSymmetric(a, n, inverse));
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            // For i = 2 and j = 0 the factor d_i/d_j is 1e8, so a rounding error of 1e-16 in the
            // scaled product stands as 1e-8 in this sum. The bound of 1e-13 therefore holds only
            // after the scaling is divided out.
            double sum = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                sum += a[i * 3 + k] * inverse[k * 3 + j];
            }
            // Row i of A times column j of A⁻¹ scales as d_i/d_j: compare scaled.
            EXPECT_NEAR(sum * d[j] / d[i], i == j ? 1.0 : 0.0, 1e-13) << i << "," << j;
        }
    }
    // The second row is twice the first, so the determinant is zero although no diagonal entry is.
    const std::vector<double> singular{1.0, 2.0, 0.0, 2.0, 4.0, 0.0, 0.0, 0.0, 1.0};
    EXPECT_FALSE(quality::invertSymmetric(singular, n, inverse));
    // inverse still held the good result from above, so the NaN shows that a refusal overwrites
    // it. A caller that ignores the return value gets NaN rather than stale numbers.
    EXPECT_TRUE(std::isnan(inverse[0]));
}

TEST(HeadingDifference, IsZeroForOneCalibrationAndTheTurnForARotatedOne) {
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    const HardSoftIron truth{inverse3(kDistortion), kHardIron};
    // One up direction along sensor z stands for a single level attitude. With only one attitude
    // the largest and the RMS difference are the same number, which is why both are expected to be
    // 4° below.
    const std::vector<Vec3> level{{0.0, 0.0, 1.0}};
    const HeadingDifference same =
        headingDifference(truth, site.intensity, truth, level, site.inclinationDegrees);
    EXPECT_LT(same.largestDegrees, 1e-12);
    // A calibration turned by 4° about the vertical (sensor z when level)
    // reads every heading 4° off.
    const double a = 4.0 * kDegrees;
    const std::array<double, 9> turn{std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
    HardSoftIron turned = truth;
    // The product is accumulated with +=, so the copied matrix has to be cleared first. Otherwise
    // the result would be truth.softIron plus the product.
    turned.softIron = {};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            for (std::size_t q = 0; q < 3; ++q) {
                // The turn multiplies from the left, so it rotates the calibrated vector. The hard
                // iron is subtracted before that in sensor units and stays as it is.
                turned.softIron[3 * i + j] += turn[3 * i + q] * truth.softIron[3 * q + j];
            }
        }
    }
    const HeadingDifference off =
        headingDifference(truth, site.intensity, turned, level, site.inclinationDegrees);
    EXPECT_NEAR(off.largestDegrees, 4.0, 1e-9);
    EXPECT_NEAR(off.rmsDegrees, 4.0, 1e-9);
    HardSoftIron broken = truth;
    // One NaN component is enough: the result has to be NaN rather than a plausible angle.
    broken.hardIron[1] = std::nan("");
    EXPECT_TRUE(std::isnan(headingDifference(truth, site.intensity, broken, level, 60.0).rmsDegrees));
}

// A refusal has two signs that callers may rely on: computed is false, and the figures are NaN, so
// they cannot be taken for a small uncertainty.
TEST(ParameterUncertainty, NotComputedForTooFewOrNonFiniteReadings) {
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    const HardSoftIron truth{inverse3(kDistortion), kHardIron};
    const std::vector<Vec3> attitudes = testing::sphereAttitudes(12);
    testing::NoisyLog log = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                                              attitudes, 0.003, 0.0, 1);
    const ParameterUncertainty few =
        bulkFitUncertainty(truth, log.readings, log.gravity, site.intensity, site.inclinationDegrees);
    EXPECT_FALSE(few.computed);
    EXPECT_TRUE(std::isnan(few.hardIronSigma[0]));
    EXPECT_TRUE(std::isnan(few.predictedHeadingErrorDegrees));
    // The log now has 60 readings instead of 12, and a single component of one reading is made
    // infinite. Both the bulk and the ellipsoid variant have to refuse it.
    log = testing::noisyLog(kDistortion, kHardIron, site.northEastDown,
                            testing::sphereAttitudes(60), 0.003, 0.0, 1);
    log.readings[7][2] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(bulkFitUncertainty(truth, log.readings, log.gravity, site.intensity,
                                    site.inclinationDegrees)
                     .computed);
    EXPECT_FALSE(ellipsoidFitUncertainty(truth, log.readings, log.gravity, site.intensity,
                                         site.inclinationDegrees)
                     .computed);
}

/// Empirical and predicted spreads over the seeds.
struct Spread {
    // Hard iron spreads are in gauss, per sensor axis; heading spreads are in degrees.
    Vec3 hardIronEmpirical{};
    Vec3 hardIronPredicted{};
    double headingEmpirical = 0.0;
    double headingPredicted = 0.0;
};

// The comparison is by ratio, so one tolerance serves gauss and degrees alike: predicted/empirical
// must lie between 0.8 and 1.2. An empirical spread of zero gives an infinite or NaN ratio, which
// fails as well.
void expectWithinFifthOf(const Spread& s) {
    // 200 seeds estimate a standard deviation to about 1/√400 = 5 % (1σ);
    // 20 % is four of those.
    constexpr double kAgreement = 0.2;
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(s.hardIronPredicted[k] / s.hardIronEmpirical[k], 1.0, kAgreement)
            << "h[" << k << "]: predicted " << s.hardIronPredicted[k] << ", empirical "
            << s.hardIronEmpirical[k];
    }
    EXPECT_NEAR(s.headingPredicted / s.headingEmpirical, 1.0, kAgreement)
        << "heading: predicted " << s.headingPredicted << " deg, empirical "
        << s.headingEmpirical << " deg";
}

// The 20 % tolerance above depends on this count. With 50 seeds the empirical deviation would be
// known only to 1/√100 = 10 %, and the same tolerance would be just two sigma.
constexpr int kSeeds = 200;

/// Sums over the seeds of the fitted hard iron, its predicted variance and the
/// squared heading errors, turned into the spreads once every seed is in.
struct SpreadSums {
    Vec3 hardIronSum{};
    Vec3 hardIronSquares{};
    double headingSquares = 0.0;
    // Until spread() runs, the predicted members hold sums of squares, not deviations, and the
    // empirical ones stay zero.
    Spread s;

    // Must be called once for each of the kSeeds seeds, because spread() divides by kSeeds and not
    // by a count of calls. Variances are summed rather than sigmas: predictions of 3 and 4 combine
    // to √12.5 ≈ 3.54, not 3.5.
    void add(const HardSoftIron& fit, const ParameterUncertainty& u, const HeadingDifference& error) {
        for (std::size_t k = 0; k < 3; ++k) {
            hardIronSum[k] += fit.hardIron[k];
            hardIronSquares[k] += fit.hardIron[k] * fit.hardIron[k];
            s.hardIronPredicted[k] += u.hardIronSigma[k] * u.hardIronSigma[k];
        }
        headingSquares += error.rmsDegrees * error.rmsDegrees;
        s.headingPredicted += u.predictedHeadingErrorDegrees * u.predictedHeadingErrorDegrees;
    }

    /// The spreads over kSeeds seeds, printed under name.
    Spread spread(const char* name) const {
        Spread out = s;
        for (std::size_t k = 0; k < 3; ++k) {
            const double mean = hardIronSum[k] / kSeeds;
            // Mean of squares minus squared mean, times n/(n − 1) = 200/199 because the mean comes
            // from the same fits. Taking out the mean hides a bias common to all seeds.
            out.hardIronEmpirical[k] = std::sqrt((hardIronSquares[k] / kSeeds - mean * mean) *
                                                 kSeeds / (kSeeds - 1.0));
            out.hardIronPredicted[k] = std::sqrt(out.hardIronPredicted[k] / kSeeds);
        }
        // Heading errors are already differences from the truth, so no mean is removed and a
        // common bias does count here, unlike for the hard iron.
        out.headingEmpirical = std::sqrt(headingSquares / kSeeds);
        out.headingPredicted = std::sqrt(out.headingPredicted / kSeeds);
        std::printf("%s: sigma h predicted %.3g %.3g %.3g, empirical %.3g %.3g %.3g G; heading "
                    "predicted %.3f, empirical %.3f deg\n",
                    name, out.hardIronPredicted[0], out.hardIronPredicted[1],
                    out.hardIronPredicted[2], out.hardIronEmpirical[0], out.hardIronEmpirical[1],
                    out.hardIronEmpirical[2], out.headingPredicted, out.headingEmpirical);
        return out;
    }
};

TEST(ParameterUncertainty, BulkFitPredictionsMatchTheSpreadOverNoiseSeeds) {
    using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;
    using Thulcara::Maths::Kinematics::YawPitchRoll;
    using Thulcara::Maths::LinearAlgebra::Matrix;
    using Thulcara::Maths::LinearAlgebra::Vector3;
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    const HardSoftIron truth{inverse3(kDistortion), kHardIron};
    const std::vector<Vec3> attitudes = testing::sphereAttitudes(150);
    // Built from the noise-free attitudes, so the actual heading error is evaluated at the true
    // orientations. The prediction is given log.gravity instead.
    const std::vector<Vec3> trueGravity = [&] {
        std::vector<Vec3> g;
        for (const Vec3& a : attitudes) {
            g.push_back(testing::gravityUp(a));
        }
        return g;
    }();
    SpreadSums sums;
    for (int seed = 0; seed < kSeeds; ++seed) {
        // 3 mG of magnetometer noise on a 0.5 G field, 0.3° of attitude noise.
        const testing::NoisyLog log = testing::noisyLog(
            kDistortion, kHardIron, site.northEastDown, attitudes, 0.003, 0.3 * kDegrees,
            static_cast<unsigned>(seed) + 1000U);
        std::vector<Vector3> readings;
        std::vector<YawPitchRoll> ypr;
        // Reading i and attitude i must stay paired, so both lists are filled in the same pass.
        for (std::size_t i = 0; i < log.readings.size(); ++i) {
            readings.emplace_back(log.readings[i][0], log.readings[i][1], log.readings[i][2]);
            ypr.emplace_back(log.attitudes[i][0], log.attitudes[i][1], log.attitudes[i][2]);
        }
        Matrix softIron;
        Vector3 hardIron;
        HardSoftIronCalibration3d::BulkProcess(readings, ypr, kLatitude, kLongitude, softIron,
                                               hardIron, 2);
        HardSoftIron fit;
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                // Row-major storage: element (1, 2) goes to index 5.
                fit.softIron[3 * r + c] = softIron(r, c);
            }
            fit.hardIron[r] = hardIron[r];
        }
        // The covariance is evaluated at the fitted calibration, not at the truth, since the truth
        // is not known when a real log is calibrated.
        const ParameterUncertainty u = bulkFitUncertainty(fit, log.readings, log.gravity,
                                                          site.intensity, site.inclinationDegrees);
        // A failed assertion leaves the test at once, so spread() is not reached with fewer than
        // kSeeds terms in its sums.
        ASSERT_TRUE(u.computed) << "seed " << seed;
        sums.add(fit, u,
                 headingDifference(truth, site.intensity, fit, trueGravity, site.inclinationDegrees));
    }
    expectWithinFifthOf(sums.spread("bulk fit"));
}

/// Gauss–Newton fit of the ellipsoid model from start (the test's own, so
/// that the covariance is checked against the least-squares solution itself).
HardSoftIron fitEllipsoid(const HardSoftIron& start, const std::vector<Vec3>& readings,
                          double intensity) {
    constexpr std::size_t p = quality::kEllipsoidParameters;
    double x[p];
    quality::ellipsoidParameters(start, x);
    // The number of steps is fixed and convergence is not tested, so the start has to be close to
    // the solution; the caller passes the true calibration. The normal matrix and gradient are
    // zeroed in every step because they are accumulated over the readings.
    for (int iteration = 0; iteration < 8; ++iteration) {
        std::vector<double> normal(p * p, 0.0);
        double gradient[p] = {};
        double row[p];
        for (const Vec3& m : readings) {
            const double r = quality::ellipsoidResidual(x, m, intensity, row);
            for (std::size_t i = 0; i < p; ++i) {
                gradient[i] += row[i] * r;
                for (std::size_t j = 0; j < p; ++j) {
                    normal[i * p + j] += row[i] * row[j];
                }
            }
        }
        std::vector<double> inverse;
        // If the normal matrix cannot be inverted, the loop ends with the parameters of the last
        // completed step, and the caller is not told.
        if (!quality::invertSymmetric(normal, p, inverse)) {
            break;
        }
        for (std::size_t i = 0; i < p; ++i) {
            double step = 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                // The step is (JᵀJ)⁻¹Jᵀr. With one parameter and two readings, each of slope 2 and
                // residual 0.4, the gradient is 1.6, the normal matrix 8 and the step 0.2, which
                // brings both residuals to 0.4 − 2 · 0.2 = 0.
                step += inverse[i * p + j] * gradient[j];
            }
            x[i] -= step;
        }
    }
    return quality::ellipsoidCalibration(x);
}

TEST(ParameterUncertainty, EllipsoidFitPredictionsMatchTheSpreadOverNoiseSeeds) {
    const testing::SiteField site = testing::siteField(kLatitude, kLongitude);
    // Field magnitudes do not change under a rotation, so a fit without attitudes cannot find one.
    // The inverse of a symmetric distortion is symmetric too, which leaves no such rotation to
    // appear as heading error that the covariance does not cover.
    const HardSoftIron truth{inverse3(kSymmetricDistortion), kHardIron};
    const std::vector<Vec3> attitudes = testing::sphereAttitudes(120);
    SpreadSums sums;
    for (int seed = 0; seed < kSeeds; ++seed) {
        const testing::NoisyLog log =
            testing::noisyLog(kSymmetricDistortion, kHardIron, site.northEastDown, attitudes,
                              0.003, 0.0, static_cast<unsigned>(seed) + 5000U);
        const HardSoftIron fit = fitEllipsoid(truth, log.readings, site.intensity);
        const ParameterUncertainty u = ellipsoidFitUncertainty(
            fit, log.readings, log.gravity, site.intensity, site.inclinationDegrees);
        ASSERT_TRUE(u.computed) << "seed " << seed;
        // Attitude noise is set to 0.0 in this log, so log.gravity serves both the prediction and
        // the actual error, where the bulk fit test needs a separate noise-free list.
        sums.add(fit, u,
                 headingDifference(truth, site.intensity, fit, log.gravity, site.inclinationDegrees));
    }
    expectWithinFifthOf(sums.spread("ellipsoid fit"));
}

}  // namespace
}  // namespace thulcara
