// A small driver of the calibration API for the accuracy evaluation
// (tools/accuracy/evaluate.py): reads a log with the columns time_s, mag_x,
// mag_y, mag_z, acc_x, acc_y, acc_z, gyro_x, gyro_y, gyro_z, yaw, pitch,
// roll (any order, extra columns ignored), runs thulcara::calibrate with the
// options given as key=value arguments, and prints the summary as one JSON
// object. Uses the public header only.
//
//   thulcara-hsi-accuracy-driver LOG [kind=aided|ellipsoid|planar|filter]
//       [attitude=ypr|acc|none] [lag=auto|off|MILLISECONDS] [softiron=general|symmetric]
//       [loss=none|huber|cauchy] [method=1|2] [lat=DEG] [lon=DEG]
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "thulcara/calibration.hpp"

namespace {

// JSON has no literal for NaN or infinity, so such a value is written as null. The 17 significant
// digits let a finite double be parsed back to the same value, and the longest result, such as
// -1.7976931348623157e+308 with 24 characters, fits the buffer.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: driver LOG [key=value ...]\n";
        return 1;
    }
    // Unset keys keep the library's defaults.
    std::map<std::string, std::string> args{{"kind", "aided"}, {"attitude", "ypr"},
                                            {"loss", "none"},  {"method", "2"},
                                            {"lat", "52.51"},  {"lon", "13.33"}};
    // Splits at the first '=', so lag=20 stores "20" under lag and a=b=c stores "b=c" under a. A
    // repeated key keeps its last value, and a key that is not looked up below has no effect.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto eq = a.find('=');
        if (eq == std::string::npos) {
            std::cerr << "bad argument " << a << "\n";
            return 1;
        }
        args[a.substr(0, eq)] = a.substr(eq + 1);
    }
    std::ifstream in(argv[1]);
    std::string line;
    // Reading the header doubles as the check that the log opened, because getline fails both on a
    // missing file and on an empty one. Status 2 sets this apart from the usage errors, which
    // return 1.
    if (!std::getline(in, line)) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    // Maps a header name to its zero-based position, which is what makes the column order free.
    // Names must match exactly, spaces included, and a name that occurs twice keeps its last
    // position.
    std::map<std::string, std::size_t> column;
    {
        std::stringstream header(line);
        std::string name;
        std::size_t index = 0;
        while (std::getline(header, name, ',')) column[name] = index++;
    }
    std::vector<double> time;
    std::vector<thulcara::Vec3> mag, acc, gyro, ypr;
    // Looks a cell up by column name. A column absent from the header yields NaN instead of an
    // error, so a log without gyroscope columns still loads, with NaN in those vectors.
    const auto at = [&](const std::vector<double>& v, const char* name) {
        const auto it = column.find(name);
        return it == column.end() ? std::nan("") : v[it->second];
    };
    while (std::getline(in, line)) {
        std::vector<double> v;
        std::stringstream fields(line);
        // Cells are converted before their column is known, so extra columns must hold numbers
        // too.
        std::string cell;
        while (std::getline(fields, cell, ',')) v.push_back(std::stod(cell));
        // One entry goes to each vector per row, so an index means the same sample in time, mag,
        // acc, gyro and ypr.
        time.push_back(at(v, "time_s"));
        mag.push_back({at(v, "mag_x"), at(v, "mag_y"), at(v, "mag_z")});
        acc.push_back({at(v, "acc_x"), at(v, "acc_y"), at(v, "acc_z")});
        gyro.push_back({at(v, "gyro_x"), at(v, "gyro_y"), at(v, "gyro_z")});
        ypr.push_back({at(v, "yaw"), at(v, "pitch"), at(v, "roll")});
    }
    thulcara::CalibrationInput input;
    input.magnetic = mag;
    input.attitude = ypr;
    input.acceleration = acc;
    input.gyroscope = gyro;
    // Without a time_s column the vector holds nothing but NaN, so input.time is left as
    // constructed. The other channels are handed over even when their columns are absent.
    if (column.count("time_s")) input.time = time;

    thulcara::CalibrationOptions options;
    const std::string kind = args["kind"];
    // A kind that matches none of the three names falls through to AttitudeAided3d, the same
    // choice as the default "aided". The attitude and loss chains work the same way, ending in
    // YawPitchRoll and None.
    options.kind = kind == "ellipsoid" ? thulcara::CalibrationKind::Ellipsoid3d
                   : kind == "planar"  ? thulcara::CalibrationKind::Planar2d
                   : kind == "filter"  ? thulcara::CalibrationKind::SequentialFilter
                                       : thulcara::CalibrationKind::AttitudeAided3d;
    const std::string attitude = args["attitude"];
    options.attitude = attitude == "acc"    ? thulcara::AttitudeSource::Accelerometer
                       : attitude == "none" ? thulcara::AttitudeSource::None
                                            : thulcara::AttitudeSource::YawPitchRoll;
    // lag has no entry in the initial map, so its absence can be told apart from a given value.
    // The empty branch below then leaves options.lag as the library set it.
    const std::string lag = args.count("lag") ? args["lag"] : "default";
    if (lag == "default") {
    } else if (lag == "auto") {
        options.lag = thulcara::LagMode::Auto;
    } else if (lag == "off") {
        options.lag = thulcara::LagMode::Off;
    } else {
        options.lag = thulcara::LagMode::Fixed;
        // A value that is not one of the words is taken as milliseconds, while the option is in
        // seconds: lag=20 becomes 0.02.
        options.lagSeconds = std::stod(lag) / 1000.0;
    }
    // Looked up with count first, because args["softiron"] on an absent key would insert an empty
    // string and end up choosing General instead of the library's default. The value "auto" is
    // accepted here as well.
    if (args.count("softiron")) {
        options.softIron = args["softiron"] == "symmetric" ? thulcara::SoftIronModel::Symmetric
                           : args["softiron"] == "auto"    ? thulcara::SoftIronModel::Auto
                                                           : thulcara::SoftIronModel::General;
    }
    const std::string loss = args["loss"];
    options.loss = loss == "huber"    ? thulcara::RobustLoss::Huber
                   : loss == "cauchy" ? thulcara::RobustLoss::Cauchy
                                      : thulcara::RobustLoss::None;
    // stoi and stod throw on text that does not start with a number, and nothing here catches
    // that, so a malformed numeric option ends the program before any JSON is printed.
    options.startMethod = std::stoi(args["method"]);
    if (args.count("crosscheck")) options.crossCheckLimitDegrees = std::stod(args["crosscheck"]);
    options.latitude = std::stod(args["lat"]);
    options.longitude = std::stod(args["lon"]);

    const thulcara::CalibrationSummary s = thulcara::calibrate(input, options);
    // The object is assembled by hand on one line. Floating-point values pass through number(), so
    // a result that was not computed shows up as null and the line still parses.
    std::cout << "{\"softIron\": [";
    for (std::size_t i = 0; i < 9; ++i) std::cout << (i ? ", " : "") << number(s.calibration.softIron[i]);
    std::cout << "], \"hardIron\": [";
    for (std::size_t i = 0; i < 3; ++i) std::cout << (i ? ", " : "") << number(s.calibration.hardIron[i]);
    // Lags are converted back to milliseconds, the unit of the lag argument. The estimate is
    // printed whether or not it was used; the applied lag is 0 unless s.lag.applied is set.
    std::cout << "], \"lagEstimatedMs\": " << number(s.lag.estimatedSeconds * 1000.0)
              << ", \"lagAppliedMs\": " << number(s.lag.applied ? s.lag.appliedSeconds * 1000.0 : 0.0)
              << ", \"lagReason\": \"" << s.lag.reason << "\""
              << ", \"solver\": \"" << thulcara::solverName(s.solver) << "\""
              << ", \"softIronModel\": \"" << thulcara::softIronModelName(s.softIronModel) << "\""
              << ", \"kind\": \"" << thulcara::calibrationKindName(s.kind) << "\""
              << ", \"rotationDegrees\": " << number(s.polar.angleDegrees)
              << ", \"crossCheckDegrees\": " << number(s.crossCheckDegrees)
              << ", \"samples\": " << s.sampleIndices.size()
              << ", \"quasiStaticKept\": " << s.quasiStatic.kept
              << ", \"failure\": \"" << s.failure << "\"}\n";
    // The status is 0 even when s.failure has text, so a caller has to read the "failure" field to
    // learn whether the calibration succeeded.
    return 0;
}
