// thulcara-hsi: hard- and soft-iron calibration of magnetometer logs.
#include <iostream>

#include "tools/command_line.h"

int main(int argc, char** argv) {
    return thulcara::tool::runCommandLine(argc, argv, std::cout, std::cerr);
}
