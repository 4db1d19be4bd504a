// Fleets: one command over several logs gives each log the report a run on
// that log alone gives, in the order the logs were given, for any number of
// workers.
#include "tools/fleet.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_test_support.h"
#include "tools/command_line.h"

namespace thulcara::tool {
namespace {

using nlohmann::json;
using testing::samplePath;
using testing::scratchDirectory;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "thulcara-hsi");
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    const int status = runCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

std::vector<std::string> withLocation(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--lat", "52.51", "--lon", "13.33"});
    return arguments;
}

// Every command over a good, a poor (a 3D fit of a level turn, say) and an
// unreadable log: the fleet's report of each log is that log's own --json
// report, the order is the given one, one and three workers agree to the
// byte, and the exit status is the worst of the logs' (the unreadable one).
TEST(Fleet, ReportsEachLogAsItsOwnRunInTheGivenOrder) {
    const auto directory = scratchDirectory();
    const std::string bad = (directory / "bad.csv").string();
    testing::writeFile(bad, "mag_x,mag_y\n1,2\n");
    const std::vector<std::string> logs = {samplePath("synthetic-3d.csv"), bad,
                                           samplePath("synthetic-2d.csv")};
    for (const char* command : {"calibrate3d", "calibrate2d", "filter"}) {
        std::vector<std::string> fleet = {command};
        fleet.insert(fleet.end(), logs.begin(), logs.end());
        fleet = withLocation(fleet);
        fleet.push_back("--json");
        std::vector<std::string> serial = fleet;
        serial.insert(serial.end(), {"--jobs", "1"});
        std::vector<std::string> parallel = fleet;
        parallel.insert(parallel.end(), {"--jobs", "3"});
        const Outcome one = run(serial);
        const Outcome three = run(parallel);
        EXPECT_EQ(one.out, three.out) << command;
        EXPECT_EQ(one.status, kExitBadInput) << command;
        EXPECT_EQ(three.status, kExitBadInput) << command;
        const json results = json::parse(one.out);
        ASSERT_EQ(results["logs"].size(), logs.size()) << command;
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const json& entry = results["logs"][i];
            EXPECT_EQ(entry["input"], logs[i]) << command;
            const Outcome alone = run(withLocation({command, logs[i], "--json"}));
            EXPECT_EQ(entry["exitStatus"], alone.status) << command << " " << logs[i];
            EXPECT_EQ(entry["messages"], alone.err) << command << " " << logs[i];
            if (alone.out.empty()) {
                EXPECT_TRUE(entry["report"].is_null()) << command << " " << logs[i];
            } else {
                EXPECT_EQ(entry["report"], json::parse(alone.out)) << command << " " << logs[i];
            }
        }
    }
}

// --results writes the table's logs as CSV (17 significant digits, so the
// numbers read back to the report's doubles) or as the JSON document; the
// summary table names every log in order.
TEST(Fleet, WritesResultsAsCsvOrJson) {
    const auto directory = scratchDirectory();
    const std::string csvPath = (directory / "results.csv").string();
    const std::string jsonPath = (directory / "results.json").string();
    const std::vector<std::string> logs = {samplePath("synthetic-3d.csv"),
                                           std::string(THULCARA_HSI_RECORDED_DATA_DIR) +
                                               "/broad-02-slow-rotation.csv"};
    const Outcome table =
        run(withLocation({"calibrate3d", logs[0], logs[1], "--results", csvPath}));
    EXPECT_EQ(table.status, kExitOk) << table.err;
    EXPECT_LT(table.out.find(logs[0]), table.out.find(logs[1]));
    ASSERT_EQ(run(withLocation({"calibrate3d", logs[0], logs[1], "--results", jsonPath})).status,
              kExitOk);
    const json document = json::parse(testing::readFile(jsonPath));
    std::istringstream csv(testing::readFile(csvPath));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line.substr(0, 42), "input,exit_status,status,samples,s00,s01,s");
    for (std::size_t i = 0; i < logs.size(); ++i) {
        ASSERT_TRUE(std::getline(csv, line));
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        ASSERT_EQ(fields.size(), 17u) << line;
        const json& report = document["logs"][i]["report"];
        EXPECT_EQ(fields[0], logs[i]);
        EXPECT_EQ(fields[2], report["status"]);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(std::stod(fields[4 + k]), report["hsiMatrix"][k / 3][k % 3].get<double>()) << k;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(std::stod(fields[13 + k]), report["hsiVector"][k].get<double>()) << k;
        }
    }
}

TEST(Fleet, RefusesOneLogsOutputsForSeveralLogs) {
    const auto directory = scratchDirectory();
    for (const char* option : {"--output", "--plot"}) {
        const Outcome refused = run(withLocation({"calibrate3d", samplePath("synthetic-3d.csv"),
                                              samplePath("synthetic-3d.csv"), option,
                                              (directory / "x").string()}));
        EXPECT_EQ(refused.status, kExitFailure) << option;
        EXPECT_NE(refused.err.find("--results"), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace thulcara::tool
