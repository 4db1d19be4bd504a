#include "thulcara/log_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "thulcara/hsi.h"

namespace thulcara {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

struct ParseErrorCase {
    const char* name;
    const char* text;
    AttitudeColumns attitude;
    bool needGyro;
    std::size_t line;
    std::size_t column;
    const char* messagePart;
};

class LogParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(LogParseErrorTest, NamesSourceLineAndColumn) {
    const ParseErrorCase& c = GetParam();
    LogRequest request;
    request.attitude = c.attitude;
    request.needGyro = c.needGyro;
    const LogParseResult result = parseLog(c.text, "log.csv", request);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.source, "log.csv");
    EXPECT_EQ(result.error.line, c.line);
    EXPECT_EQ(result.error.column, c.column);
    EXPECT_NE(result.error.message.find(c.messagePart), std::string::npos) << result.error.message;
    std::string prefix = "log.csv:";
    prefix += std::to_string(c.line);
    if (c.column != 0) {
        prefix += ':';
        prefix += std::to_string(c.column);
    }
    prefix += ": ";
    EXPECT_EQ(result.error.describe().rfind(prefix, 0), 0U) << result.error.describe();
    EXPECT_TRUE(result.log.magnetic.empty());
}

const ParseErrorCase kParseErrors[] = {
    {"EmptyFile", "", AttitudeColumns::Automatic, false, 1, 0, "empty file"},
    {"OnlyBlankAndCommentLines", "\n  \n# note\n", AttitudeColumns::Automatic, false, 3, 0,
     "empty file"},
    {"HeaderWithoutRows", "mag_x,mag_y,mag_z,yaw,pitch,roll\n", AttitudeColumns::Automatic, false,
     2, 0, "no data rows"},
    {"MissingMagneticColumn", "mag_x,mag_y,yaw,pitch,roll\n1,2,0,0,0\n",
     AttitudeColumns::Automatic, false, 1, 0, "missing column 'mag_z'"},
    {"MissingAttitudeColumns", "mag_x,mag_y,mag_z\n1,2,3\n", AttitudeColumns::Automatic, false, 1,
     0, "missing column 'acc_x'"},
    {"IncompleteYawPitchRoll", "mag_x,mag_y,mag_z,yaw,roll,acc_x,acc_y,acc_z\n1,2,3,0,0,0,0,1\n",
     AttitudeColumns::Automatic, false, 1, 0, "missing column 'pitch'"},
    {"MissingGyroColumn", "mag_x,mag_y,mag_z,yaw,pitch,roll,gyro_x,gyro_y\n1,2,3,0,0,0,0,0\n",
     AttitudeColumns::Automatic, true, 1, 0, "missing column 'gyro_z'"},
    {"DuplicateColumn", "mag_x,mag_y,mag_z,mag_y\n1,2,3,4\n", AttitudeColumns::None, false, 1, 4,
     "appears twice"},
    {"BadNumber", "mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,0,0,0\n1,2x,3,0,0,0\n",
     AttitudeColumns::Automatic, false, 3, 2, "'2x' is not a finite number"},
    {"EmptyField", "time,mag_x,mag_y,mag_z\n0,1,,3\n", AttitudeColumns::None, false, 2, 3,
     "column 'mag_y'"},
    {"NotFinite", "mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,0,nan,0\n", AttitudeColumns::Automatic,
     false, 2, 5, "not a finite number"},
    {"DoubleSign", "mag_x,mag_y,mag_z\n+-1,2,3\n", AttitudeColumns::None, false, 2, 1,
     "not a finite number"},
    {"RaggedRowShort", "mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,0,0,0\n\n1,2,3,0,0\n",
     AttitudeColumns::Automatic, false, 4, 6, "ragged row: 5 fields, header has 6"},
    {"RaggedRowLong", "mag_x,mag_y,mag_z\r\n1,2,3,4\r\n", AttitudeColumns::None, false, 2, 4,
     "ragged row: 4 fields, header has 3"},
    {"ZeroAccelerometer", "mag_x,mag_y,mag_z,acc_x,acc_y,acc_z\n1,2,3,0,0,0\n",
     AttitudeColumns::Automatic, false, 2, 4, "accelerometer reading is zero"},
};

INSTANTIATE_TEST_SUITE_P(Classes, LogParseErrorTest, ::testing::ValuesIn(kParseErrors),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogReader, ReadsRequiredColumnsInAnyOrderAndKeepsRowsVerbatim) {
    const std::string text =
        "# a comment before the header\r\n"
        "note, roll ,mag_z,pitch,mag_x,yaw,mag_y,gyro_x,gyro_y,gyro_z\r\n"
        "first,0.3,-3.5,0.2,1.25,0.1,2e1,0.01,0.02,0.03\r\n"
        "\r\n"
        "# skipped\r\n"
        "second, -0.3 ,+4,-0.2,-1,3,0,0,0,-1.5\r\n";
    LogRequest request;
    request.needGyro = true;
    const LogParseResult result = parseLog(text, "in.csv", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    const MeasurementLog& log = result.log;
    EXPECT_EQ(log.attitudeSource, AttitudeColumns::YawPitchRoll);
    ASSERT_EQ(log.magnetic.size(), 2U);
    EXPECT_EQ(log.magnetic[0], (Vec3{1.25, 20.0, -3.5}));
    EXPECT_EQ(log.magnetic[1], (Vec3{-1.0, 0.0, 4.0}));
    EXPECT_EQ(log.attitude[0], (Vec3{0.1, 0.2, 0.3}));
    EXPECT_EQ(log.attitude[1], (Vec3{3.0, -0.2, -0.3}));
    EXPECT_EQ(log.gyro[1], (Vec3{0.0, 0.0, -1.5}));
    EXPECT_EQ(log.header, "note, roll ,mag_z,pitch,mag_x,yaw,mag_y,gyro_x,gyro_y,gyro_z");
    EXPECT_EQ(log.rows[1], "second, -0.3 ,+4,-0.2,-1,3,0,0,0,-1.5");
    EXPECT_EQ(log.lineNumbers, (std::vector<std::size_t>{3, 6}));
}

TEST(LogReader, ConvertsDegreesExactlyAsTheyAreScaled) {
    LogRequest request;
    request.anglesInDegrees = true;
    const LogParseResult result =
        parseLog("mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,90,-30,180\n", "d", request);
    ASSERT_TRUE(result.ok);
    const double scale = 3.141592653589793 / 180.0;
    EXPECT_EQ(result.log.attitude[0], (Vec3{90.0 * scale, -30.0 * scale, 180.0 * scale}));
}

TEST(LogReader, AccelerometerAttitudeHasTheAccelerometerAsGravityDirection) {
    // The library's gravity direction of the derived angles must be the
    // normalised accelerometer vector, to a few rounding errors.
    const Vec3 readings[] = {{0.14, 0.09, 9.82}, {9.81, 0.0, 0.0},   {-3.0, 4.0, -5.0},
                             {0.0, -9.7, 0.2},   {1e-3, 2e-3, -3e-3}, {-6.0, -6.0, 6.0}};
    std::string text = "acc_z,acc_y,acc_x,mag_x,mag_y,mag_z,yaw,pitch\n";
    for (const Vec3& a : readings) {
        text += std::to_string(a[2]) + "," + std::to_string(a[1]) + "," + std::to_string(a[0]) +
                ",1,2,3,0.5,0.5\n";
    }
    LogRequest request;
    request.attitude = AttitudeColumns::Accelerometer;
    const LogParseResult result = parseLog(text, "acc", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    ASSERT_EQ(result.log.attitude.size(), std::size(readings));
    for (std::size_t i = 0; i < std::size(readings); ++i) {
        const Vec3 a{std::stod(std::to_string(readings[i][0])), std::stod(std::to_string(readings[i][1])),
                     std::stod(std::to_string(readings[i][2]))};
        const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        EXPECT_EQ(result.log.attitude[i][0], 0.0);
        Vec3 g{};
        TCHSI_computeGravityFromYpr(result.log.attitude[i].data(), g.data());
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(g[k], a[k] / length, 8 * kEpsilon) << "sample " << i << " axis " << k;
        }
    }
}

TEST(LogReader, AutomaticSourcePrefersYawPitchRollAndNoneReadsNoAttitude) {
    const std::string text = "mag_x,mag_y,mag_z,acc_x,acc_y,acc_z,yaw,pitch,roll\n1,2,3,0,0,0,1,2,3\n";
    const LogParseResult automatic = parseLog(text, "t", LogRequest{});
    ASSERT_TRUE(automatic.ok);
    EXPECT_EQ(automatic.log.attitudeSource, AttitudeColumns::YawPitchRoll);
    LogRequest none;
    none.attitude = AttitudeColumns::None;
    const LogParseResult magneticOnly = parseLog("mag_x,mag_y,mag_z\n1,2,3\n", "t", none);
    ASSERT_TRUE(magneticOnly.ok);
    EXPECT_TRUE(magneticOnly.log.attitude.empty());
}

}  // namespace
}  // namespace thulcara
