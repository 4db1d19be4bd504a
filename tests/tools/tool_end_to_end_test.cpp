// The built thulcara-hsi executable, run on the bundled logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>
#include <ostream>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_test_support.h"
#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"
#include "tools/report_json.h"

namespace thulcara::tool {
namespace {

using nlohmann::json;
using testing::concat;
using testing::readFile;
using testing::runTool;
using testing::samplePath;
using testing::scratchDirectory;
using testing::writeFile;

constexpr int kExitBadInput = 2;
constexpr int kExitPoor = 3;
constexpr double kLatitude = 52.51;
constexpr double kLongitude = 13.33;

std::vector<std::string> locationArguments() {
    return {"--lat", std::to_string(kLatitude), "--lon", std::to_string(kLongitude)};
}

double frobenius(const json& rows) {
    double sum = 0.0;
    for (const json& row : rows) {
        for (const json& v : row) {
            sum += v.get<double>() * v.get<double>();
        }
    }
    return std::sqrt(sum);
}

MeasurementLog loadSample(const std::string& name, AttitudeColumns attitude) {
    LogRequest request;
    request.attitude = attitude;
    const LogParseResult parsed =
        parseLog(readFile(samplePath(name)), name, request);
    EXPECT_TRUE(parsed.ok) << parsed.error.describe();
    return parsed.log;
}

struct RecoveryCase {
    const char* name;
    const char* command;
    std::vector<std::string> options;
    const char* truthKey;
    double inputMagnitude;     // readings' median is scaled to this; 0: the reference intensity
    double matrixTolerance;    // largest element error over ‖S‖_F
    double vectorTolerance;    // µT, per axis
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

// The synthetic logs carry 0.25 µT of noise on a 53 µT field and 0.2° of
// attitude noise; the 3D fit is noise-limited (errors near 0.1 % of ‖S‖ and
// 0.05 µT), so its bounds leave a factor of about five. The 2D fit sees the
// vertical only through a 4° tilt; its bounds are those of that geometry.
// Method 1 starts from S = (B/2.06)·I and h = 0, so its readings are scaled
// to 2.06; scaled to B like the others it ends far off. The accelerometer
// (0.03 m/s² noise, about 0.2°) serves the fits as well as the angles do.
const RecoveryCase kRecoveries[] = {
    {"Bulk3d", "calibrate3d", {}, "log3d", 0.0, 0.005, 0.2},
    {"Bulk3dMethod1", "calibrate3d", {"--method", "1"}, "log3d", 2.06, 0.005, 0.2},
    // The documented soft iron holds a rotation; an accelerometer gives no
    // yaw to prefer the general S by, so the test asks for it.
    // The generated accelerometer measures gravity alone even in fast
    // motion, so the quasi-static rate limit is lifted.
    {"Bulk3dFromAccelerometer", "calibrate3d",
     {"--attitude", "acc", "--soft-iron", "general", "--max-rate", "100"}, "log3d", 0.0, 0.005, 0.2},
    {"Bulk2d", "calibrate2d", {}, "log2d", 0.0, 0.05, 1.0},
    {"Bulk2dFromAccelerometer", "calibrate2d", {"--attitude", "acc"}, "log2d", 0.0, 0.05, 1.0},
};

TEST_P(RecoveryTest, RecoversTheDocumentedCalibration) {
    const RecoveryCase& c = GetParam();
    const auto directory = scratchDirectory();
    const json truth = json::parse(readFile(samplePath("synthetic-truth.json")))[c.truthKey];
    const std::string file = truth["file"].get<std::string>();
    const std::string saved = (directory / "calibration.json").string();
    const testing::ToolRun run =
        runTool(concat(concat({c.command, samplePath(file), "--json", "--output", saved},
                              locationArguments()),
                       c.options),
                directory);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json report = json::parse(run.out);

    EXPECT_EQ(report["hsiMatrixLayout"], kMatrixLayout);
    const json& expected = truth["hsiMatrix"];
    const double scale = frobenius(expected);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 3; ++col) {
            EXPECT_NEAR(report["hsiMatrix"][r][col].get<double>(), expected[r][col].get<double>(),
                        c.matrixTolerance * scale)
                << "S(" << r << "," << col << ")";
        }
        EXPECT_NEAR(report["hsiVector"][r].get<double>(), truth["hsiVector"][r].get<double>(),
                    c.vectorTolerance)
            << "h[" << r << "]";
    }

    // The report's figures: the calibrated magnitude matches the reference
    // to the noise level, the raw one does not; the angle to gravity tightens.
    const json& quality = report["quality"];
    const double intensity = report["referenceField"]["intensity"].get<double>();
    EXPECT_DOUBLE_EQ(quality["target"].get<double>(), intensity);
    EXPECT_NEAR(intensity, 0.52866, 1e-5);  // dipole model at the log's location
    EXPECT_GT(quality["before"]["magnitudeRmsRelativeError"].get<double>(), 0.04);
    EXPECT_LT(quality["after"]["magnitudeRmsRelativeError"].get<double>(), 0.01);
    EXPECT_LT(quality["after"]["magnitudeWorstRelativeError"].get<double>(), 0.03);
    EXPECT_LT(quality["after"]["fieldGravityAngleSpreadDegrees"].get<double>(),
              quality["before"]["fieldGravityAngleSpreadDegrees"].get<double>());
    EXPECT_NEAR(quality["after"]["fieldGravityAngleMeanDegrees"].get<double>(),
                90.0 + report["referenceField"]["inclinationDegrees"].get<double>(), 1.0);
    EXPECT_EQ(report["status"], "good");
    EXPECT_TRUE(report["warnings"].empty());

    // The rescaling factor is the start state's magnitude over the median one.
    const MeasurementLog log = loadSample(file, AttitudeColumns::Automatic);
    const double inputMagnitude = c.inputMagnitude > 0.0 ? c.inputMagnitude : intensity;
    EXPECT_EQ(report["rescale"]["factor"].get<double>(),
              inputMagnitude / medianMagnitude(log.magnetic));

    // The saved file is the same report.
    EXPECT_EQ(json::parse(readFile(saved)), report);
}

INSTANTIATE_TEST_SUITE_P(SyntheticLogs, RecoveryTest, ::testing::ValuesIn(kRecoveries),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ToolEndToEnd, FilterOnTheRealLogNeedsTheRescaling) {
    // The filter's constants suit readings near 2.5; fed µT it ends far from
    // a calibration. With the factor it ends near the raw log's own 2 %.
    const auto directory = scratchDirectory();
    const std::string log = samplePath("broad-02-every-8th.csv");
    const std::string trajectory = (directory / "states.csv").string();
    const testing::ToolRun scaled =
        runTool({"filter", log, "--json", "--trajectory", trajectory, "--lag", "0"}, directory);
    // Without time alignment the filter's heading on this short log is 7.1 deg
    // RMS against the factory calibration's 3.2 deg; the verdict calls it poor.
    ASSERT_EQ(scaled.status, kExitPoor) << scaled.out << scaled.err;
    const json report = json::parse(scaled.out);
    EXPECT_EQ(report["calibratedUnit"], "unit length");
    EXPECT_EQ(report["quality"]["target"].get<double>(), 1.0);
    EXPECT_LT(report["quality"]["after"]["magnitudeRmsRelativeError"].get<double>(), 0.03);
    const MeasurementLog parsed = loadSample("broad-02-every-8th.csv", AttitudeColumns::Automatic);
    EXPECT_EQ(report["rescale"]["factor"].get<double>(), 2.5 / medianMagnitude(parsed.magnetic));

    // One trajectory row per reading; the last is the final state (printed
    // with 10 significant digits).
    const std::string states = readFile(trajectory);
    const std::size_t lines = static_cast<std::size_t>(std::count(states.begin(), states.end(), '\n'));
    EXPECT_EQ(lines, parsed.magnetic.size() + 1);
    const std::string last = states.substr(states.rfind('\n', states.size() - 2) + 1);
    std::vector<double> values;
    std::size_t position = last.find(',');
    while (position != std::string::npos) {
        values.push_back(std::stod(last.substr(position + 1)));
        position = last.find(',', position + 1);
    }
    ASSERT_EQ(values.size(), 13U);
    for (std::size_t i = 0; i < 13; ++i) {
        const double expected = report["finalState"][i].get<double>();
        EXPECT_NEAR(values[i], expected, 1e-9 * std::fabs(expected) + 1e-300) << "element " << i;
    }

    const testing::ToolRun unscaled = runTool({"filter", log, "--json", "--no-rescale"}, directory);
    ASSERT_TRUE(unscaled.status == 0 || unscaled.status == kExitPoor) << unscaled.err;
    const json raw = json::parse(unscaled.out);
    EXPECT_EQ(raw["rescale"]["applied"], false);
    EXPECT_GT(raw["quality"]["after"]["magnitudeRmsRelativeError"].get<double>(), 0.05);
}

TEST(ToolEndToEnd, ApplyUndoesAKnownDistortion) {
    // Distort the real log with m' = A·m + h and apply S = A⁻¹, h: the
    // original readings come back up to the rounding of A⁻¹ and of the
    // products (a few eps of |m| + |h|; 1e-12 relative is a wide bound).
    const auto directory = scratchDirectory();
    const MeasurementLog log = loadSample("broad-02-every-8th.csv", AttitudeColumns::None);
    const std::array<double, 9> a{1.2, 0.1, -0.05, 0.02, 0.85, 0.07, -0.03, 0.04, 1.1};
    const Vec3 h{25.0, -40.0, 12.5};
    std::string csv = "mag_x,mag_y,mag_z\n";
    char number[48];
    for (const Vec3& m : log.magnetic) {
        for (std::size_t r = 0; r < 3; ++r) {
            const double v = a[3 * r] * m[0] + a[3 * r + 1] * m[1] + a[3 * r + 2] * m[2] + h[r];
            std::snprintf(number, sizeof number, r == 0 ? "%.17g" : ",%.17g", v);
            csv += number;
        }
        csv += '\n';
    }
    writeFile(directory / "distorted.csv", csv);
    // A⁻¹ by cofactors.
    const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8],
                 c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    Calibration inverse;
    inverse.softIron = {c00 / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
                        c01 / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
                        c02 / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det};
    inverse.hardIron = h;
    writeFile(directory / "inverse.json", calibrationToJson(inverse).dump());

    const std::string output = (directory / "restored.csv").string();
    const testing::ToolRun run = runTool({"apply", (directory / "distorted.csv").string(),
                                          "--calibration", (directory / "inverse.json").string(),
                                          "--output", output},
                                         directory);
    ASSERT_EQ(run.status, 0) << run.err;
    LogRequest request;
    request.attitude = AttitudeColumns::None;
    std::string restoredText = readFile(output);
    // The calibrated columns become the magnetic columns of a new header.
    const std::string header = "mag_x,mag_y,mag_z,cal_x,cal_y,cal_z\n";
    ASSERT_EQ(restoredText.rfind(header, 0), 0U);
    restoredText = "raw_x,raw_y,raw_z,mag_x,mag_y,mag_z\n" + restoredText.substr(header.size());
    const LogParseResult restored = parseLog(restoredText, "restored", request);
    ASSERT_TRUE(restored.ok) << restored.error.describe();
    ASSERT_EQ(restored.log.magnetic.size(), log.magnetic.size());
    for (std::size_t i = 0; i < log.magnetic.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(restored.log.magnetic[i][k], log.magnetic[i][k], 1e-12 * 100.0)
                << "row " << i << " axis " << k;
        }
    }
}

TEST(ToolEndToEnd, ApplyReadsBackTheSavedCalibrationExactly) {
    const auto directory = scratchDirectory();
    const std::string saved = (directory / "cal.json").string();
    const std::string log = samplePath("synthetic-3d.csv");
    ASSERT_EQ(runTool(concat({"calibrate3d", log, "--output", saved}, locationArguments()), directory)
                  .status,
              0);
    Calibration calibration;
    std::string error;
    ASSERT_TRUE(calibrationFromJson(readFile(saved), calibration, error)) << error;
    const testing::ToolRun run = runTool({"apply", log, "--calibration", saved}, directory);
    ASSERT_EQ(run.status, 0) << run.err;
    const MeasurementLog raw = loadSample("synthetic-3d.csv", AttitudeColumns::None);
    const std::vector<Vec3> expected = applyCalibration(calibration, raw.magnetic);
    // Every output line ends with cal_x, cal_y, cal_z printed to 17 digits,
    // which read back to the same doubles.
    std::size_t row = 0;
    std::size_t start = run.out.find('\n') + 1;
    while (start < run.out.size()) {
        const std::size_t end = run.out.find('\n', start);
        const std::string line = run.out.substr(start, end - start);
        std::size_t comma = line.size();
        std::array<double, 3> values{};
        for (int k = 2; k >= 0; --k) {
            const std::size_t previous = line.rfind(',', comma - 1);
            values[static_cast<std::size_t>(k)] = std::stod(line.substr(previous + 1, comma - previous - 1));
            comma = previous;
        }
        ASSERT_LT(row, expected.size());
        EXPECT_EQ(values[0], expected[row][0]);
        EXPECT_EQ(values[1], expected[row][1]);
        EXPECT_EQ(values[2], expected[row][2]);
        ++row;
        start = end + 1;
    }
    EXPECT_EQ(row, expected.size());
}

// The bundled real log rewritten as other programs write logs: a byte-order
// mark, CR LF line ends, semicolons, other column names, a damaged row, read
// from standard input. With --skip-bad-rows it gives the very calibration of
// the original file, and the report names the skipped line.
TEST(ToolEndToEnd, ReadsALogAsOtherProgramsWriteItFromStandardInput) {
    const auto directory = scratchDirectory();
    const std::string original = readFile(samplePath("broad-02-every-8th.csv"));
    std::string rewritten = "\xEF\xBB\xBF";
    std::size_t start = 0;
    std::size_t line = 0;
    while (start < original.size()) {
        const std::size_t end = original.find('\n', start);
        std::string row = original.substr(start, end - start);
        std::replace(row.begin(), row.end(), ',', ';');
        if (line == 0) {
            row = "Time [s];MagX;MagY;MagZ;AccX;AccY;AccZ;GyroX;GyroY;GyroZ;Yaw;Pitch;Roll";
        }
        rewritten += row + "\r\n";
        if (line == 10) {
            rewritten += "4.5;nan;1;2;0;0;9.8;0;0;0;0;0;0\r\n";  // line 12 of the new text
        }
        ++line;
        start = end + 1;
    }
    writeFile(directory / "rewritten.csv", rewritten);

    const std::vector<std::string> common =
        concat({"calibrate3d", "--json"}, locationArguments());
    const testing::ToolRun reference =
        runTool(concat(common, {samplePath("broad-02-every-8th.csv")}), directory);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const testing::ToolRun strict = runTool(concat(common, {"-"}), directory,
                                            directory / "rewritten.csv");
    EXPECT_EQ(strict.status, 2);
    EXPECT_NE(strict.err.find("<stdin>:12:2: column 'MagX': 'nan' is not a finite number"),
              std::string::npos)
        << strict.err;
    const testing::ToolRun skipping = runTool(concat(common, {"--skip-bad-rows", "-"}), directory,
                                              directory / "rewritten.csv");
    ASSERT_EQ(skipping.status, 0) << skipping.err;
    const nlohmann::json a = nlohmann::json::parse(reference.out);
    const nlohmann::json b = nlohmann::json::parse(skipping.out);
    EXPECT_EQ(a["hsiMatrix"], b["hsiMatrix"]);
    EXPECT_EQ(a["hsiVector"], b["hsiVector"]);
    EXPECT_EQ(b["skippedRows"]["count"], 1);
    EXPECT_EQ(b["skippedRows"]["firstLines"], nlohmann::json::array({12}));
    EXPECT_EQ(b["columns"], "mag=MagX,MagY,MagZ ypr=Yaw,Pitch,Roll gyro=GyroX,GyroY,GyroZ time=Time [s]");
}

// apply on a log without a header, columns by index, whitespace-separated:
// the calibrated columns follow in the log's own separator.
TEST(ToolEndToEnd, ApplyKeepsTheLogsOwnLayout) {
    const auto directory = scratchDirectory();
    writeFile(directory / "cal.json",
              R"({"hsiMatrix": [[2, 0, 0], [0, 2, 0], [0, 0, 2]], "hsiVector": [1, 1, 1]})");
    writeFile(directory / "plain.txt", "0.0 2 3 4\n0.1  5 6 7\n");
    const testing::ToolRun run =
        runTool({"apply", (directory / "plain.txt").string(), "--calibration",
                 (directory / "cal.json").string(), "--no-header", "--columns", "mag=2,3,4"},
                directory);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0.0 2 3 4 2 4 6\n0.1  5 6 7 8 10 12\n");
}

// calibrate3d --export writes the same file as export from the saved
// calibration, whose unit it records; without a unit the autopilot exports
// are refused until one is given.
TEST(ToolEndToEnd, ExportsTheSavedCalibrationForAnAutopilot) {
    const auto directory = scratchDirectory();
    const std::string log = samplePath("broad-02-every-8th.csv");
    const std::string saved = (directory / "cal.json").string();
    const std::string params = (directory / "cal.params").string();
    const testing::ToolRun run = runTool(
        concat({"calibrate3d", log, "--unit", "uT", "--output", saved, "--export", "px4=" + params},
               locationArguments()),
        directory);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(saved))["inputUnit"]["unit"], "uT");
    const testing::ToolRun exported = runTool({"export", saved, "--format", "px4"}, directory);
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The files differ only in the comment naming their source.
    const auto withoutSource = [](std::string text) {
        const std::size_t from = text.find("# from ");
        return text.erase(from, text.find('\n', from) - from);
    };
    EXPECT_EQ(withoutSource(exported.out), withoutSource(readFile(params)));
    EXPECT_NE(exported.out.find("\t9\n"), std::string::npos);

    const std::string unitless = (directory / "unitless.json").string();
    ASSERT_EQ(runTool(concat({"calibrate3d", log, "--output", unitless}, locationArguments()),
                      directory)
                  .status,
              0);
    const testing::ToolRun refused = runTool({"export", unitless, "--format", "ardupilot"}, directory);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("unit is not known"), std::string::npos) << refused.err;
    const testing::ToolRun given =
        runTool({"export", unitless, "--format", "ardupilot", "--unit", "uT", "--compass", "3"},
                directory);
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_NE(given.out.find("\nCOMPASS_OFS3_X,"), std::string::npos) << given.out;

    // An export that would replace another output of the run is refused.
    const testing::ToolRun clash = runTool(
        concat({"calibrate3d", log, "--output", saved, "--export", "json=" + saved},
               locationArguments()),
        directory);
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("another output of this command names"), std::string::npos)
        << clash.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(saved))["inputUnit"]["unit"], "uT");  // untouched

    // With several logs one file name would be overwritten: refused.
    const testing::ToolRun fleet = runTool(
        concat({"calibrate3d", log, samplePath("synthetic-3d.csv"), "--unit", "uT", "--export",
                "px4=" + params},
               locationArguments()),
        directory);
    EXPECT_EQ(fleet.status, 1);
    EXPECT_NE(fleet.err.find("names one log's file"), std::string::npos) << fleet.err;
}

// --field replaces the dipole model (no location needed with an
// inclination); the report gives the dipole's figures beside it.
TEST(ToolEndToEnd, GivenFieldReplacesTheDipoleModel) {
    const auto directory = scratchDirectory();
    const std::string log = samplePath("broad-02-every-8th.csv");
    const testing::ToolRun alone =
        runTool({"calibrate3d", log, "--json", "--field", "49.6uT,66.9"}, directory);
    ASSERT_LE(alone.status, 3) << alone.err;
    const nlohmann::json report = nlohmann::json::parse(alone.out);
    EXPECT_EQ(report["referenceField"]["source"], "given (--field)");
    EXPECT_DOUBLE_EQ(report["referenceField"]["intensity"].get<double>(), 49.6 * 0.01);  // 4 ulp
    EXPECT_TRUE(report["referenceField"]["dipole"].is_null());
    const testing::ToolRun beside = runTool(
        concat({"calibrate3d", log, "--json", "--field", "49.6uT,66.9"}, locationArguments()),
        directory);
    ASSERT_LE(beside.status, 3) << beside.err;
    const nlohmann::json withDipole = nlohmann::json::parse(beside.out);
    EXPECT_EQ(withDipole["hsiMatrix"], report["hsiMatrix"]);
    EXPECT_GT(withDipole["referenceField"]["dipole"]["intensity"].get<double>(), 0.5);
    for (const char* bad : {"0.5", "50uT,95", "-1G", "50counts"}) {
        const testing::ToolRun run = runTool({"calibrate3d", log, "--field", bad}, directory);
        EXPECT_EQ(run.status, 1) << bad;
        EXPECT_NE(run.err.find("--field"), std::string::npos) << run.err;
    }
}

// select --rate: a fractional rate, or one measured in the time column, is
// rounded for the selection and stated in the report.
TEST(ToolEndToEnd, SelectRoundsAGivenOrMeasuredRate) {
    const auto directory = scratchDirectory();
    const std::string log = samplePath("broad-02-every-8th.csv");  // every 8th of 47.6 Hz
    const auto select = [&](const std::string& rate, const std::string& name) {
        const std::string output = (directory / name).string();
        const testing::ToolRun run =
            runTool({"select", log, "--output", output, "--rate", rate, "--json"}, directory);
        EXPECT_LE(run.status, 3) << run.err;
        return std::make_pair(nlohmann::json::parse(run.out), readFile(output));
    };
    const auto [measured, measuredRows] = select("auto", "auto.csv");
    const auto [six, sixRows] = select("6", "six.csv");
    EXPECT_EQ(measured["sampleRate"], 6);
    // The bundled log's times step by 0.168 s (median), 1/0.168 = 5.952 per second.
    EXPECT_NEAR(measured["sampleRateMeasured"].get<double>(), 1.0 / 0.168, 1e-9);
    EXPECT_NE(measured["sampleRateSource"].get<std::string>().find("time column"), std::string::npos);
    EXPECT_EQ(measuredRows, sixRows);
    const auto [fractional, fractionalRows] = select("47.6", "fractional.csv");
    const auto [whole, wholeRows] = select("48", "whole.csv");
    EXPECT_EQ(fractional["sampleRate"], 48);
    EXPECT_EQ(fractional["sampleRateMeasured"], 47.6);
    EXPECT_EQ(fractionalRows, wholeRows);
}

TEST(ToolEndToEnd, VersionPrintsTheProjectVersion) {
    const auto directory = scratchDirectory();
    const testing::ToolRun run = runTool({"--version"}, directory);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("thulcara-hsi ", 0), 0U) << run.out;
    EXPECT_NE(run.out.find('.'), std::string::npos) << run.out;
}

// Every argument is checked before the log is read: a log that does not
// exist (standing in for a long one) is not opened when the location is
// missing or a lag is malformed.
TEST(ToolEndToEnd, ChecksTheArgumentsBeforeReadingTheLog) {
    const auto directory = scratchDirectory();
    const std::string missing = (directory / "no-such-log.csv").string();
    const testing::ToolRun noLocation = runTool({"calibrate3d", missing}, directory);
    EXPECT_EQ(noLocation.status, 1);
    EXPECT_NE(noLocation.err.find("needs --lat and --lon"), std::string::npos) << noLocation.err;
    const testing::ToolRun badLag =
        runTool(concat({"calibrate3d", missing, "--lag", "soon"}, locationArguments()), directory);
    EXPECT_EQ(badLag.status, 1);
    EXPECT_NE(badLag.err.find("--lag soon"), std::string::npos) << badLag.err;
    EXPECT_EQ(noLocation.err.find("cannot open"), std::string::npos) << noLocation.err;
}

struct BadInputCase {
    const char* name;
    const char* content;  // nullptr: the input file does not exist
    const char* errorPart;
    bool inMagneticColumns;  // apply reads only these, so it fails too
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, ExitsWithStatusTwoAndWritesNoFile) {
    const BadInputCase& c = GetParam();
    const auto directory = scratchDirectory();
    const std::filesystem::path input = directory / "log.csv";
    if (c.content != nullptr) {
        writeFile(input, c.content);
    }
    const std::filesystem::path output = directory / "out.json";
    const std::filesystem::path plot = directory / "out.svg";
    for (const char* command : {"calibrate3d", "calibrate2d", "filter"}) {
        const testing::ToolRun run =
            runTool(concat({command, input.string(), "--output", output.string(), "--plot",
                            plot.string()},
                           locationArguments()),
                    directory);
        EXPECT_EQ(run.status, kExitBadInput) << command << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << command << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    const testing::ToolRun select =
        runTool({"select", input.string(), "--output", output.string()}, directory);
    EXPECT_EQ(select.status, kExitBadInput) << select.err;
    if (c.inMagneticColumns) {
        const std::filesystem::path identity = directory / "identity.cal";
        writeFile(identity, calibrationToJson(Calibration{{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}}).dump());
        const testing::ToolRun apply = runTool(
            {"apply", input.string(), "--calibration", identity.string(), "--output", output.string()},
            directory);
        EXPECT_EQ(apply.status, kExitBadInput) << apply.out << apply.err;
        EXPECT_NE(apply.err.find(c.errorPart), std::string::npos) << apply.err;
        std::filesystem::remove(identity);
    }
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(plot));
    // Nothing else is left behind either (no temporary files).
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        files += entry.path().filename() != "log.csv" && entry.path().extension() != ".txt";
    }
    EXPECT_EQ(files, 0U);
}

const BadInputCase kBadInputs[] = {
    {"MissingColumn", "mag_x,mag_y,yaw,pitch,roll,gyro_x,gyro_y,gyro_z\n1,2,0,0,0,0,0,0\n",
     "log.csv:1: missing column 'mag_z'", true},
    {"BadNumber",
     "mag_x,mag_y,mag_z,yaw,pitch,roll,gyro_x,gyro_y,gyro_z\n1,2,3,0,0,0,0,0,0\n1,2,3,0,0.1.2,0,0,0,0\n",
     "log.csv:3:5: column 'pitch': '0.1.2' is not a finite number", false},
    {"BadMagneticNumber",
     "mag_x,mag_y,mag_z,yaw,pitch,roll,gyro_x,gyro_y,gyro_z\n1,2,3,0,0,0,0,0,0\n1,2,-,0,0,0,0,0,0\n",
     "log.csv:3:3: column 'mag_z': '-' is not a finite number", true},
    {"RaggedRow",
     "mag_x,mag_y,mag_z,yaw,pitch,roll,gyro_x,gyro_y,gyro_z\n1,2,3,0,0,0,0,0,0\n1,2,3,0,0,0,0,0\n",
     "log.csv:3:9: ragged row: 8 fields, header has 9", true},
    {"EmptyFile", "", "log.csv:1: empty file: no header row", true},
    {"MissingFile", nullptr, "cannot open", true},
};

INSTANTIATE_TEST_SUITE_P(Classes, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ToolEndToEnd, BadSideFilesAreInputErrors) {
    const auto directory = scratchDirectory();
    writeFile(directory / "short.txt", "1 2 3\n");
    writeFile(directory / "broken.json", "{\"hsiMatrix\": [[1,0,0],[0,1,0]], \"hsiVector\": [0,0,0]}");
    const std::filesystem::path output = directory / "out.json";
    const testing::ToolRun x0 =
        runTool(concat({"calibrate3d", samplePath("synthetic-3d.csv"), "--x0",
                        (directory / "short.txt").string(), "--output", output.string()},
                       locationArguments()),
                directory);
    EXPECT_EQ(x0.status, kExitBadInput);
    EXPECT_NE(x0.err.find("expected 13 numbers, found 3"), std::string::npos) << x0.err;
    const testing::ToolRun apply =
        runTool({"apply", samplePath("synthetic-3d.csv"), "--calibration",
                 (directory / "broken.json").string(), "--output", output.string()},
                directory);
    EXPECT_EQ(apply.status, kExitBadInput);
    EXPECT_NE(apply.err.find("three rows of three"), std::string::npos) << apply.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(ToolEndToEnd, InitialStateFileStartsTheBulkFit) {
    // Starting from the truth (in input units) ends at the same calibration
    // as method 2, within the noise-limited bound of the recovery test.
    const auto directory = scratchDirectory();
    const json truth = json::parse(readFile(samplePath("synthetic-truth.json")))["log3d"];
    json state = json::array();
    for (std::size_t i : {0, 1, 2}) {
        state.push_back(truth["hsiMatrix"][i][i]);
    }
    state.push_back(truth["hsiMatrix"][0][1]);
    state.push_back(truth["hsiMatrix"][0][2]);
    state.push_back(truth["hsiMatrix"][1][0]);
    state.push_back(truth["hsiMatrix"][1][2]);
    state.push_back(truth["hsiMatrix"][2][0]);
    state.push_back(truth["hsiMatrix"][2][1]);
    for (std::size_t i : {0, 1, 2}) {
        state.push_back(truth["hsiVector"][i]);
    }
    state.push_back(-0.49);
    writeFile(directory / "x0.json", state.dump());
    const testing::ToolRun run =
        runTool(concat({"calibrate3d", samplePath("synthetic-3d.csv"), "--json", "--x0",
                        (directory / "x0.json").string()},
                       locationArguments()),
                directory);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["initialState"], state);
    const double scale = frobenius(truth["hsiMatrix"]);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(report["hsiMatrix"][r][c].get<double>(), truth["hsiMatrix"][r][c].get<double>(),
                        0.005 * scale);
        }
        EXPECT_NEAR(report["hsiVector"][r].get<double>(), truth["hsiVector"][r].get<double>(), 0.2);
    }
}

TEST(ToolEndToEnd, UnsupportedDataIsReportedAsPoor) {
    const auto directory = scratchDirectory();
    // A 3D fit of turns about the vertical: the set is planar.
    const testing::ToolRun planar =
        runTool(concat({"calibrate3d", samplePath("synthetic-2d.csv")}, locationArguments()),
                directory);
    EXPECT_EQ(planar.status, kExitPoor) << planar.out << planar.err;
    EXPECT_NE(planar.out.find("Near-planar"), std::string::npos) << planar.out;
    EXPECT_NE(planar.out.find("Verdict: POOR"), std::string::npos);

    // Five identical readings cannot support a 2D fit: the result is
    // reported, the file is not written when the calibration is not finite,
    // and written (marked poor) when it is.
    std::string text = "mag_x,mag_y,mag_z,yaw,pitch,roll\n";
    for (int i = 0; i < 5; ++i) {
        text += "20,5,-40,0.1,0.02,0.01\n";
    }
    writeFile(directory / "degenerate.csv", text);
    const std::filesystem::path output = directory / "cal.json";
    const testing::ToolRun degenerate =
        runTool(concat({"calibrate2d", (directory / "degenerate.csv").string(), "--json",
                        "--output", output.string()},
                       locationArguments()),
                directory);
    EXPECT_EQ(degenerate.status, kExitPoor) << degenerate.out << degenerate.err;
    const json report = json::parse(degenerate.out);
    EXPECT_EQ(report["status"], "poor");
    ASSERT_FALSE(report["warnings"].empty());
    bool finite = true;
    for (const json& row : report["hsiMatrix"]) {
        for (const json& v : row) {
            finite = finite && v.is_number();
        }
    }
    EXPECT_EQ(std::filesystem::exists(output), finite);
    if (finite) {
        EXPECT_EQ(json::parse(readFile(output))["status"], "poor");
    } else {
        EXPECT_NE(report["warnings"][0].get<std::string>().find("not finite"), std::string::npos);
    }
}

TEST(ToolEndToEnd, SelectKeepsAnEvenSubsetThatCalibrate2dAccepts) {
    const auto directory = scratchDirectory();
    const std::string kept = (directory / "kept.csv").string();
    const testing::ToolRun run =
        runTool({"select", samplePath("synthetic-2d.csv"), "--output", kept, "--json"}, directory);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json report = json::parse(run.out);
    const std::size_t count = report["kept"].get<std::size_t>();
    // Two turns (720°) at 1.6° per sample: a sample is kept each time the
    // turn since the last exceeds 2°, that is every second sample.
    EXPECT_GE(count, 200U);
    EXPECT_LE(count, 360U);
    const std::string original = readFile(samplePath("synthetic-2d.csv"));
    const std::string selected = readFile(kept);
    // The header and the first (resting) row are kept verbatim.
    const std::size_t secondLine = original.find('\n', original.find('\n') + 1) + 1;
    EXPECT_EQ(selected.substr(0, secondLine), original.substr(0, secondLine));
    const testing::ToolRun fit =
        runTool(concat({"calibrate2d", kept, "--json"}, locationArguments()), directory);
    ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
    EXPECT_LT(json::parse(fit.out)["quality"]["after"]["magnitudeRmsRelativeError"].get<double>(),
              0.01);
}

struct SvgCircle {
    double cx = 0.0;
    double cy = 0.0;
    double r = 0.0;
};

double svgAttribute(const std::string& element, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const std::size_t start = element.find(key);
    return start == std::string::npos ? std::nan("") : std::stod(element.substr(start + key.size()));
}

/// The circles of one colour group ("<g fill=colour ...>...</g>") in text.
std::vector<SvgCircle> circlesOfGroup(const std::string& text, const std::string& colour) {
    std::vector<SvgCircle> circles;
    const std::size_t group = text.find("<g fill=\"" + colour + "\"");
    if (group == std::string::npos) {
        return circles;
    }
    const std::size_t end = text.find("</g>", group);
    for (std::size_t at = text.find("<circle", group); at < end; at = text.find("<circle", at + 1)) {
        const std::string element = text.substr(at, text.find('>', at) - at);
        circles.push_back({svgAttribute(element, "cx"), svgAttribute(element, "cy"),
                           svgAttribute(element, "r")});
    }
    return circles;
}

struct PlotCase {
    const char* name;
    const char* command;
    const char* file;
    std::size_t panels;
    // Calibrated points over the reference circle's radius: a 3D panel is a
    // projection of points on the sphere (inside the circle); the 2D panel
    // is the horizontal plane, where they lie on the circle of the
    // horizontal intensity. With the true calibration the 2D ratios span
    // 0.953 to 1.049 (0.25 µT on 19 µT, 0.2° of attitude noise leaking the
    // vertical field); the 2D fit's horizontal scale comes out 3 % high on
    // this log (its magnitude target is the total field), hence 1.10.
    double lowest;
    double highest;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const PlotCase& c, std::ostream* os) { *os << c.name; }

class PlotTest : public ::testing::TestWithParam<PlotCase> {};

TEST_P(PlotTest, DrawsCalibratedReadingsAgainstTheReferenceCircle) {
    const PlotCase& c = GetParam();
    const auto directory = scratchDirectory();
    const std::string plot = (directory / "plot.svg").string();
    const testing::ToolRun run =
        runTool(concat({c.command, samplePath(c.file), "--plot", plot}, locationArguments()),
                directory);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string svg = readFile(plot);
    ASSERT_EQ(svg.rfind("<?xml", 0), 0U);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // Self-contained: no links, images, scripts or style sheets.
    for (const char* external : {"href", "url(", "<image", "<script", "<style", "@import"}) {
        EXPECT_EQ(svg.find(external), std::string::npos) << external;
    }

    std::vector<std::string> panels;
    for (std::size_t at = svg.find("<g>\n"); at != std::string::npos;) {
        const std::size_t next = svg.find("<g>\n", at + 1);
        panels.push_back(svg.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(panels.size(), c.panels);
    for (const std::string& panel : panels) {
        const std::size_t reference = panel.find("fill=\"none\"");
        ASSERT_NE(reference, std::string::npos) << "no reference circle";
        const std::size_t start = panel.rfind("<circle", reference);
        const std::string element = panel.substr(start, panel.find('>', reference) - start);
        const SvgCircle circle{svgAttribute(element, "cx"), svgAttribute(element, "cy"),
                               svgAttribute(element, "r")};
        ASSERT_GT(circle.r, 50.0);
        const std::vector<SvgCircle> raw = circlesOfGroup(panel, "#e6750f");
        const std::vector<SvgCircle> calibrated = circlesOfGroup(panel, "#1f5fbf");
        EXPECT_FALSE(raw.empty());
        ASSERT_FALSE(calibrated.empty());
        double lowest = std::numeric_limits<double>::infinity();
        double highest = 0.0;
        for (const SvgCircle& point : calibrated) {
            const double ratio = std::hypot(point.cx - circle.cx, point.cy - circle.cy) / circle.r;
            lowest = std::min(lowest, ratio);
            highest = std::max(highest, ratio);
        }
        EXPECT_GE(lowest, c.lowest);
        EXPECT_LE(highest, c.highest);
    }
}

const PlotCase kPlots[] = {
    {"ThreeProjectionsOf3d", "calibrate3d", "synthetic-3d.csv", 3, 0.0, 1.03},
    {"HorizontalPlaneOf2d", "calibrate2d", "synthetic-2d.csv", 1, 0.94, 1.10},
};

INSTANTIATE_TEST_SUITE_P(SyntheticLogs, PlotTest, ::testing::ValuesIn(kPlots),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ToolEndToEnd, GravityMatchesTheClosedForm) {
    const auto directory = scratchDirectory();
    const double pitch = 0.3;
    const double roll = -0.2;
    const testing::ToolRun run =
        runTool({"gravity", "--json", "1.0", std::to_string(pitch), std::to_string(roll)}, directory);
    ASSERT_EQ(run.status, 0) << run.err;
    const json g = json::parse(run.out)["gravity"];
    constexpr double kTolerance = 4 * std::numeric_limits<double>::epsilon();
    EXPECT_NEAR(g[0].get<double>(), std::sin(pitch), kTolerance);
    EXPECT_NEAR(g[1].get<double>(), -std::sin(roll) * std::cos(pitch), kTolerance);
    EXPECT_NEAR(g[2].get<double>(), -std::cos(roll) * std::cos(pitch), kTolerance);
    const testing::ToolRun degrees = runTool({"gravity", "--degrees", "0", "90", "0"}, directory);
    ASSERT_EQ(degrees.status, 0);
    EXPECT_EQ(degrees.out.substr(0, 2), "1 ");
}

TEST(ToolEndToEnd, GeneratorReproducesTheBundledLogs) {
    const auto directory = scratchDirectory();
    const testing::ToolRun run =
        testing::runProgram(THULCARA_HSI_GENERATOR_PATH, {directory.string()}, directory);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"synthetic-3d.csv", "synthetic-2d.csv", "synthetic-truth.json"}) {
        EXPECT_TRUE(readFile(directory / name) == readFile(samplePath(name))) << name;
    }
}

}  // namespace
}  // namespace thulcara::tool
