// The tool's subcommands, each taking its parsed options and the streams to
// report on, and returning the process exit status.
#pragma once

#include <iosfwd>
#include <limits>
#include <string>
#include <vector>

#include "thulcara/log_reader.hpp"
#include "thulcara/quality.hpp"

namespace thulcara::tool {

/// The commands' fits are the quality report's fit kinds.
using thulcara::FitKind;

/// The commands read their logs with the library's log reader.
using AttitudeSource = thulcara::AttitudeColumns;
using thulcara::MeasurementLog;

/// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  ///< usage error or an output that cannot be written
inline constexpr int kExitBadInput = 2; ///< an input file missing or not parseable
inline constexpr int kExitPoor = 3;     ///< the result is poor, NaN or unsupported
inline constexpr int kExitInternal = 4; ///< out of memory or an internal error (no output written)

/// Options shared by the commands that read a log.
struct InputOptions {
    std::string input;               ///< CSV log path ("-" for standard input)
    bool degrees = false;            ///< yaw/pitch/roll columns in degrees
    AttitudeSource attitude = AttitudeSource::Automatic;
    std::vector<std::string> columns;  ///< --columns assignments (mag=COL,COL,COL ...)
    std::string delimiter = "auto";    ///< --delimiter name
    bool noHeader = false;             ///< --no-header: every line is a data row
    bool skipBadRows = false;          ///< --skip-bad-rows
    bool json = false;               ///< machine-readable report on the output stream
    std::string output;              ///< file to write ("" for none)
};

/// The readings' unit as given on the command line.
struct UnitOptions {
    std::string unit;                ///< uT, nT, T, mG, G, counts ("" not stated)
    double countsPerUnit = std::numeric_limits<double>::quiet_NaN();  ///< with counts
    std::string countsUnit = "G";    ///< the unit countsPerUnit refers to
};

/// Options of calibrate3d, calibrate2d and filter.
struct CalibrationOptions {
    InputOptions in;
    FitKind kind = FitKind::Bulk3d;
    double latitude = std::numeric_limits<double>::quiet_NaN();   ///< degrees
    double longitude = std::numeric_limits<double>::quiet_NaN();  ///< degrees
    int method = 2;                  ///< calibrate3d initial-state method
    std::string initialStateFile;    ///< calibrate3d --x0 ("" for none)
    std::string plot;                ///< SVG path ("" for none)
    std::string trajectory;          ///< filter state trajectory CSV ("" for none)
    bool noRescale = false;
    double mountingRotation = std::numeric_limits<double>::quiet_NaN();  ///< stated, degrees
    UnitOptions units;               ///< --unit, --counts-per-unit, --counts-unit
    std::string field;               ///< --field INTENSITY[,INCLINATION] ("" for the dipole model)
    std::vector<std::string> exports;  ///< --export FORMAT[=FILE]
    int compassIndex = -1;           ///< --compass (the autopilot's numbering; -1 its first)
    /// --lag: "auto" (estimate where a time column and enough motion exist),
    /// a number of milliseconds (positive: readings lag the attitude), or 0.
    std::string lag = "auto";
    std::string softIron = "auto";   ///< --soft-iron auto|general|symmetric
    std::string loss = "none";       ///< --loss none|huber|cauchy (damped refinement)
    double maximumRate = 0.35;       ///< --max-rate: quasi-static |ω| limit, rad/s
    double gravityBand = 0.05;       ///< --gravity-band: quasi-static ||a| − g| / g limit
    double gravity = 9.80665;        ///< --gravity: g in the accelerometer's unit
    std::size_t minimumQuasiStatic = 100;  ///< --min-quasi-static samples
    double crossCheckLimit = 2.0;    ///< --cross-check-limit (degrees; 0 off)
};

/// Options of export.
struct ExportCommandOptions {
    std::string calibrationFile;  ///< calibration JSON saved with --output
    std::string format;           ///< px4, ardupilot, c-header, matlab or json
    std::string output;           ///< file to write ("" for standard output)
    UnitOptions units;            ///< overrides the unit recorded in the calibration
    int compassIndex = -1;
    std::string identifier = "thulcara_hsi";  ///< c-header name prefix
    bool acceptPoor = false;
};

/// export: a saved calibration in another system's form.
int runExport(const ExportCommandOptions& options, std::ostream& out, std::ostream& err);

/// calibrate3d, calibrate2d or filter (by options.kind).
int runCalibration(const CalibrationOptions& options, std::ostream& out, std::ostream& err);

/// select: the 2D measurement selection over a log; output is required.
/// rate: samples per second (fractional allowed) or "auto" (from the time
/// column's median interval); rounded to a whole rate for the selection.
int runSelect(const InputOptions& options, const std::string& rate, std::ostream& out,
              std::ostream& err);

/// apply: a saved calibration applied to a log; output "" writes to out (the
/// CSV, or with options.json a JSON document holding the calibrated readings).
/// A calibration saved as poor is refused (exit status 3) unless acceptPoor.
int runApply(const InputOptions& options, const std::string& calibrationFile, bool acceptPoor,
             std::ostream& out, std::ostream& err);

/// gravity: the gravity direction of one attitude (radians, or degrees);
/// an angle that is not finite is bad input (exit status 2).
int runGravity(double yaw, double pitch, double roll, bool degrees, bool json, std::ostream& out,
               std::ostream& err);

}  // namespace thulcara::tool
