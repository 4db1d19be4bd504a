// The fused multiply-add opt-in of calibrate(): the attitude-aided 3D fit
// with fusedMultiplyAdd set agrees with the exact fit within 1e-12 relative
// (S to its largest element, h to its largest element), on the two recorded
// logs and on a generated log, in the same number of iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "api/generated_log.h"
#include "thulcara/calibration.hpp"

namespace thulcara {
namespace {

using testing::relativeDifference;

struct Readings {
    std::vector<Vec3> magnetic;
    std::vector<Vec3> attitude;
};

// mag_x … mag_z (µT) and yaw, pitch, roll (radians) of a recorded log.
Readings recordedLog(const std::string& name) {
    std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/" + name);
    Readings log;
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::stringstream fields(line);
        std::string field;
        std::vector<double> values;
        while (std::getline(fields, field, ',')) values.push_back(std::stod(field));
        if (values.size() < 13) continue;
        log.magnetic.push_back({values[1], values[2], values[3]});
        log.attitude.push_back({values[10], values[11], values[12]});
    }
    return log;
}

TEST(FusedMultiplyAdd, AgreesWithTheExactFitWithin1e12) {
    std::vector<std::pair<std::string, Readings>> logs;
    for (const char* name : {"broad-02-slow-rotation.csv", "broad-05-slow-rotation-breaks.csv"}) {
        logs.emplace_back(name, recordedLog(name));
        ASSERT_GT(logs.back().second.magnetic.size(), 1000u) << name;
    }
    testing::LogRecipe recipe;
    recipe.magneticNoise = 0.005;
    const testing::GeneratedLog generated = testing::generateLog(recipe);
    logs.emplace_back("generated", Readings{generated.magnetic, generated.attitude});
    for (const auto& [name, log] : logs) {
        CalibrationInput input;
        input.magnetic = log.magnetic;
        input.attitude = log.attitude;
        CalibrationOptions options;
        options.latitude = 52.51;
        options.longitude = 13.33;
        const CalibrationSummary exact = calibrate(input, options);
        options.fusedMultiplyAdd = true;
        const CalibrationSummary fused = calibrate(input, options);
        ASSERT_TRUE(exact.failure.empty() && fused.failure.empty()) << name;
        EXPECT_EQ(fused.iterations, exact.iterations) << name;
        EXPECT_LE(relativeDifference(fused.calibration, exact.calibration), 1e-12) << name;
    }
}

}  // namespace
}  // namespace thulcara
