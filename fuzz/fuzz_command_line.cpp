// The tool end to end: an argument vector and the files it names, all from
// the fuzzer's bytes, through the same parsing and dispatch as the program.
//
// Input: parts separated by NUL bytes. Part 0 is the argument vector, one
// argument per line (the program name is added); parts 1, 2 and 3 are the
// contents of a log, a saved calibration and a start state. In arguments the
// words @log, @cal and @x0 name those files, and @out, @svg, @csv and @traj
// name output files; every other argument has '/' replaced by '_', so that
// every path it can name lies in the harness's scratch directory (the working
// directory during the run; libFuzzer's own relative paths need the original
// one between runs), and a lone "-" (standard input) is dropped.
//
// Checked besides no crash and no sanitizer report: no exception leaves the
// command line but std::bad_alloc; the exit status is one of the documented
// 0–3; a usage error (1) or an input error (2) leaves no output file; no
// temporary file is ever left behind.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "tools/command_line.h"

using namespace thulcara::fuzz;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArgumentLimit = 40;
const std::array<std::string_view, 4> kOutputs{"out.json", "plot.svg", "rows.csv", "trajectory.csv"};

/// A fresh scratch directory for this process, removed when the process
/// ends normally (a crash leaves it to look at).
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/thulcara-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        check(made != nullptr, "no scratch directory");
        path_ = made;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const fs::path& scratch() {
    static const ScratchDirectory directory;
    return directory.path();
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string argumentFor(std::string_view word) {
    static const std::array<std::pair<std::string_view, std::string_view>, 7> kPlaceholders{{
        {"@log", "log.csv"},
        {"@cal", "saved.json"},
        {"@x0", "start.txt"},
        {"@out", kOutputs[0]},
        {"@svg", kOutputs[1]},
        {"@csv", kOutputs[2]},
        {"@traj", kOutputs[3]},
    }};
    for (const auto& [placeholder, file] : kPlaceholders) {
        if (word == placeholder) return (scratch() / file).string();
    }
    std::string argument(word);
    for (char& c : argument) {
        if (c == '/') c = '_';
    }
    return argument;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& directory = scratch();
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (parts.size() < 3) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) break;
        parts.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    parts.push_back(rest);
    parts.resize(4);

    std::vector<std::string> arguments{"thulcara-hsi"};
    std::string_view words = parts[0];
    while (!words.empty() && arguments.size() <= kArgumentLimit) {
        const std::size_t end = words.find('\n');
        const std::string_view word = words.substr(0, end);
        if (word != "-") arguments.push_back(argumentFor(word));
        if (end == std::string_view::npos) break;
        words.remove_prefix(end + 1);
    }
    writeFile(directory / "log.csv", parts[1]);
    writeFile(directory / "saved.json", parts[2]);
    writeFile(directory / "start.txt", parts[3]);
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name != "log.csv" && name != "saved.json" && name != "start.txt") {
            fs::remove_all(entry.path());
        }
    }

    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    int status = 0;
    const fs::path original = fs::current_path();
    fs::current_path(directory);
    try {
        status = thulcara::tool::runCommandLine(static_cast<int>(arguments.size()), argv.data(),
                                                out, err);
    } catch (const std::bad_alloc&) {
        fs::current_path(original);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        fail("an exception left the command line");
    }
    fs::current_path(original);
    check(status >= 0 && status <= 3, "exit status outside 0-3");
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        check(name.find(".tmp-") == std::string::npos, "a temporary file was left behind");
        if (status == 1 || status == 2) {
            for (std::string_view output : kOutputs) {
                check(name != output, "an output written by a run that failed");
            }
        }
    }
    return 0;
}
