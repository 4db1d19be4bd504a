/*
 * Feeds log texts to parseLog and compares the MeasurementLog or the error that comes back, down
 * to line, column and message. The tests share one path: fill a LogRequest, with
 * parseColumnSelection first where columns are chosen by hand, parse, check ok, and then read the
 * log. Tables of cases cover line ends, column spellings, time units, delimiters and malformed
 * input. Later tests compare numbers with from_chars and strtod, and check that text reported as
 * consumed is not read again. Kept rows are views into the caller's text, so that text must
 * outlive their use.
 */
#include "thulcara/log_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <fstream>
#include <ostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "thulcara/hsi.h"

namespace thulcara {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// One malformed input and where its error must point. Line and column count from 1, and column 0
// means that the error concerns the line or file as a whole. The members after messagePart have
// defaults, so a row of the table spells them out just where it departs from a plain log with a
// header.
struct ParseErrorCase {
    const char* name;
    const char* text;
    AttitudeColumns attitude;
    bool needGyro;
    std::size_t line;
    std::size_t column;
    const char* messagePart;
    const char* columns = "";  // column assignments ("mag=1,2,3 ...")
    bool hasHeader = true;
    bool needTime = false;
    bool skipBadRows = false;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class LogParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(LogParseErrorTest, NamesSourceLineAndColumn) {
    const ParseErrorCase& c = GetParam();
    SCOPED_TRACE(c.text);
    LogRequest request;
    request.attitude = c.attitude;
    request.needGyro = c.needGyro;
    request.hasHeader = c.hasHeader;
    request.needTime = c.needTime;
    request.skipBadRows = c.skipBadRows;
    std::string error;
    // An empty string stands for automatic detection and must not reach parseColumnSelection,
    // which refuses an assignment without content.
    if (*c.columns != '\0') {
        ASSERT_TRUE(parseColumnSelection(c.columns, request.columns, error)) << error;
    }
    // The text goes in as a C string and so ends at its first NUL byte: of the Utf16Text case only
    // the two mark bytes and the 'm' arrive, which has to be enough to recognise the encoding.
    const LogParseResult result = parseLog(c.text, "log.csv", request);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.source, "log.csv");
    EXPECT_EQ(result.error.line, c.line);
    EXPECT_EQ(result.error.column, c.column);
    EXPECT_NE(result.error.message.find(c.messagePart), std::string::npos) << result.error.message;
    std::string prefix = "log.csv:";
    prefix += std::to_string(c.line);
    // A column of 0 is left out of the location: BadNumber starts with "log.csv:3:2: ", EmptyFile
    // with "log.csv:1: ".
    if (c.column != 0) {
        prefix += ':';
        prefix += std::to_string(c.column);
    }
    prefix += ": ";
    // rfind with start 0 can match at the very beginning only, so this tests for a prefix.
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
    {"Utf16Text", "\xFF\xFEm\0a\0g\0", AttitudeColumns::None, false, 1, 0, "UTF-16"},
    {"MissingColumnListsFoundAndClosest", "Mag_X,Mag_Y,Mag_Z_raw,yaw\n1,2,3,0\n",
     AttitudeColumns::None, false, 1, 0,
     "missing column 'mag_z' (magnetic reading); found Mag_X, Mag_Y, Mag_Z_raw, yaw; did you "
     "mean 'Mag_Z_raw'?"},
    {"TwoAliasesOfOneColumn", "mag_x,mag_y,mag_z,MX\n1,2,3,4\n", AttitudeColumns::None, false, 1,
     4, "columns 'mag_x' (1) and 'MX' (4) both read as 'mag_x'"},
    {"HeaderlessNeedsIndices", "1,2,3\n", AttitudeColumns::None, false, 1, 0,
     "a log without a header needs its columns by index, mag=COL,COL,COL", "", false},
    {"HeaderlessRejectsNames", "1,2,3\n", AttitudeColumns::None, false, 1, 0,
     "takes columns by 1-based index only", "mag=mag_x,2,3", false},
    {"ChosenIndexBeyondTheHeader", "mag_x,mag_y,mag_z\n1,2,3\n", AttitudeColumns::None, false, 1,
     0, "column 9 (given for 'mag_z') does not exist: the header has 3 columns", "mag=1,2,9"},
    {"ChosenNameMissing", "a,b,c\n1,2,3\n", AttitudeColumns::None, false, 1, 0,
     "missing column 'd' (given for 'mag_z'); found a, b, c", "mag=a,b,d"},
    {"ColumnChosenForTwoRoles", "a,b,c\n1,2,3\n", AttitudeColumns::None, false, 1, 1,
     "column 1 is chosen for both", "mag=1,1,2"},
    {"RequiredTimeMissing", "mag_x,mag_y,mag_z\n1,2,3\n", AttitudeColumns::None, false, 1, 0,
     "missing column 'time'", "", true, true},
    {"RequiredTimeNotANumber", "time,mag_x,mag_y,mag_z\n12:00,1,2,3\n", AttitudeColumns::None,
     false, 2, 1, "column 'time': '12:00' is not a finite number", "", true, true},
    {"EverySkippedRow", "mag_x,mag_y,mag_z\n1,2\nx,2,3\n", AttitudeColumns::None, false, 1, 0,
     "no readable data rows: all 2 were skipped (first: line 2: ragged row", "", true, false,
     true},
};

INSTANTIATE_TEST_SUITE_P(Classes, LogParseErrorTest, ::testing::ValuesIn(kParseErrors),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogReader, ReadsRequiredColumnsInAnyOrderAndKeepsRowsInPlace) {
    const std::string text =
        "# a comment before the header\r\n"
        "note, roll ,mag_z,pitch,mag_x,yaw,mag_y,gyro_x,gyro_y,gyro_z\r\n"
        "first,0.3,-3.5,0.2,1.25,0.1,2e1,0.01,0.02,0.03\r\n"
        "\r\n"
        "# skipped\r\n"
        "second, -0.3 ,+4,-0.2,-1,3,0,0,0,-1.5\r\n";
    LogRequest request;
    request.needGyro = true;
    request.keepRows = true;
    const LogParseResult result = parseLog(text, "in.csv", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    const MeasurementLog& log = result.log;
    EXPECT_EQ(log.attitudeSource, AttitudeColumns::YawPitchRoll);
    ASSERT_EQ(log.magnetic.size(), 2U);
    EXPECT_EQ(log.magnetic[0], (Vec3{1.25, 20.0, -3.5}));
    EXPECT_EQ(log.magnetic[1], (Vec3{-1.0, 0.0, 4.0}));
    // Stored as yaw, pitch, roll, although the header has roll first and yaw last of the three.
    EXPECT_EQ(log.attitude[0], (Vec3{0.1, 0.2, 0.3}));
    EXPECT_EQ(log.attitude[1], (Vec3{3.0, -0.2, -0.3}));
    EXPECT_EQ(log.gyro[1], (Vec3{0.0, 0.0, -1.5}));
    EXPECT_EQ(log.header, "note, roll ,mag_z,pitch,mag_x,yaw,mag_y,gyro_x,gyro_y,gyro_z");
    ASSERT_EQ(log.rows.size(), 2U);
    EXPECT_EQ(log.rows[1].in(text), "second, -0.3 ,+4,-0.2,-1,3,0,0,0,-1.5");
    // Rows are views of the caller's buffer, not copies.
    EXPECT_EQ(log.rows[1].in(text).data(), text.data() + text.find("second"));
    EXPECT_EQ(log.lineNumbers, (std::vector<std::size_t>{3, 6}));
}

TEST(LogReader, ConvertsDegreesExactlyAsTheyAreScaled) {
    LogRequest request;
    request.anglesInDegrees = true;
    const LogParseResult result =
        parseLog("mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,90,-30,180\n", "d", request);
    ASSERT_TRUE(result.ok);
    // The factor is formed first because the reader has to match to the last bit: 90·(π/180) and
    // (90·π)/180 may round differently.
    const double scale = 3.141592653589793 / 180.0;
    EXPECT_EQ(result.log.attitude[0], (Vec3{90.0 * scale, -30.0 * scale, 180.0 * scale}));
}

TEST(LogReader, AccelerometerAttitudeHasTheAccelerometerAsGravityDirection) {
    // The library's gravity direction of the derived angles must be the
    // normalised accelerometer vector, to a few rounding errors.
    const Vec3 readings[] = {{0.14, 0.09, 9.82}, {9.81, 0.0, 0.0},   {-3.0, 4.0, -5.0},
                             {0.0, -9.7, 0.2},   {1e-3, 2e-3, -3e-3}, {-6.0, -6.0, 6.0}};
    // The accelerometer columns stand in reverse order and roll is missing. Since the request
    // names the accelerometer as source, the incomplete yaw and pitch must not lead to an error,
    // unlike in the automatic mode.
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
        // to_string writes six decimals, so the expected vector goes through the same text as the
        // reader's input; otherwise digits lost in printing would count as an error of the reader.
        const Vec3 a{std::stod(std::to_string(readings[i][0])), std::stod(std::to_string(readings[i][1])),
                     std::stod(std::to_string(readings[i][2]))};
        const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        // Gravity says nothing about the heading, so yaw is set to exactly 0.
        EXPECT_EQ(result.log.attitude[i][0], 0.0);
        Vec3 g{};
        // Going back through the library's own function checks the angles against the convention
        // in which it reads them, rather than against a formula repeated here.
        TCHSI_computeGravityFromYpr(result.log.attitude[i].data(), g.data());
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(g[k], a[k] / length, 8 * kEpsilon) << "sample " << i << " axis " << k;
        }
    }
}

TEST(LogReader, AutomaticSourcePrefersYawPitchRollAndNoneReadsNoAttitude) {
    // The accelerometer fields are all zero, which is an error when the attitude comes from them;
    // parsing succeeds because yaw, pitch and roll win.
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

TEST(LogReader, AnOptionalAutomaticAttitudeIsNoneOnlyWithoutAnyAttitudeColumn) {
    LogRequest optional;
    optional.attitudeOptional = true;
    struct Case {
        const char* text;
        bool ok;
        AttitudeColumns source;
    };
    const Case cases[] = {
        {"mag_x,mag_y,mag_z,time_s\n1,2,3,0\n", true, AttitudeColumns::None},
        {"mag_x,mag_y,mag_z,acc_x,acc_y,acc_z\n1,2,3,0,0,-1\n", true, AttitudeColumns::Accelerometer},
        {"mag_x,mag_y,mag_z,yaw,pitch,roll\n1,2,3,0,0,0\n", true, AttitudeColumns::YawPitchRoll},
        // A partial attitude is a mistake, not an absent attitude.
        {"mag_x,mag_y,mag_z,acc_x,acc_y\n1,2,3,0,0\n", false, AttitudeColumns::None},
        {"mag_x,mag_y,mag_z,yaw,pitch\n1,2,3,0,0\n", false, AttitudeColumns::None},
    };
    for (const Case& c : cases) {
        const LogParseResult parsed = parseLog(c.text, "t", optional);
        EXPECT_EQ(parsed.ok, c.ok) << c.text;
        if (!parsed.ok) {
            EXPECT_NE(parsed.error.message.find("missing column"), std::string::npos) << c.text;
            // A failed parse has no attitude source to compare, so for those rows the message
            // alone is checked.
            continue;
        }
        EXPECT_EQ(parsed.log.attitudeSource, c.source) << c.text;
        EXPECT_EQ(parsed.log.attitude.empty(), c.source == AttitudeColumns::None) << c.text;
    }
    // Without the flag the magnetic-only log still fails.
    EXPECT_FALSE(parseLog(cases[0].text, "t", LogRequest{}).ok);
}

// ---- the text as users have it -------------------------------------------------

struct TextCase {
    const char* name;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The line end goes in front of each further line and once more after the last, so all five lines
// are terminated; NoFinalLineEnd later cuts the last one off.
std::string readingsLog(std::string_view end) {
    // A comment, the header, a row, a blank line, a row: lines 1 to 5.
    std::string text = "# logged by a test";
    for (const char* line : {"mag_x,mag_y,mag_z", "1,2,3", "", "4,5,6"}) {
        text += end;
        text += line;
    }
    return text + std::string(end);
}

class LineEndingTest : public ::testing::TestWithParam<TextCase> {};

// A byte-order mark or CR-only / CR CR LF line ends used to make the header
// unreadable ("missing column 'mag_x'"): each reads like plain LF text.
TEST_P(LineEndingTest, ReadsTheSameRowsOnTheSameLines) {
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    request.keepRows = true;
    const std::string& text = GetParam().text;
    const LogParseResult result = parseLog(text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    EXPECT_EQ(result.log.header, "mag_x,mag_y,mag_z");
    EXPECT_EQ(result.log.magnetic, (std::vector<Vec3>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(result.log.lineNumbers, (std::vector<std::size_t>{3, 5}));
    EXPECT_EQ(result.log.rows[1].in(text), "4,5,6");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineEndingTest,
    ::testing::Values(TextCase{"LineFeed", readingsLog("\n")},
                      TextCase{"CarriageReturnLineFeed", readingsLog("\r\n")},
                      TextCase{"CarriageReturnOnly", readingsLog("\r")},
                      TextCase{"DoubleCarriageReturnLineFeed", readingsLog("\r\r\n")},
                      TextCase{"ByteOrderMarkLineFeed", "\xEF\xBB\xBF" + readingsLog("\n")},
                      TextCase{"ByteOrderMarkCarriageReturn", "\xEF\xBB\xBF" + readingsLog("\r")},
                      TextCase{"NoFinalLineEnd", readingsLog("\n").substr(
                                                     0, readingsLog("\n").size() - 1)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct HeaderCase {
    const char* name;
    const char* header;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ColumnNameTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ColumnNameTest, FindsTheMagneticColumnsWhateverTheirSpelling) {
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    // The extra first column holds the letter x. Columns that were not asked for are not
    // converted, so it must not fail the row.
    const std::string text = std::string("note,") + GetParam().header + "\nx,1.5,-2,3e2\n";
    const LogParseResult result = parseLog(text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    EXPECT_EQ(result.log.magnetic[0], (Vec3{1.5, -2.0, 300.0}));
}

// Matching ignores letter case, quotes, the separator between the parts and a unit in brackets,
// and takes mag, m, magnetometer and compass as the same quantity.
INSTANTIATE_TEST_SUITE_P(
    Aliases, ColumnNameTest,
    ::testing::Values(HeaderCase{"Snake", "mag_x,mag_y,mag_z"},
                      HeaderCase{"Short", "mx,my,mz"},
                      HeaderCase{"Pascal", "MagX,MagY,MagZ"},
                      HeaderCase{"Camel", "magX,magY,magZ"},
                      HeaderCase{"CapitalSnake", "Mag_X,Mag_Y,Mag_Z"},
                      HeaderCase{"Upper", "MAG_X,MAG_Y,MAG_Z"},
                      HeaderCase{"Quoted", "\"mag_x\",\"mag_y\",\"mag_z\""},
                      HeaderCase{"WithUnit", "Mag X [uT],Mag Y [uT],Mag Z [uT]"},
                      HeaderCase{"Dotted", "magnetometer.x,magnetometer.y,magnetometer.z"},
                      HeaderCase{"Compass", "compass_x,compass_y,compass_z"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogReader, ReadsAccelerometerGyroAndTimeAliases) {
    LogRequest request;
    request.attitude = AttitudeColumns::Accelerometer;
    request.needGyro = true;
    // Attitude from the accelerometer turns the readings into angles; this flag keeps the vector
    // as it was read, not normalised, beside them.
    request.keepAcceleration = true;
    const LogParseResult result = parseLog(
        "timestamp_ms,ax,ay,az,gx,gy,gz,mx,my,mz\n1500,0,0,9.8,0.1,0.2,0.3,1,2,3\n", "imu", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    const MeasurementLog& log = result.log;
    // The report names the columns as the header spells them, and adds the unit in which time was
    // read.
    EXPECT_EQ(log.columnsUsed, "mag=mx,my,mz acc=ax,ay,az gyro=gx,gy,gz time=timestamp_ms (ms)");
    EXPECT_EQ(log.acceleration[0], (Vec3{0.0, 0.0, 9.8}));
    EXPECT_EQ(log.gyro[0], (Vec3{0.1, 0.2, 0.3}));
    // Written as a product because 1e-3 is not exact in binary: 1500·1e-3 and 1500/1000 are
    // different computations and may round differently.
    EXPECT_EQ(log.time, std::vector<double>{1500.0 * 1e-3});
}

// secondsPerUnit is the factor the reader must derive from the column name alone; a name without a
// unit means seconds.
struct TimeCase {
    const char* name;
    const char* header;
    double secondsPerUnit;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeColumnTest : public ::testing::TestWithParam<TimeCase> {};

// Time is stored in seconds: the value times the unit named by the column,
// bit for bit.
TEST_P(TimeColumnTest, ScalesTheTimeToSeconds) {
    const TimeCase& c = GetParam();
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    request.needTime = true;
    // With time_ms the stored value is 2500.5·1e-3, about 2.5005 s. The fraction would be lost if
    // the time were read as an integer.
    const std::string text = std::string(c.header) + ",mag_x,mag_y,mag_z\n2500.5,1,2,3\n";
    const LogParseResult result = parseLog(text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    EXPECT_EQ(result.log.time, std::vector<double>{2500.5 * c.secondsPerUnit});
}

INSTANTIATE_TEST_SUITE_P(
    Units, TimeColumnTest,
    ::testing::Values(TimeCase{"Time", "time", 1.0}, TimeCase{"TimeS", "time_s", 1.0},
                      TimeCase{"T", "t", 1.0}, TimeCase{"BracketedSeconds", "Time (s)", 1.0},
                      TimeCase{"TimeMs", "time_ms", 1e-3},
                      TimeCase{"BracketedMs", "t [ms]", 1e-3},
                      TimeCase{"TimestampUs", "timestamp_us", 1e-6},
                      TimeCase{"TimeNs", "TimeNs", 1e-9}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogReader, AnOptionalTimeColumnThatIsNotNumericIsLeftOutWithANote) {
    // Logs that loaded before time was read keep loading: a date column
    // named "time", or two time columns, give no time and say why.
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    // The first row has a readable time. One unreadable value later still drops the whole column,
    // so no half-filled time is left behind.
    const LogParseResult dates =
        parseLog("time,mag_x,mag_y,mag_z\n1.0,1,2,3\n2024-05-01T10:00,1,2,3\n", "d", request);
    ASSERT_TRUE(dates.ok) << dates.error.describe();
    EXPECT_TRUE(dates.log.time.empty());
    EXPECT_NE(dates.log.columnsUsed.find("time column 'time' not read: '2024-05-01T10:00'"),
              std::string::npos)
        << dates.log.columnsUsed;
    // Either column alone would do; with both there is no telling which is meant, so neither is
    // used. The log itself still loads, as time was not required.
    const LogParseResult two = parseLog("t,time_ms,mag_x,mag_y,mag_z\n1,2,1,2,3\n", "d", request);
    ASSERT_TRUE(two.ok) << two.error.describe();
    EXPECT_TRUE(two.log.time.empty());
    EXPECT_NE(two.log.columnsUsed.find("both read as time"), std::string::npos);
}

// requested is what the caller asks for, Detect leaving the choice to the reader; used is what the
// log must report afterwards.
struct DelimiterCase {
    const char* name;
    const char* text;
    Delimiter requested;
    Delimiter used;
};

void PrintTo(const DelimiterCase& c, std::ostream* os) { *os << c.name; }

class DelimiterTest : public ::testing::TestWithParam<DelimiterCase> {};

TEST_P(DelimiterTest, SplitsFieldsAtTheDelimiter) {
    const DelimiterCase& c = GetParam();
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    request.delimiter = c.requested;
    const LogParseResult result = parseLog(c.text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    EXPECT_EQ(result.log.delimiter, c.used);
    EXPECT_EQ(result.log.magnetic, (std::vector<Vec3>{{1, -2, 3.5}, {4, 5, 6}}));
}

// Blanks around a field are dropped, and in whitespace mode a run of blanks counts as one
// separator, leading and trailing ones as none. GivenSemicolonOverCommas has three semicolons and
// three commas in its header, so counting characters could not decide; the request does, and
// "a,b,c,d" is then a single column name.
INSTANTIATE_TEST_SUITE_P(
    Separators, DelimiterTest,
    ::testing::Values(
        DelimiterCase{"Comma", "mag_x,mag_y,mag_z\n1,-2,3.5\n4,5,6\n", Delimiter::Detect,
                      Delimiter::Comma},
        DelimiterCase{"Semicolon", "mag_x; mag_y ;mag_z\n1;-2;3.5\n4;5;6\n", Delimiter::Detect,
                      Delimiter::Semicolon},
        DelimiterCase{"Tab", "mag_x\tmag_y\tmag_z\n1\t-2\t 3.5\n4\t5\t6\n", Delimiter::Detect,
                      Delimiter::Tab},
        DelimiterCase{"Whitespace", "  mag_x  mag_y mag_z \n1 -2   3.5\n\t4 5 6  \n",
                      Delimiter::Detect, Delimiter::Whitespace},
        DelimiterCase{"GivenWhitespaceOverTabs", "mag_x mag_y\tmag_z\n1\t-2 3.5\n4 5 6\n",
                      Delimiter::Whitespace, Delimiter::Whitespace},
        DelimiterCase{"GivenSemicolonOverCommas", "mag_x;mag_y;mag_z;a,b,c,d\n1;-2;3.5;x\n4;5;6;y\n",
                      Delimiter::Semicolon, Delimiter::Semicolon}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogReader, TakesChosenColumnsByNameOrIndex) {
    LogRequest request;
    std::string error;
    // Three ways to choose a column at once: 2 is the index of b, C finds c regardless of case,
    // and field_z is an exact name. Index 1 is the first column, so mag reads 2, 3 and 4.
    ASSERT_TRUE(parseColumnSelection("mag=2,C,field_z ypr=5,6,7", request.columns, error)) << error;
    const LogParseResult result =
        parseLog("a,b,c,field_z,h,p,r\n1,2,3,4,0.1,0.2,0.3\n", "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    EXPECT_EQ(result.log.magnetic[0], (Vec3{2, 3, 4}));
    EXPECT_EQ(result.log.attitudeSource, AttitudeColumns::YawPitchRoll);
    EXPECT_EQ(result.log.attitude[0], (Vec3{0.1, 0.2, 0.3}));
    // Columns given by index are reported by their header names.
    EXPECT_EQ(result.log.columnsUsed, "mag=b,c,field_z ypr=h,p,r");
}

TEST(LogReader, ReadsALogWithoutHeaderByIndex) {
    LogRequest request;
    request.hasHeader = false;
    request.keepRows = true;
    std::string error;
    ASSERT_TRUE(parseColumnSelection("time=1 mag=2,3,4 acc=5,6,7", request.columns, error)) << error;
    const std::string text = "0.00 1 2 3 0 0 9.8\n0.02 4 5 6 0 0 9.8\n";
    const LogParseResult result = parseLog(text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    const MeasurementLog& log = result.log;
    EXPECT_EQ(log.header, "");
    EXPECT_EQ(log.magnetic, (std::vector<Vec3>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(log.time, (std::vector<double>{0.0, 0.02}));
    EXPECT_EQ(log.attitudeSource, AttitudeColumns::Accelerometer);
    EXPECT_EQ(log.lineNumbers, (std::vector<std::size_t>{1, 2}));
    // There are no names to report, so the indices themselves appear.
    EXPECT_EQ(log.columnsUsed, "mag=2,3,4 acc=5,6,7 time=1");

    // A single row without a line end (the reader once counted line ends
    // from one past the end of such a text).
    const LogParseResult single = parseLog("0 1 2 3 0 0 9.8", "log", request);
    ASSERT_TRUE(single.ok) << single.error.describe();
    EXPECT_EQ(single.log.magnetic, (std::vector<Vec3>{{1, 2, 3}}));
}

struct SelectionErrorCase {
    const char* name;
    const char* assignments;
    const char* messagePart;
};

void PrintTo(const SelectionErrorCase& c, std::ostream* os) { *os << c.name; }

class ColumnSelectionErrorTest : public ::testing::TestWithParam<SelectionErrorCase> {};

TEST_P(ColumnSelectionErrorTest, RefusesAMalformedAssignment) {
    ColumnSelection selection;
    std::string error;
    // A refusal must come with a reason; the fragment looked for ties each input to its own
    // message, so a refusal for some other cause does not pass.
    EXPECT_FALSE(parseColumnSelection(GetParam().assignments, selection, error));
    EXPECT_NE(error.find(GetParam().messagePart), std::string::npos) << error;
}

// Indices start at 1, so 0 is refused here, before a log is read. An index that is too large can
// be found only by parseLog, once the number of columns is known, as in
// ChosenIndexBeyondTheHeader.
INSTANTIATE_TEST_SUITE_P(
    Specs, ColumnSelectionErrorTest,
    ::testing::Values(SelectionErrorCase{"TwoColumns", "mag=1,2", "takes three columns"},
                      SelectionErrorCase{"UnknownRole", "baro=1,2,3", "unknown column role 'baro'"},
                      SelectionErrorCase{"EmptyColumn", "mag=1,,3", "empty column"},
                      SelectionErrorCase{"IndexZero", "mag=0,1,2", "start at 1"},
                      SelectionErrorCase{"NoEquals", "mag", "needs ROLE=COL"},
                      SelectionErrorCase{"TwoTimes", "time=1,2", "time takes one column"},
                      SelectionErrorCase{"Nothing", "  ", "empty column assignment"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LogReader, SkipsBadRowsOnRequestAndCountsThem) {
    // Rows 3.. : NaN text, a ragged row, an infinite value, four unreadable
    // numbers, and a truncated last line without its line end.
    const std::string text =
        "mag_x,mag_y,mag_z\n1,2,3\nnan,2,3\n1,2\n4,5,6\n1,inf,3\na,2,3\n1,b,3\n1,2,c\n"
        "7,8,9\n1,2,";
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    const LogParseResult strict = parseLog(text, "log", request);
    ASSERT_FALSE(strict.ok);
    EXPECT_EQ(strict.error.line, 3U);

    request.skipBadRows = true;
    request.keepRows = true;
    const LogParseResult result = parseLog(text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    const MeasurementLog& log = result.log;
    EXPECT_EQ(log.magnetic, (std::vector<Vec3>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
    EXPECT_EQ(log.lineNumbers, (std::vector<std::size_t>{2, 5, 10}));
    EXPECT_EQ(log.skipped.count, 7U);
    EXPECT_EQ(log.skipped.firstLines, (std::vector<std::size_t>{3, 4, 6, 7, 8}));
    EXPECT_EQ(log.skipped.firstReason,
              "line 3: column 'mag_x': 'nan' is not a finite number");
}

// A host may give back the text the reader hands to LogRequest::consumed:
// here every such byte is overwritten, and the log still reads the same.
TEST(LogReader, NeverReadsTheTextItHandedBackAsConsumed) {
    std::string text = "# comment\nmag_x,mag_y,mag_z,yaw,pitch,roll\n";
    // The rows come to about 11,500 bytes and differ in their values, so a row read from the wrong
    // place would show up in the comparison below.
    for (int i = 0; i < 400; ++i) {
        text += std::to_string(i) + ".25,-" + std::to_string(i % 7) + ".5,3e-2,0.1,0.2,0.3\n";
    }
    text += "bad,2,3,0,0,0\n1,2,3,4,5,6";  // a skipped row, a last line without its end
    LogRequest request;
    request.skipBadRows = true;
    const LogParseResult plain = parseLog(text, "log", request);
    ASSERT_TRUE(plain.ok) << plain.error.describe();

    // A separate copy is overwritten during the second parse, while text stays whole as the
    // reference. The bytes change but the length does not, so pointers into the string stay valid.
    std::string consumedText = text;
    std::size_t covered = 0;
    std::size_t calls = 0;
    // The search starts at the header, because the comment line in front of it ends in a line feed
    // of its own.
    const std::size_t headerEnd = text.find("\n", text.find("mag_x")) + 1;
    request.consumedEvery = 100;
    request.consumed = [&](std::size_t begin, std::size_t end) {
        EXPECT_GE(begin, headerEnd);  // never the header
        // covered is 0 until the first call, which must start right behind the header; each later
        // call must begin where the one before ended.
        EXPECT_EQ(begin, covered == 0 ? headerEnd : covered);  // in order, no gaps
        EXPECT_LE(end, consumedText.size());
        std::fill(consumedText.begin() + static_cast<std::ptrdiff_t>(begin),
                  consumedText.begin() + static_cast<std::ptrdiff_t>(end), '\0');
        covered = end;
        ++calls;
    };
    const LogParseResult released = parseLog(consumedText, "log", request);
    ASSERT_TRUE(released.ok) << released.error.describe();
    EXPECT_GT(calls, 10U);
    // The last call must reach the end of the text, its unterminated final line included.
    EXPECT_EQ(covered, text.size());
    EXPECT_EQ(released.log.magnetic, plain.log.magnetic);
    EXPECT_EQ(released.log.attitude, plain.log.attitude);
    // The reason has to own its characters: the bytes of the bad row it quotes have been zeroed by
    // the time of this comparison.
    EXPECT_EQ(released.log.skipped.firstReason, plain.log.skipped.firstReason);
    EXPECT_EQ(released.log.header, plain.log.header);

    // Rows kept refer into the text: nothing is handed back then.
    request.keepRows = true;
    // The callback is still installed, so a count of 0 shows that the reader holds it back by
    // itself.
    calls = 0;
    ASSERT_TRUE(parseLog(text, "log", request).ok);
    EXPECT_EQ(calls, 0U);
}

// Every field reads as from_chars reads it: out of the double range it is
// not a number (fast_float's overflow to infinity and underflow to zero are
// not taken), subnormals read as themselves, decimals of 15 to 21 digits as
// the correctly rounded doubles.
TEST(LogReader, ReadsTheDoubleRangeAsFromCharsDoes) {
    struct Case {
        const char* field;
        bool readable;
        double value;
    };
    // Some refused values lie just past the ends of the range: 2.4703282292062327e-324 is slightly
    // less than half the smallest subnormal and would round to zero, and 1.7976931348623159e308
    // would round to infinity, while 1.7976931348623157e308 is the largest double and must be
    // read.
    const Case cases[] = {{"1e-400", false, 0.0},
                          {"2.4703282292062327e-324", false, 0.0},
                          {"1.7976931348623159e308", false, 0.0},
                          {"1e400", false, 0.0},
                          {"4e-320", true, 4e-320},
                          {"-0", true, -0.0},
                          {"0", true, 0.0},
                          {"1.7976931348623157e308", true, 1.7976931348623157e308},
                          {"-2.5e-3", true, -2.5e-3},
                          // 15, 16, 17 and 21 digits.
                          {"1234567890.12345", true, 1234567890.12345},
                          {"0.1234567890123456", true, 0.1234567890123456},
                          {"0.30000000000000004", true, 0.30000000000000004},
                          {"-.5", true, -0.5},
                          {"5.", true, 5.0},
                          {"000000000000000000007", true, 7.0},
                          // Runs of digits across eight-byte words.
                          {"1234567.1234567", true, 1234567.1234567},
                          {"12345678.1234567", true, 12345678.1234567},
                          {"-0.00000001", true, -0.00000001},
                          {"99999999", true, 99999999.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        LogRequest request;
        request.attitude = AttitudeColumns::None;
        const LogParseResult result =
            parseLog(std::string("mag_x,mag_y,mag_z\n1,") + c.field + ",3\n", "log", request);
        ASSERT_EQ(result.ok, c.readable) << result.error.describe();
        if (c.readable) {
            // Bits are compared so that "-0" must give −0.0 and not 0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(result.log.magnetic[0][1]),
                      std::bit_cast<std::uint64_t>(c.value));
            // The same field as the last bytes of the text (fewer than eight
            // left to read at once).
            const LogParseResult last =
                parseLog(std::string("mag_x,mag_y,mag_z\n1,3,") + c.field, "log", request);
            ASSERT_TRUE(last.ok) << last.error.describe();
            EXPECT_EQ(std::bit_cast<std::uint64_t>(last.log.magnetic[0][2]),
                      std::bit_cast<std::uint64_t>(c.value));
        } else {
            EXPECT_NE(result.error.message.find("is not a finite number"), std::string::npos)
                << result.error.message;
        }
    }
}

// Fields with text after them (a whole sixteen-byte window to read, past
// the line end too) read as from_chars reads them, bit for bit: every digit
// count up to 17 with the '.' at every place, with and without '-', and the
// shapes the window leaves to the general reader (exponents, no digit, a
// second '.', a field ending in other text).
TEST(LogReader, ReadsFieldsWithTextAfterThemAsFromCharsDoes) {
    // Adds shapes the loops below do not produce, among them exponents and a '.' at the end. None
    // begins with '+', which from_chars would refuse in the comparison further down.
    std::vector<std::string> fields = {".5",   "-.5",    "5.",      "-0",     "0.0",
                                       "1e5",  "-2.5E-3", "12.5e+2", "7.",     "000123.4500",
                                       "9999999999999999", "0.0000000000000001"};
    std::uint64_t state = 20261225;
    const auto next = [&state] {
        // A small linear congruential generator, wrapping modulo 2^64 as unsigned arithmetic does.
        // The shift keeps the high bits because the low ones repeat with short periods; the lowest
        // bit of the raw state would simply alternate.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    for (int digits = 1; digits <= 17; ++digits) {
        // point equal to digits leaves the '.' out, as d does not reach it, so this covers plain
        // integers too. Three digits give the forms .ddd, d.dd, dd.d and ddd; all seventeen
        // lengths make 170 fields.
        for (int point = 0; point <= digits; ++point) {
            std::string field = next() % 2 == 0 ? "-" : "";
            for (int d = 0; d < digits; ++d) {
                if (d == point) field += '.';
                field += static_cast<char>('0' + next() % 10);
            }
            fields.push_back(field);
        }
    }
    // Each field once as mag_y, before a long field, and once as the last
    // field of a row that another row follows (a CR LF line end for half).
    std::string text = "mag_x,mag_y,mag_z\n";
    // Field i stands in row 2i as mag_y and in row 2i + 1 as mag_z, which the index arithmetic
    // below relies on. With 12 + 170 fields and the closing row that makes 365 rows.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text += "1," + fields[i] + ",12345678901234567890\n";
        text += "1,2," + fields[i] + (i % 2 == 0 ? "\r\n" : "\n");
    }
    // The closing row gives the last field text to follow as well.
    text += "1,2,3\n";
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    const LogParseResult result = parseLog(text, "log", request);
    ASSERT_TRUE(result.ok) << result.error.describe();
    ASSERT_EQ(result.log.magnetic.size(), 2 * fields.size() + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i]);
        double expected = 0.0;
        const char* begin = fields[i].data();
        const auto [stop, status] = std::from_chars(begin, begin + fields[i].size(), expected);
        ASSERT_EQ(status, std::errc());
        // from_chars must consume the field to its end, or the expected value would belong to just
        // a part of it.
        ASSERT_EQ(stop, begin + fields[i].size());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(result.log.magnetic[2 * i][1]),
                  std::bit_cast<std::uint64_t>(expected));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(result.log.magnetic[2 * i + 1][2]),
                  std::bit_cast<std::uint64_t>(expected));
    }
    // A field that stops being a number before its separator is refused
    // where it stands.
    for (const char* bad : {"1.2.3", "12x", "-", ".", "1-2", "--1"}) {
        SCOPED_TRACE(bad);
        const std::string row = std::string("1,") + bad + ",3,4444444444444444444444\n";
        const LogParseResult refused = parseLog("mag_x,mag_y,mag_z,w\n" + row + row, "log", request);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error.line, 2U);
        EXPECT_EQ(refused.error.column, 2U);
        EXPECT_NE(refused.error.message.find("is not a finite number"), std::string::npos)
            << refused.error.message;
    }
}

// The recorded logs read as an independent split-and-strtod reads them, bit
// for bit: every magnetic, attitude, gyro and time value.
TEST(LogReader, ReadsRecordedLogsAsAPlainSplitAndStrtodDoes) {
    for (const char* name : {"broad-02-slow-rotation.csv", "broad-05-slow-rotation-breaks.csv"}) {
        SCOPED_TRACE(name);
        std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + name,
                           std::ios::binary);
        ASSERT_TRUE(file) << "cannot open the recorded log";
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        LogRequest request;
        request.needGyro = true;
        const LogParseResult result = parseLog(text, name, request);
        ASSERT_TRUE(result.ok) << result.error.describe();
        const MeasurementLog& log = result.log;
        // The logs have accelerometer columns as well, but with yaw, pitch and roll present the
        // automatic mode does not use them.
        EXPECT_EQ(log.columnsUsed,
                  "mag=mag_x,mag_y,mag_z ypr=yaw,pitch,roll gyro=gyro_x,gyro_y,gyro_z time=time_s");

        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);  // time_s,mag_x..z,acc_x..z,gyro_x..z,yaw,pitch,roll
        std::size_t row = 0;
        while (std::getline(lines, line)) {
            std::vector<double> v;
            std::size_t start = 0;
            // The test is <= so that an empty field after a trailing comma still counts. min()
            // turns the npos of the last search into the line's end, and start then passes it: for
            // "1,2" start runs 0, 2, 4 and the loop stops.
            while (start <= line.size()) {
                const std::size_t comma = std::min(line.find(',', start), line.size());
                v.push_back(std::strtod(line.substr(start, comma - start).c_str(), nullptr));
                start = comma + 1;
            }
            // 13 is time plus four groups of three. Indices 4 to 6, the accelerometer, are passed
            // over below.
            ASSERT_EQ(v.size(), 13U);
            ASSERT_LT(row, log.magnetic.size());
            EXPECT_EQ(log.time[row], v[0]);
            EXPECT_EQ(log.magnetic[row], (Vec3{v[1], v[2], v[3]}));
            EXPECT_EQ(log.gyro[row], (Vec3{v[7], v[8], v[9]}));
            EXPECT_EQ(log.attitude[row], (Vec3{v[10], v[11], v[12]}));
            ++row;
        }
        // Equal counts rule out rows that the log has and the file does not; the check in the loop
        // covers the opposite.
        EXPECT_EQ(row, log.magnetic.size());
    }
}

}  // namespace
}  // namespace thulcara
