// The command line of thulcara-hsi: its subcommands and options, parsed and
// dispatched to the command implementations.
#include "tools/command_line.h"

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "thulcara/export.hpp"
#include "tools/commands.h"
#include "tools/fleet.h"

namespace {

using thulcara::tool::AttitudeSource;
using thulcara::tool::CalibrationOptions;
using thulcara::tool::FitKind;
using thulcara::tool::FleetOptions;
using thulcara::tool::InputOptions;

// Names accepted by --attitude, kept in lower case because namesOnly lowers what was typed before
// it looks here. A name added here also belongs in the option text written out by hand in
// addInputOptions.
const std::map<std::string, AttitudeSource> kAttitudeChoices{
    {"auto", AttitudeSource::Automatic},
    {"ypr", AttitudeSource::YawPitchRoll},
    {"acc", AttitudeSource::Accelerometer},
    {"none", AttitudeSource::None}};

/// Turns a choice's name (any case) into its value for the option; unlike
/// CLI::CheckedTransformer it refuses the values themselves, whose numbers
/// are an internal mapping and no part of the command line.
template <typename Choice>
CLI::Validator namesOnly(const std::map<std::string, Choice>& choices) {
    // The map is sorted by key, so a refusal lists the names alphabetically: acc, auto, none, ypr.
    std::string names;
    for (const auto& choice : choices) {
        names += (names.empty() ? "" : ", ") + choice.first;
    }
    // The lambda holds copies of choices and names because the validator is stored in the option
    // and runs during parsing, after this function has returned. An empty return string means
    // accepted; anything else is the error the parser reports.
    return CLI::Validator(
        [choices, names](std::string& value) -> std::string {
            // The lowered text is a separate string, so the refusal quotes the value as typed. A
            // number typed by hand, such as 1, is no key of the map and is refused.
            const auto found = choices.find(CLI::detail::to_lower(value));
            if (found == choices.end()) {
                return "'" + value + "' is not one of " + names;
            }
            // The accepted name is replaced by the enumerator's number as text, which the parser
            // then converts to the enum. This works only through transform(), since check()
            // discards changes to the value.
            value = std::to_string(static_cast<int>(found->second));
            return {};
        },
        "");
}

// Registers the log-reading options the subcommands share and ties each to a field of options,
// which the parser fills by reference; options must therefore outlive the parse. withAttitude is
// false for apply, which needs no orientation. singleInput is false where addCalibrationOptions
// has already registered its own input list, since one subcommand cannot hold two options of the
// same name.
void addInputOptions(CLI::App& command, InputOptions& options, bool withAttitude,
                     bool singleInput = true) {
    if (singleInput) {
        command.add_option("input", options.input,
                           "log (delimited text, header row unless --no-header); - reads standard input")
            ->required();
    }
    command
        .add_option("--columns", options.columns,
                    "choose columns by name or 1-based index: mag=COL,COL,COL acc=COL,COL,COL "
                    "gyro=COL,COL,COL ypr=COL,COL,COL time=COL")
        ->expected(1, -1)
        ->check(CLI::Validator(
            [](std::string& assignment) {
                // Parsed only to find out whether the assignment is well formed: the selection is
                // thrown away, and each assignment starts from an empty one. loadLog parses the
                // kept strings again, all into one selection.
                thulcara::ColumnSelection selection;
                std::string error;
                return thulcara::parseColumnSelection(assignment, selection, error) ? std::string()
                                                                                    : error;
            },
            "ROLE=COL,..."));
    command
        .add_option("--delimiter", options.delimiter,
                    "field separator: auto (detected from the first line), comma, semicolon, tab "
                    "or whitespace")
        ->check(CLI::Validator(
            [](std::string& name) {
                // The parsed delimiter is discarded and the option keeps the name as typed;
                // loadLog turns it into the value the reader uses.
                thulcara::Delimiter delimiter{};
                return thulcara::parseDelimiterName(name, delimiter)
                           ? std::string()
                           : "expected auto, comma, semicolon, tab or whitespace";
            },
            "auto|comma|semicolon|tab|whitespace"));
    command.add_flag("--no-header", options.noHeader,
                     "the log has no header row: give the columns by index with --columns");
    command.add_flag("--skip-bad-rows", options.skipBadRows,
                     "skip rows that cannot be read (counted in the report) instead of failing");
    if (withAttitude) {
        command.add_flag("--degrees", options.degrees, "yaw, pitch, roll columns are in degrees");
        command
            .add_option("--attitude", options.attitude,
                        "attitude source: auto (yaw/pitch/roll if present, else accelerometer), "
                        "ypr or acc")
            ->transform(namesOnly(kAttitudeChoices))
            ->option_text("auto|ypr|acc|none");
    }
    command.add_flag("--json", options.json, "print a machine-readable JSON report");
}

// Shared by the calibration subcommands and export. Only the names and the sign of the scale are
// checked here; that counts also need a scale is checked by readingUnit once the command runs,
// because it depends on two options at once.
void addUnitOptions(CLI::App& command, thulcara::tool::UnitOptions& units) {
    // Makes a check with or without counts among the accepted names. countsAllowed is copied into
    // the validator, which outlives this call.
    const auto unitCheck = [](bool countsAllowed) {
        return CLI::Validator(
            [countsAllowed](std::string& name) {
                thulcara::Unit unit{};
                return thulcara::parseUnitName(name, unit) && (countsAllowed || unit != thulcara::Unit::Counts)
                           ? std::string()
                           : std::string(countsAllowed ? "expected uT, nT, T, mG, G or counts"
                                                       : "expected uT, nT, T, mG or G");
            },
            "");
    };
    command.add_option("--unit", units.unit,
                       "unit of the magnetic readings (recorded in the saved calibration; the "
                       "px4 and ardupilot exports need it)")
        ->check(unitCheck(true))
        ->option_text("uT|nT|T|mG|G|counts");
    // Gives raw counts a scale: with 1090 counts per gauss, a reading of 545 counts stands for 0.5
    // G.
    command.add_option("--counts-per-unit", units.countsPerUnit,
                       "with --unit counts: counts per --counts-unit (e.g. 1090)")
        ->check(CLI::PositiveNumber);
    // counts is refused here, since a number of counts per count would say nothing about the
    // field.
    command.add_option("--counts-unit", units.countsUnit, "the unit of --counts-per-unit (default G)")
        ->check(unitCheck(false))
        ->option_text("uT|nT|T|mG|G");
}

// Registers what the three calibration subcommands have in common. Two structures are filled:
// fleet takes the list of logs and how to run them, options takes the settings of the calibration
// itself. options.in.input is not tied to an option here; runCommandLine fills it in when a single
// log runs.
void addCalibrationOptions(CLI::App& command, CalibrationOptions& options, FleetOptions& fleet,
                           bool needsLocation) {
    command.add_option("input", fleet.inputs, "CSV log(s) with a header row; several make a fleet")
        ->required();
    addInputOptions(command, options.in, true, false);
    command.add_option("--jobs", fleet.jobs,
                       "logs calibrated at a time (default: the number of processors)")
        ->check(CLI::PositiveNumber);
    command.add_option("--results", fleet.results,
                       "write every log's result to this file (CSV if it ends in .csv, else JSON)");
    // Neither coordinate is marked required: the filter runs without a location, and a bulk fit
    // accepts --field with an inclination instead. runCalibrationChecked refuses the combinations
    // that leave a bulk fit without a reference field.
    command.add_option("--lat", options.latitude, "observer latitude, degrees");
    command.add_option("--lon", options.longitude, "observer longitude, degrees");
    if (needsLocation) {
        command.add_option("--field", options.field,
                           "reference field in place of the dipole model: INTENSITY with its unit "
                           "and optionally ,INCLINATION in degrees (e.g. 49.6uT,66.9); without "
                           "an inclination --lat/--lon give the dipole's");
    }
    addUnitOptions(command, options.units);
    command.add_option("--export", options.exports,
                       "also write the calibration for another system: FORMAT[=FILE] with FORMAT "
                       "px4, ardupilot, c-header, matlab or json (default FILE: the log's name "
                       "with the format's extension)")
        ->expected(1, -1);
    command.add_option("--compass", options.compassIndex,
                       "compass number for px4 (0-3, default 0) and ardupilot (1-3, default 1) "
                       "exports");
    command.add_option("--output", options.in.output,
                       "save the calibration (JSON) for apply; written only when finite");
    command.add_option("--plot", options.plot, "write an SVG picture of raw and calibrated readings");
    command.add_flag("--no-rescale", options.noRescale,
                     "pass the readings to the library without the rescaling factor");
    command.add_option("--mounting-rotation", options.mountingRotation,
                       "rotation (degrees) expected between magnetometer and attitude axes; "
                       "the verdict then accepts a soft-iron rotation of about that angle");
    // Kept as text because it mixes words and numbers; runCalibrationChecked converts it and
    // refuses anything else before the log is read.
    command
        .add_option("--lag", options.lag,
                    "time alignment of the magnetic readings to the attitude: auto (default: "
                    "estimated where the log has a time column and enough motion), a lag in "
                    "milliseconds (positive: the readings lag the attitude), or 0 / off")
        ->option_text("auto|MILLISECONDS|0");
}

/// The 3D fit's model and solver options (calibrate3d).
void addModelOptions(CLI::App& command, CalibrationOptions& options) {
    // These choices stay strings, and runCalibrationChecked maps a string it does not recognise to
    // the default model or loss. The IsMember lists are thus what turns a misspelling into an
    // error, and a name added to a list also needs its branch there.
    command
        .add_option("--soft-iron", options.softIron,
                    "soft-iron model: auto (default: the symmetric factor P of S = Q P unless the "
                    "general S agrees clearly better with the attitude's yaw), general, symmetric")
        ->check(CLI::IsMember({"auto", "general", "symmetric"}))
        ->option_text("auto|general|symmetric");
    command
        .add_option("--loss", options.loss,
                    "robust loss of the damped (Levenberg-Marquardt) refinement: none (default), "
                    "huber, cauchy")
        ->check(CLI::IsMember({"none", "huber", "cauchy"}))
        ->option_text("none|huber|cauchy");
    command
        .add_option("--cross-check-limit", options.crossCheckLimit,
                    "heading disagreement (degrees) with the attitude-free ellipsoid fit above "
                    "which that fit's result is used (default 2; 0 turns the fallback off)")
        ->check(CLI::NonNegativeNumber);
}

/// Quasi-static selection of accelerometer attitude (calibrate3d, filter).
void addQuasiStaticOptions(CLI::App& command, CalibrationOptions& options) {
    command.add_option("--max-rate", options.maximumRate,
                       "accelerometer attitude: largest angular rate (rad/s) of a quasi-static "
                       "sample (default 0.35; needs gyro columns, skipped without them)")
        ->check(CLI::NonNegativeNumber);
    // The band is relative to g, so it has no unit: with g = 9.80665 and a band of 0.05,
    // magnitudes from about 9.316 to 10.297 lie within it.
    command.add_option("--gravity-band", options.gravityBand,
                       "accelerometer attitude: largest | |a| - g | / g of a quasi-static sample "
                       "(default 0.05)")
        ->check(CLI::NonNegativeNumber);
    command.add_option("--gravity", options.gravity,
                       "g in the accelerometer's unit (default 9.80665, m/s^2)")
        ->check(CLI::PositiveNumber);
    command.add_option("--min-quasi-static", options.minimumQuasiStatic,
                       "fewest quasi-static samples for the attitude-aided fit; fewer: the "
                       "attitude-free ellipsoid fit (default 100)");
}

}  // namespace

namespace thulcara::tool {

// Builds the whole option tree, parses argv into local structures, then hands those of the chosen
// subcommand to its implementation. The parser holds references to these locals, so they are
// declared in this function before app.parse and stay alive through the dispatch at the end.
int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"thulcara-hsi: hard- and soft-iron calibration of three-axis magnetometer logs.\n"
                 "Exit status: 0 good, 1 usage or output error, 2 input that cannot be read or "
                 "parsed, 3 poor, NaN or unsupported result, 4 out of memory or internal error."};
    // Exactly one subcommand must be given. The dispatch at the end depends on it: once the other
    // subcommands are ruled out, it runs gravity without a test.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("thulcara-hsi ") + THULCARA_HSI_VERSION,
                         "print the version and exit");

    CalibrationOptions bulk3d;
    // No option sets kind. runCalibration branches on it, so it has to match the subcommand.
    bulk3d.kind = FitKind::Bulk3d;
    auto* calibrate3d = app.add_subcommand("calibrate3d", "bulk 3D calibration (Gauss-Newton)");
    FleetOptions fleet3d;
    addCalibrationOptions(*calibrate3d, bulk3d, fleet3d, true);
    addModelOptions(*calibrate3d, bulk3d);
    addQuasiStaticOptions(*calibrate3d, bulk3d);
    auto* method = calibrate3d
                       ->add_option("--method", bulk3d.method,
                                    "initial state: 1 scaled identity from the reference field "
                                    "(readings rescaled to magnitude 2.06), 2 identity with "
                                    "mid-range hard iron (default)")
                       ->check(CLI::IsMember({1, 2}));
    auto* initialState = calibrate3d->add_option(
        "--x0", bulk3d.initialStateFile,
        "file with a 13-element initial state (input units): S00 S11 S22 S01 S02 S10 S12 S20 S21 "
        "hx hy hz d");
    // Giving both is an error. The exclusion looks at what was typed, so the default method does
    // not clash with --x0.
    method->excludes(initialState);

    CalibrationOptions bulk2d;
    bulk2d.kind = FitKind::Bulk2d;
    auto* calibrate2d = app.add_subcommand(
        "calibrate2d", "bulk 2D calibration of turns about the vertical at nearly constant tilt");
    FleetOptions fleet2d;
    addCalibrationOptions(*calibrate2d, bulk2d, fleet2d, true);

    CalibrationOptions sequential;
    sequential.kind = FitKind::Filter;
    auto* filter = app.add_subcommand("filter", "sequential 3D filter over the log");
    FleetOptions fleetFilter;
    addCalibrationOptions(*filter, sequential, fleetFilter, false);
    addQuasiStaticOptions(*filter, sequential);
    // Only the filter has this option. A non-empty name is also what asks the fit to keep its
    // states.
    filter->add_option("--trajectory", sequential.trajectory,
                       "write the state after every sample as CSV (input units)");

    InputOptions selectOptions;
    // Text instead of a number so that it can also hold auto; runSelect converts it.
    std::string sampleRate = "50";
    auto* select = app.add_subcommand(
        "select", "2D measurement selection over a log; writes the kept rows as CSV");
    addInputOptions(*select, selectOptions, true);
    select->add_option("--output", selectOptions.output, "CSV file for the kept rows")->required();
    select
        ->add_option("--rate", sampleRate,
                     "samples per second of the log, fractional allowed (rounded for the "
                     "selection), or auto: from the time column (default 50)")
        ->check(CLI::Validator(
            [](std::string& text) {
                if (text == "auto") {
                    return std::string();
                }
                // The whole text has to be a number: 50Hz stops at H and is refused. NaN fails the
                // comparisons and is refused too. The lower limit 0.5 is the smallest rate that
                // std::round still takes to 1 sample per second.
                char* end = nullptr;
                const double rate = std::strtod(text.c_str(), &end);
                return end != text.c_str() && *end == '\0' && rate >= 0.5 && rate <= 100000.0
                           ? std::string()
                           : std::string("expected auto or a rate from 0.5 to 100000 samples/s");
            },
            ""))
        ->option_text("RATE|auto");

    InputOptions applyOptions;
    std::string calibrationFile;
    auto* apply = app.add_subcommand(
        "apply", "apply a saved calibration; adds cal_x, cal_y, cal_z to every row");
    addInputOptions(*apply, applyOptions, false);
    apply->add_option("--calibration", calibrationFile, "calibration JSON saved with --output")
        ->required();
    apply->add_option("--output", applyOptions.output, "CSV file to write (default: standard output)");
    bool acceptPoor = false;
    apply->add_flag("--accept-poor", acceptPoor, "apply a calibration saved with status poor");

    thulcara::tool::ExportCommandOptions exportOptions;
    auto* exportCommand = app.add_subcommand(
        "export", "write a saved calibration for another system (autopilot, firmware, MATLAB)");
    exportCommand->add_option("calibration", exportOptions.calibrationFile,
                              "calibration JSON saved with --output")
        ->required();
    exportCommand->add_option("--format", exportOptions.format,
                              "px4 (.params), ardupilot (.param), c-header (.h), matlab (.m) or json")
        ->required()
        ->check(CLI::Validator(
            [](std::string& name) {
                // Only tests the name; runExport parses it again to get the format.
                thulcara::ExportFormat format{};
                return thulcara::parseExportFormat(name, format)
                           ? std::string()
                           : std::string("expected px4, ardupilot, c-header, matlab or json");
            },
            ""))
        ->option_text("px4|ardupilot|c-header|matlab|json");
    exportCommand->add_option("--output", exportOptions.output,
                              "file to write (default: standard output)");
    addUnitOptions(*exportCommand, exportOptions.units);
    exportCommand->add_option("--compass", exportOptions.compassIndex,
                              "compass number: px4 0-3 (default 0), ardupilot 1-3 (default 1)");
    exportCommand->add_option("--name", exportOptions.identifier,
                              "c-header: prefix of the constants' names (default thulcara_hsi)");
    exportCommand->add_flag("--accept-poor", exportOptions.acceptPoor,
                            "export a calibration saved with status poor");

    double yaw = 0.0;
    double pitch = 0.0;
    double roll = 0.0;
    bool gravityDegrees = false;
    bool gravityJson = false;
    auto* gravity = app.add_subcommand("gravity", "gravity direction (unit, up, sensor axes) of an attitude");
    gravity->add_option("yaw", yaw, "yaw")->required();
    gravity->add_option("pitch", pitch, "pitch")->required();
    gravity->add_option("roll", roll, "roll")->required();
    gravity->add_flag("--degrees", gravityDegrees, "angles in degrees (default radians)");
    gravity->add_flag("--json", gravityJson, "print JSON");

    // Help and version requests arrive as exceptions derived from ParseError, so they have to be
    // caught before it. For them app.exit prints to out and returns 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        // exit is called for the message it prints; its own code is dropped so that a usage error
        // has the status 1 promised in the help text.
        app.exit(e, out, err);
        return kExitFailure;
    }

    // One log runs as before; several (or --jobs, --results) run as a fleet.
    const auto calibrate = [&](CalibrationOptions& options, const FleetOptions& fleet) {
        if (!thulcara::tool::isFleet(fleet)) {
            // The input option is required, so inputs has at least one entry and front() is valid.
            options.in.input = fleet.inputs.front();
            return runCalibration(options, out, err);
        }
        // Each of these options names a single file, which the logs of a fleet would have to
        // share. The test comes before runFleet, so no log has been read when it fails.
        if (!options.in.output.empty() || !options.plot.empty() || !options.trajectory.empty()) {
            err << "thulcara-hsi: --output, --plot and --trajectory name one log's files; with "
                   "several logs use --results\n";
            return kExitFailure;
        }
        // For a fleet px4 alone is accepted, px4=a.params is not.
        for (const std::string& request : options.exports) {
            if (request.find('=') != std::string::npos) {
                err << "thulcara-hsi: --export " << request
                    << " names one log's file; with several logs give the format alone (each "
                       "log's export is written beside it)\n";
                return kExitFailure;
            }
        }
        return runFleet(options, fleet, out, err);
    };
    if (calibrate3d->parsed()) {
        return calibrate(bulk3d, fleet3d);
    }
    if (calibrate2d->parsed()) {
        return calibrate(bulk2d, fleet2d);
    }
    if (filter->parsed()) {
        return calibrate(sequential, fleetFilter);
    }
    if (select->parsed()) {
        return runSelect(selectOptions, sampleRate, out, err);
    }
    if (exportCommand->parsed()) {
        return thulcara::tool::runExport(exportOptions, out, err);
    }
    if (apply->parsed()) {
        return runApply(applyOptions, calibrationFile, acceptPoor, out, err);
    }
    // Reached only for gravity, because one subcommand is required and the others have returned
    // above.
    return runGravity(yaw, pitch, roll, gravityDegrees, gravityJson, out, err);
}

}  // namespace thulcara::tool
