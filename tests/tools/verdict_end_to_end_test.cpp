// The verdict as the tool reports it: location errors, the refusal of a 2D
// fit on a tilted set, and apply with a calibration saved as poor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_test_support.h"

namespace thulcara::tool {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::runTool;
using testing::samplePath;
using testing::scratchDirectory;

constexpr int kExitBadInput = 2;
constexpr int kExitPoor = 3;

TEST(VerdictEndToEnd, LocationOutOfRangeIsAnInputError) {
    const auto directory = scratchDirectory();
    const std::string log = samplePath("synthetic-3d.csv");
    struct Case {
        const char* latitude;
        const char* longitude;
        const char* message;
    };
    for (const Case c : {Case{"95", "13.33", "latitude 95"}, Case{"1e300", "13.33", "latitude 1e+300"},
                         Case{"52.51", "-200", "longitude -200"}}) {
        for (const char* command : {"calibrate3d", "filter"}) {
            const testing::ToolRun run =
                runTool({command, log, "--lat", c.latitude, "--lon", c.longitude}, directory);
            EXPECT_EQ(run.status, kExitBadInput) << command << " " << c.latitude << run.out;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
    }
}

TEST(VerdictEndToEnd, TwoDimensionalFitOnATumbledLogIsRefused) {
    const auto directory = scratchDirectory();
    const std::string output = (directory / "cal.json").string();
    const testing::ToolRun run = runTool({"calibrate2d", samplePath("synthetic-3d.csv"), "--lat",
                                          "52.51", "--lon", "13.33", "--json", "--output", output},
                                         directory);
    EXPECT_EQ(run.status, kExitPoor) << run.out << run.err;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["status"], "refused");
    EXPECT_NE(report["warnings"][0].get<std::string>().find("calibrate3d"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(output));  // nothing computed, nothing saved
}

TEST(VerdictEndToEnd, ApplyRefusesACalibrationSavedAsPoorUnlessAccepted) {
    const auto directory = scratchDirectory();
    const std::string log = samplePath("synthetic-3d.csv");
    const std::string saved = (directory / "cal.json").string();
    // Swapped latitude and longitude: the measured dip disagrees with the
    // model's, which is advice (the heading does not depend on the scale).
    const testing::ToolRun swapped =
        runTool({"calibrate3d", log, "--lat", "13.33", "--lon", "52.51"}, directory);
    EXPECT_EQ(swapped.status, 0) << swapped.out << swapped.err;
    EXPECT_NE(swapped.out.find("measured inclination 68.8 deg, model 14.9 deg"), std::string::npos)
        << swapped.out;
    // A stated mounting rotation of 40 deg that the fit does not find: poor.
    const testing::ToolRun fit = runTool(
        {"calibrate3d", log, "--lat", "52.51", "--lon", "13.33", "--mounting-rotation", "40",
         "--output", saved},
        directory);
    ASSERT_EQ(fit.status, kExitPoor) << fit.out << fit.err;
    EXPECT_NE(fit.out.find("stated mounting rotation 40.0 deg"), std::string::npos) << fit.out;
    ASSERT_EQ(json::parse(readFile(saved))["status"], "poor");

    const testing::ToolRun refused = runTool({"apply", log, "--calibration", saved}, directory);
    EXPECT_EQ(refused.status, kExitPoor);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_NE(refused.err.find("--accept-poor"), std::string::npos) << refused.err;

    // Accepted, and with --json but no --output: the calibrated readings as
    // JSON on standard output.
    const testing::ToolRun accepted =
        runTool({"apply", log, "--calibration", saved, "--accept-poor", "--json"}, directory);
    ASSERT_EQ(accepted.status, 0) << accepted.err;
    const json report = json::parse(accepted.out);
    EXPECT_EQ(report["calibrationStatus"], "poor");
    EXPECT_EQ(report["calibrated"].size(), report["samples"].get<std::size_t>());
    EXPECT_EQ(report["calibrated"][0].size(), 3U);
    EXPECT_EQ(report["lines"][0], 2);
}

}  // namespace
}  // namespace thulcara::tool
