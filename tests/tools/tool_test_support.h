// Helpers for the tool's tests: a scratch directory per test, file helpers,
// and running the built executable with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace thulcara::tool::testing {

/// A fresh, empty directory for the running test (tests may run in parallel).
inline std::filesystem::path scratchDirectory() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    const std::filesystem::path directory = std::filesystem::path(THULCARA_HSI_SCRATCH_DIR) / name;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream stream(path, std::ios::binary);
    stream << content;
}

inline std::string samplePath(const std::string& name) {
    return std::string(THULCARA_HSI_SOURCE_DIR) + "/examples/data/" + name;
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

/// Runs the executable with arguments; stdout and stderr go to files in
/// directory and are read back; standard input comes from input when given.
inline ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& directory,
                          const std::filesystem::path& input = {}) {
    std::string command = shellQuoted(program);
    for (const std::string& argument : arguments) {
        command += ' ';
        command += shellQuoted(argument);
    }
    const std::filesystem::path out = directory / "stdout.txt";
    const std::filesystem::path err = directory / "stderr.txt";
    if (!input.empty()) {
        command += " <";
        command += shellQuoted(input.string());
    }
    command += " >";
    command += shellQuoted(out.string());
    command += " 2>";
    command += shellQuoted(err.string());
    const int raw = std::system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

inline ToolRun runTool(const std::vector<std::string>& arguments,
                       const std::filesystem::path& directory,
                       const std::filesystem::path& input = {}) {
    return runProgram(THULCARA_HSI_TOOL_PATH, arguments, directory, input);
}

/// a followed by b (argument lists).
inline std::vector<std::string> concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace thulcara::tool::testing
