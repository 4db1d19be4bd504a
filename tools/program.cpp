// thulcara-hsi: hard- and soft-iron calibration of magnetometer logs.
//
// The entry point guards what the commands cannot: a closed standard
// descriptor, an interrupt while outputs are written, an exception nothing
// else caught, and a standard output that fails (a full disk, a closed pipe
// end). Exit statuses are listed in tools/commands.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/file_io.h"

namespace {

/// Flushes standard output and reports whether everything written to it
/// arrived; errno tells why not.
bool standardOutputComplete() {
    errno = 0;
    std::cout.flush();
    const bool streamOk = static_cast<bool>(std::cout);
    const bool flushed = std::fflush(stdout) == 0;
    return streamOk && flushed && std::ferror(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace thulcara::tool;
    reserveStandardDescriptors();
    removeTemporariesOnSignals();
    int status = kExitInternal;
    try {
        status = runCommandLine(argc, argv, std::cout, std::cerr);
    } catch (const std::bad_alloc&) {
        std::cerr << "thulcara-hsi: out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << "thulcara-hsi: internal error: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "thulcara-hsi: internal error\n";
    }
    if (!standardOutputComplete()) {
        std::cerr << "thulcara-hsi: cannot write to standard output: "
                  << (errno != 0 ? std::strerror(errno) : "write failed") << "\n";
        // An internal error stays the cause to report; otherwise the report
        // did not arrive, which is an output error.
        if (status != kExitInternal) {
            status = kExitFailure;
        }
    }
    return status;
}
