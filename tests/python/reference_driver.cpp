// Calls the C entry points directly, for comparison with the Python bindings.
//
// Reads a command and its numbers (any strtod syntax, hex floats included)
// from standard input and writes every result as the 16 hexadecimal digits
// of its IEEE bit pattern, one per line, so the comparison is bit for bit.
// Measurement sets are read row by row (x y z per reading) and laid out
// column-major as the entry points expect.
//
//   reference  n  (lat lon)*n                   -> (horizontal vertical)*n
//   gravity    n  (yaw pitch roll)*n            -> (gx gy gz)*n
//   filter     n  (mx my mz ax ay az)*n         -> state 13, covariance 169 (column-major),
//                                                  hsiMatrix 9 (as written), hsiVector 3
//   select     rate n  (m 9, ypr_deg 3)*n       -> keep flag per sample, gravity 3,
//                                                  deltaTheta, count kept
//   bulk3d     method lat lon n mag ypr         -> hsiMatrix 9 (as written), hsiVector 3
//   bulk3d_x0  x0(13) lat lon n mag ypr         -> same
//   bulk2d     lat lon n mag ypr                -> same
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/reference_field.h"
#include "thulcara/hsi.h"

namespace {

double readNumber() {
    std::string token;
    if (!(std::cin >> token)) {
        throw std::runtime_error("unexpected end of input");
    }
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') {
        throw std::runtime_error("not a number: " + token);
    }
    return value;
}

std::int32_t readCount() { return static_cast<std::int32_t>(readNumber()); }

void write(double value) {
    std::printf("%016" PRIx64 "\n", std::bit_cast<std::uint64_t>(value));
}

void write(const double* values, int count) {
    for (int i = 0; i < count; ++i) {
        write(values[i]);
    }
}

// n readings of 3 numbers, row by row, into an n×3 column-major array.
std::vector<double> readSet(std::int32_t n) {
    std::vector<double> set(3 * static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t k = 0; k < 3; ++k) {
            set[i + static_cast<std::size_t>(n) * k] = readNumber();
        }
    }
    return set;
}

void runBulk(const std::string& command) {
    double x0[13] = {};
    std::int32_t method = 0;
    if (command == "bulk3d") {
        method = readCount();
    } else if (command == "bulk3d_x0") {
        for (double& value : x0) {
            value = readNumber();
        }
    }
    const double latitude = readNumber();
    const double longitude = readNumber();
    const std::int32_t n = readCount();
    std::vector<double> magnetic = readSet(n);
    std::vector<double> attitude = readSet(n);
    emxArray_real_T* magneticSet = emxCreateWrapper_real_T(magnetic.data(), n, 3);
    emxArray_real_T* attitudeSet = emxCreateWrapper_real_T(attitude.data(), n, 3);
    double matrix[9];
    double vector[3];
    if (command == "bulk3d") {
        TCHSI3DBULK_process(magneticSet, attitudeSet, latitude, longitude, method, matrix, vector);
    } else if (command == "bulk3d_x0") {
        TCHSI3DBULK_process_x0(x0, magneticSet, attitudeSet, latitude, longitude, matrix, vector);
    } else {
        TCHSI2D_bulkProcess(magneticSet, attitudeSet, latitude, longitude, matrix, vector);
    }
    emxDestroyArray_real_T(magneticSet);
    emxDestroyArray_real_T(attitudeSet);
    write(matrix, 9);
    write(vector, 3);
}

void run(const std::string& command) {
    if (command == "reference") {
        const std::int32_t n = readCount();
        for (std::int32_t i = 0; i < n; ++i) {
            const double latitude = readNumber();
            const double longitude = readNumber();
            double horizontal = 0.0;
            double vertical = 0.0;
            thulcara::computeReferenceField(latitude, longitude, &horizontal, &vertical);
            write(horizontal);
            write(vertical);
        }
    } else if (command == "gravity") {
        const std::int32_t n = readCount();
        for (std::int32_t i = 0; i < n; ++i) {
            double ypr[3];
            for (double& value : ypr) {
                value = readNumber();
            }
            double gravity[3];
            TCHSI_computeGravityFromYpr(ypr, gravity);
            write(gravity, 3);
        }
    } else if (command == "filter") {
        double state[13];
        double covariance[169];
        TCHSI3DSEQ_initialize(state, covariance);
        const std::int32_t n = readCount();
        for (std::int32_t i = 0; i < n; ++i) {
            double magnetic[3];
            double gravity[3];
            for (double& value : magnetic) {
                value = readNumber();
            }
            for (double& value : gravity) {
                value = readNumber();
            }
            TCHSI3DSEQ_runFilterStep(magnetic, gravity, state, covariance, state);
        }
        write(state, 13);
        write(covariance, 169);
        double matrix[9];
        double vector[3];
        TCHSI_extractHsi(state, matrix, vector);
        write(matrix, 9);
        write(vector, 3);
    } else if (command == "select") {
        const std::int32_t rate = readCount();
        const std::int32_t n = readCount();
        double gravity[3] = {0.0, 0.0, 0.0};
        double deltaTheta = 0.0;
        std::int32_t kept = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            double measurement[9];
            double ypr[3];
            for (double& value : measurement) {
                value = readNumber();
            }
            for (double& value : ypr) {
                value = readNumber();
            }
            const std::uint32_t keep =
                TCHSI2D_shouldKeepMeasurement(measurement, ypr, kept, gravity, &deltaTheta, rate);
            if (keep != 0) {
                ++kept;
            }
            write(keep != 0 ? 1.0 : 0.0);
        }
        write(gravity, 3);
        write(deltaTheta);
        write(static_cast<double>(kept));
    } else if (command == "bulk3d" || command == "bulk3d_x0" || command == "bulk2d") {
        runBulk(command);
    } else {
        throw std::runtime_error("unknown command: " + command);
    }
}

}  // namespace

int main() {
    try {
        ThulcaraAlgorithms_initialize();
        std::string command;
        if (!(std::cin >> command)) {
            throw std::runtime_error("no command");
        }
        run(command);
        ThulcaraAlgorithms_terminate();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reference_driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
