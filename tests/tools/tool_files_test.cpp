// The tool's file handling against a hostile or failing environment: planted
// symbolic links, targets that are not regular files, a failure among several
// outputs, interrupts, read errors in the middle of a file, a standard output
// that cannot be written, and file names that are not UTF-8. Each test names
// the fault it pins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_test_support.h"
#include "tools/file_io.h"
#include "tools/report_json.h"

extern char** environ;

namespace thulcara::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::concat;
using testing::readFile;
using testing::runProgram;
using testing::runTool;
using testing::samplePath;
using testing::scratchDirectory;
using testing::ToolRun;
using testing::writeFile;

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitPoor = 3;
const std::vector<std::string> kLocation{"--lat", "52.51", "--lon", "13.33"};

/// Runs script with /bin/sh; inside it "$T" is the tool and "$D" the scratch
/// directory (both passed through the environment, so no quoting is needed).
ToolRun runShell(const std::string& script, const fs::path& directory,
                 const std::string& environment = "") {
    const std::string command = environment + " T=" + testing::shellQuoted(THULCARA_HSI_TOOL_PATH) +
                                " D=" + testing::shellQuoted(directory.string()) + " " +
                                testing::shellQuoted("/bin/sh") + " -c " +
                                testing::shellQuoted(script);
    const fs::path out = directory / "stdout.txt";
    const fs::path err = directory / "stderr.txt";
    const int raw = std::system((command + " >" + testing::shellQuoted(out.string()) + " 2>" +
                                 testing::shellQuoted(err.string()))
                                    .c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

/// Names in directory other than the captured stdout.txt and stderr.txt.
std::vector<std::string> entriesOf(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name != "stdout.txt" && name != "stderr.txt") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool anyTemporary(const fs::path& directory) {
    for (const std::string& name : entriesOf(directory)) {
        if (name.find(".tmp-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

/// The CSV that apply writes for the 3D sample with the identity calibration.
struct ApplyFixture {
    fs::path calibration;
    std::string expected;
};
ApplyFixture applyFixture(const fs::path& directory) {
    ApplyFixture fixture;
    fixture.calibration = directory / "identity.json";
    writeFile(fixture.calibration,
              calibrationToJson(Calibration{{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {}}).dump());
    const ToolRun run = runTool({"apply", samplePath("synthetic-3d.csv"), "--calibration",
                                 fixture.calibration.string()},
                                directory);
    EXPECT_EQ(run.status, 0) << run.err;
    fixture.expected = run.out;
    return fixture;
}

TEST(ToolOutputs, APlantedLinkAtThePidNamedTemporaryIsNotFollowed) {
    // The old scheme wrote <out>.tmp-<pid> with truncation; a link planted
    // there before exec redirected the write into the link's target.
    const fs::path directory = scratchDirectory();
    writeFile(directory / "victim", "precious\n");
    const ToolRun planted = runShell(
        "ln -s \"$D/victim\" \"$D/out.json.tmp-$$\" && exec \"$T\" calibrate3d " +
            testing::shellQuoted(samplePath("synthetic-3d.csv")) +
            " --lat 52.51 --lon 13.33 --output \"$D/out.json\"",
        directory);
    EXPECT_EQ(planted.status, 0) << planted.err;
    EXPECT_EQ(readFile(directory / "victim"), "precious\n");
    EXPECT_TRUE(json::parse(readFile(directory / "out.json"), nullptr, false).contains("hsiMatrix"));
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().string().rfind("out.json.tmp-", 0) == 0) {
            EXPECT_TRUE(fs::is_symlink(entry.symlink_status())) << "the planted link was replaced";
        } else {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << entry.path() << " left behind";
        }
    }
}

struct TargetCase {
    const char* name;
    // Prepares the target in directory and returns its path.
    fs::path (*prepare)(const fs::path& directory);
    int status;
    const char* errorPart;   // "" when the run succeeds
    bool contentThroughIt;   // the output arrives at contentPath
    fs::path (*contentPath)(const fs::path& directory);
    fs::file_type typeAfter; // the target's own type (not followed) afterwards
};

fs::path regularFile(const fs::path& d) {
    writeFile(d / "out.csv", "old\n");
    return d / "out.csv";
}
fs::path fifo(const fs::path& d) {
    EXPECT_EQ(::mkfifo((d / "out.fifo").c_str(), 0600), 0);
    return d / "out.fifo";
}
fs::path linkToFile(const fs::path& d) {
    writeFile(d / "real.csv", "old\n");
    fs::create_symlink(d / "real.csv", d / "out.csv");
    return d / "out.csv";
}
fs::path realFile(const fs::path& d) { return d / "real.csv"; }
fs::path sameFile(const fs::path& d) { return d / "out.csv"; }
fs::path linkToNothing(const fs::path& d) {
    fs::create_symlink(d / "missing.csv", d / "out.csv");
    return d / "out.csv";
}
fs::path directoryTarget(const fs::path& d) {
    fs::create_directory(d / "out.csv");
    return d / "out.csv";
}
// A link to the tool's own standard output, the route --output /dev/stdout
// takes (a link in the scratch directory, so that a regression replaces
// nothing outside it).
fs::path linkToStandardOutput(const fs::path& d) {
    fs::create_symlink("/dev/stdout", d / "out.csv");
    return d / "out.csv";
}
fs::path capturedStandardOutput(const fs::path& d) { return d / "stdout.txt"; }
fs::path fifoCopy(const fs::path& d) { return d / "fifo-copy.csv"; }
// A full device: as root a private copy made with mknod (the reproduction
// of the fault), else the system's /dev/full, which only root could replace.
fs::path fullDevice(const fs::path& d) {
    if (::geteuid() == 0) {
        struct stat full {};
        EXPECT_EQ(::stat("/dev/full", &full), 0);
        EXPECT_EQ(::mknod((d / "full").c_str(), S_IFCHR | 0666, full.st_rdev), 0);
        return d / "full";
    }
    return "/dev/full";
}

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, NonRegularTargetsAreWrittenInPlaceOrRefusedNeverReplaced) {
    const TargetCase& c = GetParam();
    const fs::path directory = scratchDirectory();
    const ApplyFixture fixture = applyFixture(directory);
    const fs::path target = c.prepare(directory);
    // A reader drains the FIFO into a file while the tool writes into it.
    // (bounded, so that a FIFO replaced by a file cannot hang the test).
    const std::string reader =
        c.prepare == fifo ? "timeout 10 cat \"$D/out.fifo\" >\"$D/fifo-copy.csv\" & " : "";
    const ToolRun run = runShell(
        reader + "\"$T\" apply " + testing::shellQuoted(samplePath("synthetic-3d.csv")) +
            " --calibration " + testing::shellQuoted(fixture.calibration.string()) + " --output " +
            testing::shellQuoted(target.string()) + "; status=$?; wait; exit $status",
        directory);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.errorPart != '\0') {
        EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
    }
    if (c.contentThroughIt) {
        // Through standard output the content comes first, then the report.
        EXPECT_EQ(readFile(c.contentPath(directory)).substr(0, fixture.expected.size()),
                  fixture.expected);
    }
    EXPECT_EQ(fs::symlink_status(target).type(), c.typeAfter);
    EXPECT_FALSE(anyTemporary(directory));
}

const TargetCase kTargets[] = {
    {"RegularFileIsReplaced", regularFile, 0, "", true, sameFile, fs::file_type::regular},
    {"FifoIsWrittenInPlace", fifo, 0, "", true, fifoCopy, fs::file_type::fifo},
    {"LinkToAFileIsKeptAndItsFileWritten", linkToFile, 0, "", true, realFile,
     fs::file_type::symlink},
    {"LinkToStandardOutputWritesToIt", linkToStandardOutput, 0, "", true, capturedStandardOutput,
     fs::file_type::symlink},
    {"FullDeviceFailsWithoutBeingReplaced", fullDevice, kExitFailure, "No space left on device",
     false, nullptr, fs::file_type::character},
    {"DirectoryIsRefused", directoryTarget, kExitFailure, "is a directory", false, nullptr,
     fs::file_type::directory},
    {"LinkToNothingIsRefused", linkToNothing, kExitFailure, "symbolic link to nothing", false,
     nullptr, fs::file_type::symlink},
};

INSTANTIATE_TEST_SUITE_P(Targets, TargetTest, ::testing::ValuesIn(kTargets),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ToolOutputs, AFailingOutputLeavesEveryOtherTargetAsItWas) {
    // filter writes three files; whichever of them fails, the other two keep
    // their old content (or stay absent) and no temporary is left.
    for (const char* failing : {"--output", "--trajectory", "--plot"}) {
        SCOPED_TRACE(failing);
        const fs::path directory = scratchDirectory();
        std::vector<std::string> arguments{"filter", samplePath("synthetic-3d.csv")};
        for (const char* option : {"--output", "--trajectory", "--plot"}) {
            const fs::path target = directory / (std::string(option + 2) + ".out");
            if (std::string(option) == failing) {
                fs::create_directory(target);
            } else {
                writeFile(target, "old\n");
            }
            arguments.push_back(option);
            arguments.push_back(target.string());
        }
        const ToolRun run = runTool(arguments, directory);
        EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
        EXPECT_NE(run.err.find("is a directory"), std::string::npos) << run.err;
        for (const char* option : {"--output", "--trajectory", "--plot"}) {
            const fs::path target = directory / (std::string(option + 2) + ".out");
            if (std::string(option) != failing) {
                EXPECT_EQ(readFile(target), "old\n") << option;
            }
        }
        EXPECT_FALSE(anyTemporary(directory));
    }
}

class InterruptTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptTest, LeavesNoTemporaryFile) {
    // --output's temporary is complete before --trajectory, a FIFO without a
    // reader, is opened; that open blocks, so the signal arrives while the
    // temporary exists.
    const fs::path directory = scratchDirectory();
    ASSERT_EQ(::mkfifo((directory / "trajectory.fifo").c_str(), 0600), 0);
    const std::string tool = THULCARA_HSI_TOOL_PATH;
    const std::string log = samplePath("synthetic-3d.csv");
    const std::string output = (directory / "out.json").string();
    const std::string trajectory = (directory / "trajectory.fifo").string();
    std::vector<const char*> argv{tool.c_str(), "filter",      log.c_str(),        "--output",
                                  output.c_str(), "--trajectory", trajectory.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The signal's default disposition and no blocked signals in the tool,
    // whatever this test inherited: a suite started in the background of a
    // shell without job control ignores SIGINT, and the tool rightly keeps a
    // signal ignored that it was started with ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, GetParam());
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), &actions, &attributes,
                            const_cast<char* const*>(argv.data()), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Wait (bounded) for the temporary to appear: the tool is then blocked.
    bool seen = false;
    for (int attempt = 0; attempt < 3000 && !seen; ++attempt) {
        seen = anyTemporary(directory);
        if (!seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(seen) << "no temporary file appeared";
    ::kill(pid, seen ? GetParam() : SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    EXPECT_FALSE(anyTemporary(directory));
    EXPECT_FALSE(fs::exists(directory / "out.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& testInfo) {
                             return std::string(testInfo.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST(ToolInputs, AReadErrorInTheMiddleOfALogIsAnInputError) {
    // EIO after 40 069 bytes, in the middle of the 3D sample's rows: the old
    // reader took it for the end of the file (290 of 600 readings, exit 0).
    const fs::path directory = scratchDirectory();
    const fs::path log = directory / "log.csv";
    fs::copy_file(samplePath("synthetic-3d.csv"), log);
    const ApplyFixture fixture = applyFixture(directory);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string environment =
        "LD_PRELOAD=" + testing::shellQuoted(THULCARA_HSI_READ_FAULT_PATH) +
        " THULCARA_HSI_FAULT_FILE=" + testing::shellQuoted(log.string()) +
        " THULCARA_HSI_FAULT_AFTER=40069 ASAN_OPTIONS=" +
        testing::shellQuoted(std::string(asan != nullptr ? asan : "") +
                             ":verify_asan_link_order=0");
    const std::vector<std::vector<std::string>> commands{
        concat({"calibrate3d", log.string(), "--output", (directory / "out.json").string()},
               kLocation),
        {"apply", log.string(), "--calibration", fixture.calibration.string(), "--output",
         (directory / "out.csv").string()},
        {"select", log.string(), "--output", (directory / "out.csv").string()},
    };
    for (const auto& arguments : commands) {
        std::string script = "exec \"$T\"";
        for (const std::string& argument : arguments) {
            script += " " + testing::shellQuoted(argument);
        }
        const ToolRun run = runShell(script, directory, environment);
        EXPECT_EQ(run.status, kExitBadInput) << arguments[0] << ": " << run.out << run.err;
        EXPECT_NE(run.err.find("Input/output error"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(directory / "out.json"));
        EXPECT_FALSE(fs::exists(directory / "out.csv"));
    }
}

TEST(ToolInputs, ADirectoryIsNamedAsOne) {
    const fs::path directory = scratchDirectory();
    fs::create_directory(directory / "logs");
    const ToolRun run = runTool(concat({"calibrate3d", (directory / "logs").string()}, kLocation),
                                directory);
    EXPECT_EQ(run.status, kExitBadInput);
    EXPECT_NE(run.err.find("is a directory"), std::string::npos) << run.err;
}

struct StandardOutputCase {
    const char* name;
    const char* redirection;  // applied to the tool's standard output
};

void PrintTo(const StandardOutputCase& c, std::ostream* os) { *os << c.name; }

class StandardOutputTest : public ::testing::TestWithParam<StandardOutputCase> {};

TEST_P(StandardOutputTest, AFailedWriteIsAnOutputError) {
    const fs::path directory = scratchDirectory();
    const ApplyFixture fixture = applyFixture(directory);
    const std::string log = testing::shellQuoted(samplePath("synthetic-3d.csv"));
    const std::vector<std::string> commands{
        "apply " + log + " --calibration " + testing::shellQuoted(fixture.calibration.string()),
        "calibrate3d " + log + " --lat 52.51 --lon 13.33 --json",
        "select " + log + " --json --output \"$D/kept.csv\"",
        "gravity 0.1 0.2 0.3",
        "gravity 0.1 0.2 0.3 --json",
    };
    for (const std::string& command : commands) {
        const ToolRun run =
            runShell("exec \"$T\" " + command + " " + GetParam().redirection, directory);
        EXPECT_EQ(run.status, kExitFailure) << command << ": " << run.err;
        EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos)
            << command << ": " << run.err;
    }
}

const StandardOutputCase kStandardOutputs[] = {
    {"FullDevice", ">/dev/full"},
    {"Closed", ">&-"},
};

INSTANTIATE_TEST_SUITE_P(Failures, StandardOutputTest, ::testing::ValuesIn(kStandardOutputs),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ToolOutputs, FileNamesThatAreNotUtf8AreStoredSafely) {
    // A file name is any bytes but '/' and NUL. The JSON writer threw on one
    // that is not UTF-8 (exit 134 after select and apply had written), and
    // the SVG carried the raw bytes.
    const fs::path directory = scratchDirectory();
    const fs::path log = directory / "log-\xff\xfe-\x01.csv";
    fs::copy_file(samplePath("synthetic-3d.csv"), log);
    const ApplyFixture fixture = applyFixture(directory);
    const ToolRun calibrate = runTool(
        concat({"calibrate3d", log.string(), "--json", "--output", (directory / "out.json").string(),
                "--plot", (directory / "out.svg").string()},
               kLocation),
        directory);
    EXPECT_EQ(calibrate.status, 0) << calibrate.err;
    const ToolRun select = runTool(
        {"select", log.string(), "--json", "--output", (directory / "kept.csv").string()}, directory);
    EXPECT_EQ(select.status == 0 || select.status == kExitPoor, true) << select.err;
    const ToolRun apply = runTool({"apply", log.string(), "--json", "--calibration",
                                   fixture.calibration.string(), "--output",
                                   (directory / "out.csv").string()},
                                  directory);
    EXPECT_EQ(apply.status, 0) << apply.err;
    // The strict parser refuses invalid UTF-8.
    for (const std::string& text :
         {calibrate.out, readFile(directory / "out.json"), select.out, apply.out}) {
        const json document = json::parse(text, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << text.substr(0, 200);
        EXPECT_NE(document["input"].get<std::string>().find("log-\xEF\xBF\xBD\xEF\xBF\xBD-"),
                  std::string::npos);
    }
    const std::string svg = readFile(directory / "out.svg");
    EXPECT_FALSE(svg.empty());
    EXPECT_EQ(displayText(svg), svg) << "the SVG holds bytes XML does not allow";
}

struct DisplayCase {
    const char* name;
    std::string text;
    std::string expected;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayTextTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTextTest, ReplacesWhatJsonAndXmlCannotCarry) {
    EXPECT_EQ(displayText(GetParam().text), GetParam().expected);
}

const std::string kReplacement = "\xEF\xBF\xBD";
const DisplayCase kDisplayCases[] = {
    {"Ascii", "logs/run 1.csv", "logs/run 1.csv"},
    {"ValidMultibyte", "m\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "m\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"LoneContinuationByte", "a\x80z", "a" + kReplacement + "z"},
    {"TruncatedSequenceAtTheEnd", "a\xE2\x82", "a" + kReplacement + kReplacement},
    {"OverlongSlash", "\xC0\xAF", kReplacement + kReplacement},
    {"Surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
    {"AboveTheLastCodePoint", "\xF4\x90\x80\x80",
     kReplacement + kReplacement + kReplacement + kReplacement},
    {"ControlCharacters", std::string("a\x01\tb\x7f", 5), "a" + kReplacement + "\tb" + kReplacement},
    {"NonCharacter", "\xEF\xBF\xBE", kReplacement},
};

INSTANTIATE_TEST_SUITE_P(Texts, DisplayTextTest, ::testing::ValuesIn(kDisplayCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(OutputFiles, AReplacedFileKeepsItsPermissionBitsAndANewOneFollowsTheUmask) {
    const fs::path directory = scratchDirectory();
    const fs::path existing = directory / "existing.txt";
    writeFile(existing, "old");
    fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const mode_t umask = ::umask(022);
    OutputFiles files;
    files.add(existing.string(), "new");
    files.add((directory / "new.txt").string(), "fresh");
    std::string error;
    ASSERT_TRUE(files.commit(error)) << error;
    ::umask(umask);
    EXPECT_EQ(readFile(existing), "new");
    EXPECT_EQ(fs::status(existing).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::status(directory / "new.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST(ToolArguments, NonFiniteAnglesAndNumberedChoicesAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const std::string log = samplePath("synthetic-3d.csv");
    const Case cases[] = {
        {{"gravity", "1e999", "0", "0"}, kExitBadInput},
        {{"gravity", "0", "nan", "0"}, kExitBadInput},
        {{"gravity", "--degrees", "--", "0", "0", "-inf"}, kExitBadInput},
        // The attitude source is named; "2" was accepted because the error
        // text showed the names' internal numbers.
        {concat({"calibrate3d", log, "--attitude", "2"}, kLocation), kExitFailure},
        {concat({"calibrate3d", log, "--attitude", "ACC"}, kLocation), 0},
    };
    const fs::path directory = scratchDirectory();
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.arguments, directory);
        EXPECT_EQ(run.status, c.status) << c.arguments[0] << " " << c.arguments[2] << ": " << run.err;
    }
}

TEST(ToolOutputs, ApplyReportsAnOverflowAndWritesNothing) {
    // A finite calibration of 1e308 turns finite readings into ±inf.
    const fs::path directory = scratchDirectory();
    const Calibration huge{{1e308, 0.0, 0.0, 0.0, 1e308, 0.0, 0.0, 0.0, 1e308}, {-1e308, 0.0, 0.0}};
    writeFile(directory / "huge.json", calibrationToJson(huge).dump());
    const ToolRun run = runTool({"apply", samplePath("synthetic-3d.csv"), "--calibration",
                                 (directory / "huge.json").string(), "--output",
                                 (directory / "out.csv").string()},
                                directory);
    EXPECT_EQ(run.status, kExitPoor) << run.err;
    EXPECT_NE(run.err.find("synthetic-3d.csv:2: the calibrated reading overflows"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(directory / "out.csv"));
}

}  // namespace
}  // namespace thulcara::tool
