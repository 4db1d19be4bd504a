// The command line of thulcara-hsi as a function, so that the program, its
// tests and the fuzzers run the same parsing and dispatch.
#pragma once

#include <iosfwd>

namespace thulcara::tool {

/// Parses the argument vector (argv[0] the program name, argc entries) and
/// runs the chosen subcommand. Reports go to out, messages to err; files are
/// read and written as the options say. Returns the exit status (see
/// commands.h). Exceptions other than the command-line parser's own (out of
/// memory, for one) propagate to the caller.
int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace thulcara::tool
