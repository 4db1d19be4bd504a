// The log path of the browser page: a log's text and the page's options in,
// everything the page shows out (calibration, verdict, report text, the
// points it draws, the coverage bins). The steps are the tool's: the
// library's log reader, its calibrate() and its quality report, called with
// the options the tool's flags map to, so the page and the tool agree.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "thulcara/types.hpp"
#include "sphere_bins.hpp"

namespace thulcara::web {

/// The page's options, as the tool's flags.
struct PageOptions {
    std::string command = "calibrate3d";  ///< calibrate3d, calibrate2d or filter
    double latitude = 0.0;                ///< degrees (NaN: not given)
    double longitude = 0.0;               ///< degrees (NaN: not given)
    std::string attitude = "auto";        ///< auto, ypr, acc, none
    int method = 2;                       ///< 3D start method
    std::vector<std::string> columns;     ///< --columns assignments (mag=COL,COL,COL ...)
    std::string delimiter = "auto";       ///< --delimiter name
    bool noHeader = false;                ///< --no-header
    bool skipBadRows = false;             ///< --skip-bad-rows
    bool degrees = false;                 ///< yaw/pitch/roll columns in degrees
    bool noRescale = false;
    double mountingRotation = 0.0;        ///< stated, degrees (NaN: not stated)
    std::string unit;                     ///< --unit name ("" not stated)
    double countsPerUnit = 0.0;           ///< --counts-per-unit (NaN: not given)
    std::string countsUnit = "G";         ///< --counts-unit
    int compassIndex = -1;                ///< --compass (−1: the system's first)
    double fieldIntensityGauss = 0.0;     ///< --field intensity, in gauss (NaN: not given)
    double fieldInclination = 0.0;        ///< --field inclination, degrees (NaN: not given)
    std::string lag = "auto";             ///< --lag: auto, off, or milliseconds
    std::string softIron = "auto";        ///< --soft-iron auto|general|symmetric
    std::string loss = "none";            ///< --loss none|huber|cauchy
    double maximumRate = 0.35;            ///< --max-rate (rad/s)
    double gravityBand = 0.05;            ///< --gravity-band (fraction of g)
    double gravity = 9.80665;             ///< --gravity (accelerometer unit)
    double minimumQuasiStatic = 100;      ///< --min-quasi-static
    double crossCheckLimit = 2.0;         ///< --cross-check-limit (degrees; 0 off)
};

/// One export of the calibration, as the tool's --export writes it.
struct PageExport {
    std::string format;      ///< px4, ardupilot, c-header, matlab, json
    bool ok = false;
    std::string error;       ///< why it cannot be written (ok false)
    std::string fileName;    ///< the log's name with the format's extension
    std::string text;
    std::vector<std::string> notes;
};

/// What the page shows of one run.
struct PageResult {
    bool ok = false;
    std::string error;                  ///< why nothing was calibrated (ok false)
    std::string status;                 ///< good, poor or refused
    std::vector<std::string> warnings;  ///< as the tool's JSON lists them
    std::string report;                 ///< the report text as the tool prints it
    std::string document;               ///< the tool's JSON report (its --json and --output)
    bool saveable = false;              ///< the tool saves the document (finite calibration)
    std::vector<PageExport> exports;    ///< every export format (finite calibration only)
    HardSoftIron calibration;
    double target = 1.0;                ///< calibrated magnitude aimed at
    double inclinationDegrees = 0.0;    ///< the field's dip (NaN: no field)
    std::vector<Vec3> raw;              ///< raw readings × target / median |m|
    std::vector<Vec3> calibrated;       ///< S·(m − h) of the fitted set (as the report)
    std::array<int, kBins> sphereCounts{};  ///< calibrated directions per bin
    double sphereCoverage = 0.0;        ///< the report's figure
};

[[nodiscard]] PageResult calibrateLog(const std::string& text, const std::string& sourceName,
                                      const PageOptions& options);

}  // namespace thulcara::web
