/*
 * Pins down the sequential filter: fixed start values, one step against reference numbers, aliased
 * and NaN inputs, equal bits on the dispatched and baseline steps, and convergence on simulated
 * data. The tests share no state: those that run a step first fill their own state and covariance
 * with TCHSI3DSEQ_initialize. A step reads a reading, a gravity direction and a state, rewrites
 * the covariance in place and puts the new state in its last argument, so a stream is run by
 * feeding both back. The extraction and Jacobian tests take hand-picked states and need no
 * covariance.
 */
#include "filter/sequential_filter.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "models/attitude.h"
#include "thulcara/hsi.h"

namespace thulcara {
namespace {

using State = std::array<double, kStateSize>;
using Covariance = std::array<double, kCovarianceSize>;

// The step's reference values are given to nine significant digits.
constexpr double kNineDigits = 5e-9;

// The tolerance scales with the expected value: 5e-9 on an expected 0.4 allows 2e-9. An expected
// value of zero therefore allows no difference at all.
void expectRelativelyNear(double actual, double expected, double tolerance, int index) {
    EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << "element " << index;
}

TEST(SequentialFilter, InitialStateAndCovarianceAreTheFixedValues) {
    State x;
    Covariance p;
    // No expected element is -1, so any element that the initialiser leaves unwritten fails the
    // comparison.
    x.fill(-1);
    p.fill(-1);
    TCHSI3DSEQ_initialize(x.data(), p.data());
    const State expectedState = {0.4, 0.4, 0.4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(x, expectedState);
    for (int r = 0; r < kStateSize; ++r) {
        for (int c = 0; c < kStateSize; ++c) {
            double expected = 0.0;
            if (r == c) {
                // Starting variances by state element: 0.00023 for 0 to 2, 0.01 for 3 to 8, 0.0008
                // for 9 to 11 and 1.0 for 12.
                expected = r < 3 ? 0.00023 : r < 9 ? 0.01 : r < 12 ? 0.0008 : 1.0;
            }
            EXPECT_EQ(p[r + kStateSize * c], expected) << r << "," << c;
        }
    }
}

TEST(SequentialFilter, OneStepFromTheInitialState) {
    State x;
    Covariance p;
    TCHSI3DSEQ_initialize(x.data(), p.data());
    const double m[3] = {2.0, 0.5, -1.0};
    const double a[3] = {0, 0, -1};
    State updated;
    TCHSI3DSEQ_runFilterStep(m, a, x.data(), p.data(), updated.data());
    const State expectedState = {0.401843881,    0.400115243,   0.400353809,     0.0200421873,
                                 -0.0400843745,  0.0200421873,  -0.0100210936,   -0.0307660367,
                                 -0.00769150917, -0.00128269998, -0.000320674996, 0.000492256587,
                                 0.465916892};
    // Thirteen diagonal entries fit the State type, though these are variances. Each one lies
    // below its starting value; element 12 falls furthest, from 1.0 to about 0.0255.
    const State expectedDiagonal = {0.000222163335, 0.000229970384, 0.000229499856, 0.00907400087,
                                    0.00629600049,  0.00907400087,  0.00976850097,  0.00621062977,
                                    0.00976316530,  0.000796208103, 0.000799763944, 0.000799030921,
                                    0.0254808575};
    for (int i = 0; i < kStateSize; ++i) {
        expectRelativelyNear(updated[i], expectedState[i], kNineDigits, i);
        // The step has overwritten p, so this reads the covariance after the update. The stride of
        // kStateSize + 1 walks the diagonal: 0, 14, 28 and so on to 168.
        expectRelativelyNear(p[i + kStateSize * i], expectedDiagonal[i], kNineDigits, i);
    }
}

TEST(SequentialFilter, ZeroReadingAndZeroGravityOnlyTouchElementTwelve) {
    State x;
    Covariance p;
    TCHSI3DSEQ_initialize(x.data(), p.data());
    // The step overwrites p, so the starting covariance must be copied before the call.
    const Covariance prior = p;
    const double zero[3] = {0, 0, 0};
    State updated;
    TCHSI3DSEQ_runFilterStep(zero, zero, x.data(), p.data(), updated.data());
    EXPECT_EQ(updated, x);
    for (int i = 0; i < 12; ++i) {
        // With a zero reading and zero gravity, these twelve variances gain only the 1e-09 that a
        // step adds to the diagonal.
        EXPECT_DOUBLE_EQ(p[i + kStateSize * i], prior[i + kStateSize * i] + 1e-09) << i;
    }
    // A scalar update of variance 1 with noise 2.5e-05 leaves 1 - 1/1.000025, about 2.5e-05, and
    // the 1e-09 is added afterwards. Subtracting two numbers close to 1 leaves rounding error of
    // about 1e-16 however small the result, hence an absolute tolerance instead of
    // EXPECT_DOUBLE_EQ.
    EXPECT_NEAR(p[kCovarianceSize - 1], 1.0 - 1.0 / (1.0 + 2.5e-05) + 1e-09, 1e-15);
}

TEST(SequentialFilter, UpdatedStateMayAliasTheInputState) {
    State x;
    Covariance p;
    TCHSI3DSEQ_initialize(x.data(), p.data());
    // Each run needs its own covariance because the step changes it. With a shared one, the second
    // call would start from the first call's result.
    Covariance pAliased = p;
    State aliased = x;
    const double m[3] = {1.7, -0.4, 2.2};
    const double a[3] = {0.1, -0.2, -0.97};
    State separate;
    TCHSI3DSEQ_runFilterStep(m, a, x.data(), p.data(), separate.data());
    TCHSI3DSEQ_runFilterStep(m, a, aliased.data(), pAliased.data(), aliased.data());
    // Exact equality is required: a step that wrote a state element before its last read of the
    // old value would give different numbers in the aliased run.
    EXPECT_EQ(aliased, separate);
    EXPECT_EQ(pAliased, p);
}

TEST(SequentialFilter, NonFiniteReadingSpreadsToEveryOutput) {
    State x;
    Covariance p;
    TCHSI3DSEQ_initialize(x.data(), p.data());
    const double m[3] = {std::numeric_limits<double>::quiet_NaN(), 0.5, -1.0};
    const double a[3] = {0, 0, -1};
    State updated;
    TCHSI3DSEQ_runFilterStep(m, a, x.data(), p.data(), updated.data());
    // One NaN axis reaches even the elements that start at zero, since zero times NaN is NaN. No
    // finite part of the estimate is left, so going on after such a reading takes a fresh
    // TCHSI3DSEQ_initialize.
    for (double value : updated) {
        EXPECT_TRUE(std::isnan(value));
    }
    for (double value : p) {
        EXPECT_TRUE(std::isnan(value));
    }
}

// Bit for bit, except that any NaN matches any NaN: the payload a NaN meeting
// another NaN keeps depends on how the compiler ordered commuted operands.
bool sameBits(double a, double b) {
    // Comparing bytes also tells 0.0 from -0.0, which == would treat as equal.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The step takes wider vectors where the processor has them; every row is
// still the same sequence of operations, so the outputs are the baseline's
// bits.
TEST(SequentialFilter, StepGivesTheBaselineBitsOnEveryInstructionSet) {
    struct Stream {
        const char* name;
        double scale;      // of the readings
        int nonFiniteStep;  // step whose reading is NaN, or −1
    };
    const Stream streams[] = {{"readings near 2.5", 2.5, -1},
                              {"readings near 1e4", 1e4, -1},
                              {"NaN reading at step 30", 2.5, 30}};
    for (const Stream& stream : streams) {
        // Generator and distribution start afresh for each stream, so all streams draw the same
        // numbers and differ only in scale or in the NaN. A draw of 1.2 becomes a reading of 3.0
        // at scale 2.5 and of 12000 at scale 1e4.
        std::mt19937_64 random(7);
        std::normal_distribution<double> normal;
        State x;
        Covariance p;
        TCHSI3DSEQ_initialize(x.data(), p.data());
        State xBaseline = x;
        Covariance pBaseline = p;
        for (int step = 0; step < 60; ++step) {
            double m[3];
            double a[3];
            for (double& v : m) v = stream.scale * normal(random);
            for (double& v : a) v = normal(random);
            // The NaN is put in after all six draws of the step, so the random sequence stays in
            // line with the first stream.
            if (step == stream.nonFiniteStep) m[1] = std::numeric_limits<double>::quiet_NaN();
            // Each variant feeds on its own earlier output, so a single differing bit would carry
            // into later steps. The assertions below stop at the first one and name its step.
            runFilterStep(m, a, x.data(), p.data(), x.data());
            runFilterStepBaseline(m, a, xBaseline.data(), pBaseline.data(), xBaseline.data());
            for (int i = 0; i < kStateSize; ++i) {
                ASSERT_TRUE(sameBits(x[i], xBaseline[i]))
                    << stream.name << ", step " << step << ", state " << i;
            }
            for (int i = 0; i < kCovarianceSize; ++i) {
                ASSERT_TRUE(sameBits(p[i], pBaseline[i]))
                    << stream.name << ", step " << step << ", covariance " << i;
            }
        }
    }
}

TEST(SequentialFilter, ExtractWritesTheMatrixRowByRow) {
    State x;
    for (int i = 0; i < kStateSize; ++i) {
        // Each element holds its own index, so the expected arrays below read directly as a map
        // from matrix position to state element.
        x[i] = i;
    }
    std::array<double, 11> matrix;
    std::array<double, 5> vector;
    // The outputs start one element in, which leaves a -7 at each end. A write before or past the
    // nine matrix or three vector elements would overwrite one of them.
    matrix.fill(-7);
    vector.fill(-7);
    TCHSI_extractHsi(x.data(), matrix.data() + 1, vector.data() + 1);
    EXPECT_EQ(matrix, (std::array<double, 11>{-7, 0, 3, 4, 5, 1, 6, 7, 8, 2, -7}));
    EXPECT_EQ(vector, (std::array<double, 5>{-7, 9, 10, 11, -7}));
}

TEST(SequentialFilter, JacobianMatchesCentralDifferences) {
    const double m[3] = {1.3, -0.8, 2.1};
    const double a[3] = {0.2, -0.3, -0.93};
    const State x = {0.42, 0.37, 0.45, 0.02, -0.03, 0.01, 0.04, -0.02, 0.03, 0.1, -0.2, 0.05, 0.6};
    double predicted[2];
    // Two rows of kStateSize derivatives stored row by row, one row per predicted value: row 1,
    // state 12 is at 1 * 13 + 12 = 25, the last element.
    double jacobian[2 * kStateSize];
    computePseudoMeasurements(m, a, x.data(), predicted, jacobian);
    // Central differences are accurate to O(step²) plus rounding/step:
    // a step of 1e-6 leaves about 1e-9 of error on values of order 1.
    constexpr double kStep = 1e-6;
    constexpr double kDifferenceTolerance = 1e-8;
    for (int i = 0; i < kStateSize; ++i) {
        State plus = x;
        State minus = x;
        plus[i] += kStep;
        minus[i] -= kStep;
        double predictedPlus[2];
        double predictedMinus[2];
        double unused[2 * kStateSize];
        computePseudoMeasurements(m, a, plus.data(), predictedPlus, unused);
        computePseudoMeasurements(m, a, minus.data(), predictedMinus, unused);
        for (int r = 0; r < 2; ++r) {
            const double difference = (predictedPlus[r] - predictedMinus[r]) / (2 * kStep);
            EXPECT_NEAR(jacobian[r * kStateSize + i], difference, kDifferenceTolerance)
                << "row " << r << ", state " << i;
        }
    }
}

// A known calibration whose calibrated field has unit length, observed over
// attitudes spread over the sphere without noise.
struct ReferenceCalibration {
    // Rows of the true soft-iron matrix and the true hard iron (raw units near 2.5).
    double s[3][3] = {{0.41, 0.012, -0.008}, {0.012, 0.385, 0.01}, {-0.008, 0.01, 0.43}};
    double h[3] = {0.3, -0.2, 0.15};
    double inclination = 1.1;  // rad, below the horizontal

    // Raw reading and gravity direction for one attitude.
    void observe(const double* ypr, double* m, double* a) const {
        double c[9];
        buildAttitudeMatrix(ypr, c);
        // cos² + sin² = 1 gives the field unit length, and the third axis points down, so a
        // positive inclination dips below the horizontal.
        const double field[3] = {std::cos(inclination), 0.0, std::sin(inclination)};
        double v[3];
        for (int r = 0; r < 3; ++r) {
            // The matrix is stored by columns, so row r takes elements r, r + 3 and r + 6.
            v[r] = c[r] * field[0] + c[r + 3] * field[1] + c[r + 6] * field[2];
        }
        gravityFromAttitudeMatrix(c, a);
        // m = S⁻¹·v + h, with S⁻¹ by Cramer's rule.
        const double det = s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                           s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
                           s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
        double inverse[3][3];
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) {
                // Cyclic indices give each cofactor its sign without a separate factor, and taking
                // the rows from col and the columns from r does the transpose. For r = 0, col = 1
                // this yields s[2][1] * s[0][2] - s[2][2] * s[0][1].
                const int r1 = (col + 1) % 3, r2 = (col + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                inverse[r][col] = (s[r1][c1] * s[r2][c2] - s[r1][c2] * s[r2][c1]) / det;
            }
        }
        for (int r = 0; r < 3; ++r) {
            m[r] = inverse[r][0] * v[0] + inverse[r][1] * v[1] + inverse[r][2] * v[2] + h[r];
        }
    }

    // Worst deviation of |S·(m − h)| from 1 over a set of readings, for a state.
    static double worstLengthError(const State& x, const std::vector<std::array<double, 3>>& readings) {
        // Length alone cannot see a rotation: a matrix R·S with R a rotation gives the same
        // lengths as S. With no readings the result is 0.
        double worst = 0.0;
        for (const auto& m : readings) {
            const double e[3] = {m[0] - x[9], m[1] - x[10], m[2] - x[11]};
            // Elements 0 to 2 are the matrix diagonal and 3 to 8 the off-diagonal terms row by
            // row; this must match the order TCHSI_extractHsi uses.
            const double v[3] = {x[0] * e[0] + x[3] * e[1] + x[4] * e[2],
                                 x[5] * e[0] + x[1] * e[1] + x[6] * e[2],
                                 x[7] * e[0] + x[8] * e[1] + x[2] * e[2]};
            worst = std::max(worst, std::fabs(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) - 1.0));
        }
        return worst;
    }
};

TEST(SequentialFilter, NoiseFreeStreamMovesTheEstimateTowardsTheTruth) {
    const ReferenceCalibration truth;
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    // Pitch stops short of a quarter turn (about 1.571), where yaw and roll turn about the same
    // axis.
    std::uniform_real_distribution<double> pitch(-1.4, 1.4);
    std::vector<std::array<double, 3>> readings;
    std::vector<std::array<double, 3>> gravities;
    for (int i = 0; i < 400; ++i) {
        const double ypr[3] = {angle(random), pitch(random), angle(random)};
        std::array<double, 3> m;
        std::array<double, 3> a;
        truth.observe(ypr, m.data(), a.data());
        readings.push_back(m);
        gravities.push_back(a);
    }
    State x;
    Covariance p;
    TCHSI3DSEQ_initialize(x.data(), p.data());
    // The start state has zero hard iron, so this is the length of truth.h, about 0.39, and the
    // final error must drop below about 0.039.
    const double initialHardIronError =
        std::hypot(x[9] - truth.h[0], x[10] - truth.h[1], x[11] - truth.h[2]);
    const double initialLengthError = ReferenceCalibration::worstLengthError(x, readings);
    // The same 400 readings are replayed with state and covariance carried over, 8000 steps in
    // all.
    for (int pass = 0; pass < 20; ++pass) {
        for (std::size_t i = 0; i < readings.size(); ++i) {
            TCHSI3DSEQ_runFilterStep(readings[i].data(), gravities[i].data(), x.data(), p.data(), x.data());
        }
    }
    const double hardIronError = std::hypot(x[9] - truth.h[0], x[10] - truth.h[1], x[11] - truth.h[2]);
    const double lengthError = ReferenceCalibration::worstLengthError(x, readings);
    EXPECT_LT(hardIronError, 0.1 * initialHardIronError);
    EXPECT_LT(lengthError, 0.1 * initialLengthError);
    EXPECT_LT(lengthError, 0.01);
    // Element 12 tends to the cosine of the angle between field and up, −sin(inclination).
    EXPECT_NEAR(x[12], -std::sin(truth.inclination), 0.01);
}

}  // namespace
}  // namespace thulcara
