// The calibrate commands' heading features end to end on recorded logs: the
// time alignment (auto, fixed, off, no time column), the soft-iron model and
// rotation split, the attitude-free fit of a log without attitude columns,
// the accelerometer's quasi-static selection and the robust solver, each as
// the report states it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_test_support.h"

namespace thulcara::tool {
namespace {

using nlohmann::json;
using testing::runTool;
using testing::scratchDirectory;

std::string recorded(const std::string& name) {
    return std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + name;
}

/// The first rows of a recorded log with only the named columns kept.
std::string columnsOf(const std::string& path, const std::vector<std::string>& keep, std::size_t rows) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::stringstream names(line);
    for (std::string name; std::getline(names, name, ',');) header.push_back(name);
    std::vector<std::size_t> index;
    for (const std::string& k : keep)
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == k) index.push_back(i);
    std::string out;
    for (std::size_t i = 0; i < index.size(); ++i) out += (i ? "," : "") + header[index[i]];
    out += "\n";
    for (std::size_t r = 0; r < rows && std::getline(in, line); ++r) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        for (std::size_t i = 0; i < index.size(); ++i) out += (i ? "," : "") + fields[index[i]];
        out += "\n";
    }
    return out;
}

/// calibrate3d's JSON report of log with the extra options, run in
/// directory (a fresh scratch directory when none is given).
json calibrate(const std::vector<std::string>& extra, const std::string& log,
               const std::filesystem::path& directory = {}) {
    std::vector<std::string> arguments{"calibrate3d", log, "--lat", "52.51", "--lon", "13.33", "--json"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const testing::ToolRun run = runTool(arguments, directory.empty() ? scratchDirectory() : directory);
    EXPECT_TRUE(run.status == 0 || run.status == 3) << run.err;
    return json::parse(run.out);
}

TEST(HeadingEndToEnd, DefaultPathAlignsSplitsAndCrossChecksARecordedLog) {
    const json report = calibrate({}, recorded("broad-02-slow-rotation.csv"));
    const json& fit = report["fit"];
    EXPECT_EQ(fit["solver"], "Gauss-Newton");
    EXPECT_EQ(fit["lag"]["applied"], true);
    // The heading-optimal shift of this log is 16.0 ms (docs/accuracy.md).
    EXPECT_NEAR(fit["lag"]["estimatedMilliseconds"].get<double>(), 16.0, 3.0);
    EXPECT_EQ(fit["softIron"]["model"], "symmetric");
    EXPECT_GT(fit["softIron"]["rotationDegrees"].get<double>(), 1.0);
    EXPECT_LT(fit["crossCheckDegrees"].get<double>(), 1.0);
    // The saved matrix is the symmetric factor.
    const json& s = report["hsiMatrix"];
    EXPECT_EQ(s[0][1], s[1][0]);
}

TEST(HeadingEndToEnd, LagOptionsAndLogsWithoutTime) {
    const std::string log = recorded("broad-05-slow-rotation-breaks.csv");
    const json fixed = calibrate({"--lag", "12.5"}, log);
    EXPECT_EQ(fixed["fit"]["lag"]["mode"], "fixed");
    EXPECT_DOUBLE_EQ(fixed["fit"]["lag"]["appliedMilliseconds"].get<double>(), 12.5);
    const json off = calibrate({"--lag", "0"}, log);
    EXPECT_EQ(off["fit"]["lag"]["applied"], false);

    const auto directory = scratchDirectory();
    const std::string untimed = (directory / "untimed.csv").string();
    testing::writeFile(untimed, columnsOf(log, {"mag_x", "mag_y", "mag_z", "yaw", "pitch", "roll"}, 3000));
    const json report = calibrate({}, untimed, directory);
    EXPECT_EQ(report["fit"]["lag"]["applied"], false);
    EXPECT_NE(report["fit"]["lag"]["reason"].get<std::string>().find("no time column"), std::string::npos);

    const testing::ToolRun bad =
        runTool({"calibrate3d", log, "--lat", "52.51", "--lon", "13.33", "--lag", "soon"}, directory);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("--lag"), std::string::npos);
}

TEST(HeadingEndToEnd, ALogWithoutAttitudeColumnsCalibratesWithTheEllipsoidFit) {
    const auto directory = scratchDirectory();
    const std::string log = (directory / "magnetic-only.csv").string();
    testing::writeFile(log, columnsOf(recorded("broad-02-slow-rotation.csv"),
                                      {"time_s", "mag_x", "mag_y", "mag_z"}, 4000));
    const json report = calibrate({"--attitude", "none"}, log, directory);
    EXPECT_EQ(report["fit"]["kind"], "ellipsoid 3D");
    EXPECT_EQ(report["fit"]["solver"], "ellipsoid fit");
    EXPECT_NEAR(report["fit"]["softIron"]["rotationDegrees"].get<double>(), 0.0, 1e-9);
    EXPECT_FALSE(report.contains("attitudeNote"));

    // With the automatic attitude (no --attitude) the same log takes the same
    // fit, bit for bit, and the report says why.
    const json automatic = calibrate({}, log, directory);
    EXPECT_EQ(automatic["fit"]["kind"], "ellipsoid 3D");
    EXPECT_EQ(automatic["attitudeSource"], "none");
    EXPECT_NE(automatic["attitudeNote"].get<std::string>().find("no yaw/pitch/roll or accelerometer"),
              std::string::npos);
    EXPECT_EQ(automatic["hsiMatrix"], report["hsiMatrix"]);
    EXPECT_EQ(automatic["hsiVector"], report["hsiVector"]);
    const testing::ToolRun text =
        runTool({"calibrate3d", log, "--lat", "52.51", "--lon", "13.33"}, directory);
    EXPECT_TRUE(text.status == 0 || text.status == 3) << text.err;
    EXPECT_NE(text.out.find("attitude-free ellipsoid fit"), std::string::npos) << text.out;

    // The commands that need an attitude, and an attitude asked for by name,
    // still fail with the missing column.
    const std::vector<std::vector<std::string>> needAttitude{
        {"calibrate2d", log, "--lat", "52.51", "--lon", "13.33", "--attitude", "none"},
        {"calibrate2d", log, "--lat", "52.51", "--lon", "13.33"},
        {"filter", log},
        {"calibrate3d", log, "--lat", "52.51", "--lon", "13.33", "--attitude", "ypr"},
        {"calibrate3d", log, "--lat", "52.51", "--lon", "13.33", "--attitude", "acc"}};
    for (const auto& arguments : needAttitude) {
        const testing::ToolRun refused = runTool(arguments, directory);
        EXPECT_NE(refused.status, 0) << arguments[0] << " " << arguments.back();
        if (arguments.back() != "none") {
            EXPECT_NE(refused.err.find("missing column"), std::string::npos) << refused.err;
        }
    }
}

TEST(HeadingEndToEnd, AccelerometerAttitudeReportsItsQuasiStaticSamples) {
    const json report = calibrate({"--attitude", "acc"}, recorded("broad-02-slow-rotation.csv"));
    const json& q = report["fit"]["quasiStatic"];
    EXPECT_GT(q["kept"].get<std::size_t>(), 1000u);
    EXPECT_LT(q["kept"].get<std::size_t>(), q["total"].get<std::size_t>());
    // On this log the quasi-static samples cluster, the attitude-aided fit on
    // them disagrees with the ellipsoid fit by several degrees, and the
    // ellipsoid fit's result is taken (docs/accuracy.md).
    EXPECT_EQ(report["fit"]["solver"], "ellipsoid fit");
    EXPECT_NE(report["fit"]["solverNote"].get<std::string>().find("disagrees"), std::string::npos);
}

TEST(HeadingEndToEnd, RobustLossIsSolvedByTheDampedRefinement) {
    const json report = calibrate({"--loss", "huber", "--cross-check-limit", "0"},
                                  recorded("broad-05-slow-rotation-breaks.csv"));
    EXPECT_EQ(report["fit"]["solver"], "Levenberg-Marquardt");
    EXPECT_NE(report["fit"]["solverNote"].get<std::string>().find("huber"), std::string::npos);
}

}  // namespace
}  // namespace thulcara::tool
