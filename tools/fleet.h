// Fleets: one calibration command over many logs, several at a time.
//
//   thulcara-hsi calibrate3d|calibrate2d|filter LOG... [--jobs N] [--results FILE]
//
// Each log is calibrated exactly as a single-log run would do it (same
// options, same numbers), on up to N worker threads (default: the number of
// processors this machine reports). The tool then prints one summary table,
// or with --json one JSON document, and writes every log's result to
// --results (CSV when the name ends in .csv, JSON otherwise). Rows come in
// the order the logs were given, whatever order the workers finish in, so
// the output of a fleet is the same for any N. The exit status is the worst
// of the logs' statuses (0 < 3 < 2 < 1 in the order of the table in
// docs/tool.md: 1 and 2 mean a log could not be used at all).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace thulcara::tool {

/// The fleet's own options.
struct FleetOptions {
    std::vector<std::string> inputs;  ///< logs, in the order given
    int jobs = 0;                     ///< worker threads; 0: the processor count
    std::string results;              ///< results file ("" for none)
};

/// True when the command runs as a fleet: more than one log, or --jobs or
/// --results given.
bool isFleet(const FleetOptions& fleet);

/// Runs options (with each of fleet.inputs in turn as its input) over the
/// fleet and reports as described above. options must not name per-log
/// outputs (--output, --plot, --trajectory): the command line rejects them.
int runFleet(const CalibrationOptions& options, const FleetOptions& fleet, std::ostream& out,
             std::ostream& err);

}  // namespace thulcara::tool
