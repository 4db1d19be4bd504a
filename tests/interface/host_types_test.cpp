// The host value types: element access by index, IEEE equality and the
// diagnostic text that test failures and host logs show.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

#include "thulcara/maths/matrix.hpp"
#include "thulcara/maths/vector3.hpp"
#include "thulcara/maths/yaw_pitch_roll.hpp"

namespace {

using Thulcara::Maths::Kinematics::YawPitchRoll;
using Thulcara::Maths::LinearAlgebra::Matrix;
using Thulcara::Maths::LinearAlgebra::Vector3;

// Construction, element order and the zero default are usable at compile time.
static_assert(Vector3(1, 2, 3)[2] == 3 && Vector3(1, 2, 3).y() == 2 &&
              Vector3() == Vector3(0, 0, 0));
// The constructor, the named accessors and the index share one order: yaw, pitch, roll at 0, 1, 2.
static_assert(YawPitchRoll(1, 2, 3).yaw() == 1 && YawPitchRoll(1, 2, 3)[1] == 2 &&
              YawPitchRoll(1, 2, 3).roll() == 3);
// The three vectors are rows and indices start at 0, so (1, 2) is the last element of the second
// row, 6. Taken as columns it would be 8.
static_assert(Matrix(Vector3(1, 2, 3), Vector3(4, 5, 6), Vector3(7, 8, 9))(1, 2) == 6);
static_assert(Matrix::identity()(2, 2) == 1 && Matrix::identity()(0, 1) == 0 &&
              Matrix() == Matrix(Vector3(), Vector3(), Vector3()));

TEST(HostTypesTest, ElementsAreWrittenByIndex) {
    Vector3 vector;
    vector[0] = 1.5;
    vector.at(2) = -2.5;
    EXPECT_EQ(vector, Vector3(1.5, 0, -2.5));

    Matrix matrix;
    matrix(2, 0) = 7;
    // The two writes mirror each other across the diagonal with different values, so swapping row
    // and column would fail the comparison.
    matrix.at(0, 2) = 3;
    EXPECT_EQ(matrix, Matrix(Vector3(0, 0, 3), Vector3(0, 0, 0), Vector3(7, 0, 0)));
}

TEST(HostTypesTest, CheckedAccessRejectsIndicesBeyondTwo) {
    Vector3 vector;
    const YawPitchRoll attitude;
    Matrix matrix;
    EXPECT_THROW(vector.at(3), std::out_of_range);
    EXPECT_THROW(attitude.at(3), std::out_of_range);
    // Row and column are tested apart: a check on a combined offset alone would let (0, 3)
    // through, as 3·0 + 3 still lies within nine elements.
    EXPECT_THROW(matrix.at(3, 0), std::out_of_range);
    EXPECT_THROW(matrix.at(0, 3), std::out_of_range);
}

TEST(HostTypesTest, EqualityIsElementwiseIeee) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A bytewise comparison would get both of these wrong: identical NaNs must differ, while -0
    // and +0 must match.
    EXPECT_NE(Vector3(nan, 0, 0), Vector3(nan, 0, 0));
    EXPECT_EQ(Vector3(-0.0, 0, 0), Vector3(0.0, 0, 0));
    EXPECT_NE(YawPitchRoll(1, 2, 3), YawPitchRoll(1, 2, 4));
    Matrix a = Matrix::identity();
    a(1, 2) = nan;
    EXPECT_NE(a, a);
}

TEST(HostTypesTest, StreamingShowsEveryDigitAndRestoresPrecision) {
    std::ostringstream text;
    // A caller's precision of 3 must not shorten the elements, and must be back in force for the
    // trailing 0.123456, which prints as 0.123.
    text.precision(3);
    text << Vector3(0.1, -2, 1e-300) << ' ' << YawPitchRoll(0.5, 0.25, -0.125) << ' '
         << Matrix(Vector3(1, 2, 3), Vector3(4, 5, 6), Vector3(7, 8, 0.1)) << ' ' << 0.123456;
    EXPECT_EQ(text.str(),
              "(0.10000000000000001, -2, 1e-300) (0.5, 0.25, -0.125) "
              "[[1, 2, 3], [4, 5, 6], [7, 8, 0.10000000000000001]] 0.123");
}

}  // namespace
