/*
 * Checks a function that turns magnetic readings and unit gravity directions into two residuals
 * per reading plus a 13-column Jacobian. With d = m - h and v = S·d, the expected values follow b²
 * - |v|² in even rows and x[12] - g·v in odd rows, and the Jacobian holds the negated derivatives
 * of both. Inputs are column-major arrays behind wrapper records, outputs are owned arrays that
 * can be passed to several calls. The tests combine a hand-worked case, finite differences, exact
 * special cases and shape, stride and refusal checks.
 */
#include "bulk3d/residual_model.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "runtime/dynamic_array.h"

namespace thulcara {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
using State = std::array<double, 13>;

// Column-major N × 3 wrapper over a vector, released with the fixture.
struct Set {
    std::vector<double> values;
    emxArray_real_T* record = nullptr;
    Set(std::vector<double> columnMajor, std::int32_t rows)
        : values(std::move(columnMajor)) {
        // The pointer is taken from the member after the move, so it refers to the storage that
        // lives as long as the record. Resizing values afterwards could leave the record pointing
        // at released memory.
        record = emxCreateWrapper_real_T(values.data(), rows, 3);
    }
    ~Set() { emxDestroyArray_real_T(record); }
    // A copy would hold the same record pointer, and both destructors would then destroy it.
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
};

struct Outputs {
    RealArrayOwner residuals{1};
    RealArrayOwner jacobian{2};
    double r(std::int64_t k) const { return residuals->elements[k]; }
    double j(std::int64_t row, int col) const {
        // Column-major lookup with the current row count as stride: with 8 readings there are 16
        // rows, so j(3, 2) is element 3 + 2·16 = 35.
        return jacobian->elements[row + col * jacobian->extents[0]];
    }
};

TEST(ResidualModel, WorkedExampleOfOneMeasurement) {
    const State x = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Set m({0.3, 0.0, 0.4}, 1);
    Set g({0.0, 0.0, 1.0}, 1);
    Outputs out;
    ASSERT_TRUE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), x.data(),
                                            m.record, g.record, 0.5));
    ASSERT_EQ(out.residuals->extents[0], 2);
    ASSERT_EQ(out.jacobian->extents[0], 2);
    ASSERT_EQ(out.jacobian->extents[1], 13);
    // A few eps: each entry is at most three rounded products and sums of values below 1.
    const double tol = 4 * kEps;
    EXPECT_NEAR(out.r(0), 0.0, tol);
    EXPECT_NEAR(out.r(1), -0.4, tol);
    // Soft-iron columns are 2·v[j]·d[k]: column 0 is 2·0.3·0.3 = 0.18 and column 4, which is
    // S[0][2], is 2·0.3·0.4 = 0.24. Offset columns are -2·(Sᵀv)[k], so column 9 is -0.6.
    const double row0[13] = {0.18, 0, 0.32, 0, 0.24, 0, 0, 0.24, 0, -0.6, 0, -0.8, 0};
    // The same pattern with g in place of 2·v: only g[2] = 1 is non-zero, leaving d[2] = 0.4 in
    // column 2 and d[0] = 0.3 in column 7.
    const double row1[13] = {0, 0, 0.4, 0, 0, 0, 0, 0.3, 0, 0, 0, -1, -1};
    for (int c = 0; c < 13; ++c) {
        EXPECT_NEAR(out.j(0, c), row0[c], tol) << "column " << c;
        EXPECT_NEAR(out.j(1, c), row1[c], tol) << "column " << c;
    }
}

// Readings, gravity and a generic state with every element non-zero.
struct RandomProblem {
    std::int32_t count;
    std::vector<double> m, g;
    State x;
    explicit RandomProblem(std::int32_t n, std::uint64_t seed) : count(n), m(3 * n), g(3 * n) {
        std::mt19937_64 rng(seed);
        // Keeps the top 53 bits, which a double holds exactly, and maps them to [-1, 1). Draws are
        // consumed in the order readings, gravity, state, so reordering them changes the data
        // behind a given seed.
        auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53 * 2.0 - 1.0; };
        for (auto& value : m) value = 40.0 * uniform();
        for (std::int32_t i = 0; i < n; ++i) {
            double v[3] = {uniform(), uniform(), uniform()};
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (int k = 0; k < 3; ++k) g[i + k * n] = v[k] / length;
        }
        // Diagonal entries are exactly 0.01 and the others at most 0.001 in size, which brings
        // readings of up to 40 to about 0.4, comparable with the b the tests pass.
        for (int k = 0; k < 9; ++k) x[k] = 0.01 * (k < 3 ? 1.0 : 0.1 * uniform());
        for (int k = 9; k < 12; ++k) x[k] = 5.0 * uniform();
        x[12] = -0.3;
    }
};

TEST(ResidualModel, JacobianMatchesCentralDifferencesOfTheModel) {
    RandomProblem p(8, 11);
    Set m(p.m, p.count);
    Set g(p.g, p.count);
    const double b = 0.48;
    Outputs at, plus, minus;
    ASSERT_TRUE(computeResidualsAndJacobian(at.residuals.get(), at.jacobian.get(), p.x.data(),
                                            m.record, g.record, b));
    for (int c = 0; c < 13; ++c) {
        const double step = std::sqrt(kEps) * std::max(1.0, std::fabs(p.x[c]));
        State up = p.x, down = p.x;
        up[c] += step;
        down[c] -= step;
        ASSERT_TRUE(computeResidualsAndJacobian(plus.residuals.get(), plus.jacobian.get(),
                                                up.data(), m.record, g.record, b));
        ASSERT_TRUE(computeResidualsAndJacobian(minus.residuals.get(), minus.jacobian.get(),
                                                down.data(), m.record, g.record, b));
        // Adding the step to x[c] rounds, so the distance really covered is recomputed instead of
        // using 2·step.
        const double actualStep = up[c] - down[c];
        for (std::int64_t row = 0; row < 2 * p.count; ++row) {
            // The model is at most quadratic in each state element, so the
            // central difference has no truncation error; what is left is the
            // rounding of the residuals, about eps·|r| / step = sqrt(eps)·|r|.
            const double scale = std::max({1.0, std::fabs(plus.r(row)), std::fabs(at.j(row, c))});
            // The minus sign matches the Jacobian's convention of storing the negated derivative
            // of the residual.
            const double difference = -(plus.r(row) - minus.r(row)) / actualStep;
            EXPECT_NEAR(at.j(row, c), difference, 16 * std::sqrt(kEps) * scale)
                << "row " << row << " column " << c;
        }
    }
}

TEST(ResidualModel, ZeroSoftIronLeavesOnlyTheVerticalRowsSoftIronColumns) {
    RandomProblem p(5, 3);
    for (int k = 0; k < 9; ++k) p.x[k] = 0.0;
    Set m(p.m, p.count);
    Set g(p.g, p.count);
    const double b = 0.5;
    Outputs out;
    ASSERT_TRUE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), p.x.data(),
                                            m.record, g.record, b));
    // Maps row and column of S to the state index: S[0][2] is element 4, S[2][0] is element 7.
    constexpr int kS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
    for (std::int32_t i = 0; i < p.count; ++i) {
        // With S = 0 the vector v vanishes, so the residual is b² = 0.25 without rounding and
        // exact comparison is valid.
        EXPECT_EQ(out.r(2 * i), 0.25);
        EXPECT_EQ(out.r(2 * i + 1), p.x[12]);
        for (int c = 0; c < 13; ++c) EXPECT_EQ(out.j(2 * i, c), 0.0);
        for (int jj = 0; jj < 3; ++jj) {
            for (int k = 0; k < 3; ++k) {
                const double d = p.m[i + k * p.count] - p.x[9 + k];
                EXPECT_EQ(out.j(2 * i + 1, kS[jj][k]), p.g[i + jj * p.count] * d);
            }
        }
        for (int k = 9; k < 12; ++k) EXPECT_EQ(out.j(2 * i + 1, k), 0.0);
        EXPECT_EQ(out.j(2 * i + 1, 12), -1.0);
    }
}

TEST(ResidualModel, ColumnTwelveIsZeroInEvenAndMinusOneInOddRowsEvenForNonFiniteInput) {
    RandomProblem p(4, 5);
    p.m[1] = std::numeric_limits<double>::quiet_NaN();
    // Column-major with 4 rows: index 1 is the x component of reading 1, index 2 + 4 the y
    // component of reading 2.
    p.m[2 + 4] = std::numeric_limits<double>::infinity();
    Set m(p.m, p.count);
    Set g(p.g, p.count);
    Outputs out;
    ASSERT_TRUE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), p.x.data(),
                                            m.record, g.record, 0.5));
    for (std::int64_t row = 0; row < 8; ++row) {
        const double expected = row % 2 == 0 ? 0.0 : -1.0;
        // Comparing bits also rejects -0.0, which EXPECT_EQ on doubles would accept as 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out.j(row, 12)), std::bit_cast<std::uint64_t>(expected));
    }
    EXPECT_TRUE(std::isnan(out.r(2)));  // the NaN reading's magnitude residual
    EXPECT_TRUE(std::isnan(out.j(2, 9)));
    EXPECT_FALSE(std::isnan(out.r(0)));  // other readings are unaffected
}

TEST(ResidualModel, IdentityCalibrationOfAConsistentReadingHasZeroResiduals) {
    // |m| = 0.5 and g·m = 0.4: both residuals vanish up to rounding.
    const State x = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.4};
    Set m({0.0, 0.3, 0.4}, 1);
    Set g({0.0, 0.0, 1.0}, 1);
    Outputs out;
    ASSERT_TRUE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), x.data(),
                                            m.record, g.record, 0.5));
    EXPECT_NEAR(out.r(0), 0.0, 2 * kEps);
    EXPECT_EQ(out.r(1), 0.0);
}

TEST(ResidualModel, EmptySetGivesEmptyOutputsAndStorageIsReusedAcrossCalls) {
    RandomProblem p(20, 9);
    Set m(p.m, p.count);
    Set g(p.g, p.count);
    Outputs out;
    ASSERT_TRUE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), p.x.data(),
                                            m.record, g.record, 0.5));
    // The first call sizes the Jacobian to 40 × 13; the later empty call must shrink only the
    // extents, keeping both buffer and capacity.
    const double* storage = out.jacobian->elements;
    const std::int32_t capacity = out.jacobian->capacity;

    Set empty({}, 0);
    Set emptyGravity({}, 0);
    ASSERT_TRUE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), p.x.data(),
                                            empty.record, emptyGravity.record, 0.5));
    EXPECT_EQ(out.residuals->extents[0], 0);
    EXPECT_EQ(out.jacobian->extents[0], 0);
    EXPECT_EQ(out.jacobian->extents[1], 13);
    EXPECT_EQ(out.jacobian->elements, storage);
    EXPECT_EQ(out.jacobian->capacity, capacity);
}

TEST(ResidualModel, GravityIsReadWithItsOwnRowCountAsStride) {
    RandomProblem p(3, 21);
    Set m(p.m, p.count);
    Set g(p.g, p.count);
    // The same directions in a record with two extra rows of junk per column.
    std::vector<double> padded(15, 99.0);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) padded[i + 5 * k] = p.g[i + 3 * k];
    emxArray_real_T* tall = emxCreateWrapper_real_T(padded.data(), 5, 3);
    Outputs a, b;
    ASSERT_TRUE(computeResidualsAndJacobian(a.residuals.get(), a.jacobian.get(), p.x.data(),
                                            m.record, g.record, 0.5));
    ASSERT_TRUE(computeResidualsAndJacobian(b.residuals.get(), b.jacobian.get(), p.x.data(),
                                            m.record, tall, 0.5));
    emxDestroyArray_real_T(tall);
    for (int k = 0; k < 6 * 13; ++k) EXPECT_EQ(a.jacobian->elements[k], b.jacobian->elements[k]);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(a.residuals->elements[k], b.residuals->elements[k]);
}

TEST(ResidualModel, GravityWithTooFewRowsIsRefusedWithoutReading) {
    RandomProblem p(4, 2);
    Set m(p.m, p.count);
    // The first 9 of 12 column-major values no longer line up as directions when seen as 3 × 3,
    // which is harmless here because only the row count, 3 against 4 readings, decides the
    // refusal.
    Set g(std::vector<double>(p.g.begin(), p.g.begin() + 9), 3);
    Outputs out;
    EXPECT_FALSE(computeResidualsAndJacobian(out.residuals.get(), out.jacobian.get(), p.x.data(),
                                             m.record, g.record, 0.5));
    EXPECT_EQ(out.residuals->extents[0], 0);
    EXPECT_EQ(out.jacobian->extents[0], 0);
    // A refused call leaves 0 × 0, unlike the 0 × 13 of a successful call on an empty set.
    EXPECT_EQ(out.jacobian->extents[1], 0);
}

}  // namespace
}  // namespace thulcara
