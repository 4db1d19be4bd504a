// Generates the bundled synthetic sample logs from a known calibration.
//
//   thulcara_hsi_generate_samples OUTPUT_DIR [SEED]
//
// writes OUTPUT_DIR/synthetic-3d.csv (a sensor turned through many
// orientations), OUTPUT_DIR/synthetic-2d.csv (a sensor held nearly level and
// turned twice about the vertical, after a second at rest) and
// OUTPUT_DIR/synthetic-truth.json (the calibration that undoes the applied
// distortion, and the noise levels). The output depends only on the seed
// (default 20261222): the random numbers come from std::mt19937_64, whose
// sequence the C++ standard fixes, through a Box-Muller transform written out
// here.
//
// Model. The Earth's field at the observer is the library's dipole model at
// latitude 52.51, longitude 13.33, in microtesla: n = 100·(horizontal, 0,
// vertical) in north-east-down axes. A sensor with attitude C (north-east-down
// to sensor axes) sees b = C·n, and reports m = A·b + h + noise. The
// calibration that maps m back to the field in gauss is S = A⁻¹ / 100 with
// hard iron h, so that S·(m − h) = b / 100.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "thulcara/calibration.hpp"

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

constexpr double kPi = 3.141592653589793;
constexpr double kDegrees = kPi / 180.0;
constexpr double kLatitude = 52.51;
constexpr double kLongitude = 13.33;
constexpr double kSampleRate = 50.0;      // samples per second
constexpr double kStandardGravity = 9.80665;
constexpr double kMagneticNoise = 0.25;   // µT per axis, standard deviation
constexpr double kAttitudeNoise = 0.2 * kDegrees;  // per angle of the attitude reference
constexpr double kAccelerometerNoise = 0.03;       // m/s² per axis
constexpr double kGyroNoise = 0.003;               // rad/s per axis
constexpr std::uint64_t kDefaultSeed = 20261222;

/// Standard normal numbers from a 64-bit Mersenne Twister (Box-Muller).
class NormalSource {
public:
    explicit NormalSource(std::uint64_t seed) : engine_(seed) {}

    double next() {
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        double u1 = 0.0;
        do {
            u1 = uniform();
        } while (u1 == 0.0);
        const double u2 = uniform();
        const double radius = std::sqrt(-2.0 * std::log(u1));
        spare_ = radius * std::sin(2.0 * kPi * u2);
        haveSpare_ = true;
        return radius * std::cos(2.0 * kPi * u2);
    }

private:
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

    std::mt19937_64 engine_;
    double spare_ = 0.0;
    bool haveSpare_ = false;
};

Vec3 multiply(const Mat3& a, const Vec3& v) {
    return {a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
            a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
}

Mat3 inverse(const Mat3& a) {
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    return {c00 / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
            c01 / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
            c02 / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det};
}

/// Attitude matrix C = Rx(roll)·Ry(pitch)·Rz(yaw), written out as the
/// library's attitude model computes it (the same products in the same
/// order, so the logs keep their bits), column-major, then row-major.
Mat3 attitudeMatrix(const Vec3& ypr) {
    const double sinYaw = std::sin(ypr[0]);
    const double cosYaw = std::cos(ypr[0]);
    const double sinPitch = std::sin(ypr[1]);
    const double cosPitch = std::cos(ypr[1]);
    const double sinRoll = std::sin(ypr[2]);
    const double cosRoll = std::cos(ypr[2]);
    const double columnMajor[9] = {cosYaw * cosPitch,
                                   cosYaw * sinPitch * sinRoll - sinYaw * cosRoll,
                                   cosYaw * sinPitch * cosRoll + sinYaw * sinRoll,
                                   sinYaw * cosPitch,
                                   sinYaw * sinPitch * sinRoll + cosYaw * cosRoll,
                                   sinYaw * sinPitch * cosRoll - cosYaw * sinRoll,
                                   -sinPitch,
                                   cosPitch * sinRoll,
                                   cosPitch * cosRoll};
    Mat3 c{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            c[static_cast<std::size_t>(3 * r + k)] = columnMajor[r + 3 * k];
        }
    }
    return c;
}

/// Body angular rate between two attitudes dt apart: dC/dt = −[ω]×·C.
Vec3 bodyRate(const Mat3& from, const Mat3& to, double dt) {
    // D = to·fromᵀ ≈ I − [ω]×·dt; ω from the skew part of D.
    Mat3 d{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            double sum = 0.0;
            for (int j = 0; j < 3; ++j) {
                sum += to[static_cast<std::size_t>(3 * r + j)] * from[static_cast<std::size_t>(3 * k + j)];
            }
            d[static_cast<std::size_t>(3 * r + k)] = sum;
        }
    }
    return {(d[5] - d[7]) / (2.0 * dt), (d[6] - d[2]) / (2.0 * dt), (d[1] - d[3]) / (2.0 * dt)};
}

struct LogRecipe {
    const char* file;
    Mat3 distortion;  // A, row-major
    Vec3 hardIron;    // h, µT
    int samples;
};

using Trajectory = Vec3 (*)(double t, double duration);

/// Smooth tumbling through many orientations.
Vec3 tumbling(double t, double duration) {
    const double s = t / duration;
    return {2.0 * kPi * 1.5 * s, 80.0 * kDegrees * std::sin(2.0 * kPi * 5.0 * s),
            2.0 * kPi * 4.0 * s};
}

/// A second at rest, then two turns about the vertical at a nearly constant tilt.
Vec3 levelTurns(double t, double duration) {
    constexpr double kRest = 1.0;  // seconds
    const double moving = std::max(0.0, t - kRest);
    const double turning = moving / (duration - kRest);
    const double wobble = 0.7 * kDegrees * std::sin(2.0 * kPi * 0.4 * moving);
    return {-kPi + 4.0 * kPi * turning, 4.0 * kDegrees + wobble, -3.0 * kDegrees - 0.5 * wobble};
}

std::string formatNumber(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

void writeLog(const std::string& path, const LogRecipe& recipe, Trajectory trajectory,
              NormalSource& noise, const Vec3& earthField) {
    std::ofstream out(path, std::ios::binary);
    out << "time_s,mag_x,mag_y,mag_z,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z,yaw,pitch,roll\n";
    const double dt = 1.0 / kSampleRate;
    const double duration = static_cast<double>(recipe.samples) * dt;
    for (int i = 0; i < recipe.samples; ++i) {
        const double t = static_cast<double>(i) * dt;
        const Vec3 ypr = trajectory(t, duration);
        const Mat3 c = attitudeMatrix(ypr);
        const Vec3 b = multiply(c, earthField);
        const Vec3 distorted = multiply(recipe.distortion, b);
        Vec3 m{};
        for (std::size_t k = 0; k < 3; ++k) {
            m[k] = distorted[k] + recipe.hardIron[k] + kMagneticNoise * noise.next();
        }
        Vec3 acc{};
        for (std::size_t k = 0; k < 3; ++k) {
            acc[k] = -kStandardGravity * c[3 * k + 2] + kAccelerometerNoise * noise.next();
        }
        const Vec3 rate = bodyRate(attitudeMatrix(trajectory(t - 0.5 * dt, duration)),
                                   attitudeMatrix(trajectory(t + 0.5 * dt, duration)), dt);
        Vec3 gyro{};
        for (std::size_t k = 0; k < 3; ++k) {
            gyro[k] = rate[k] + kGyroNoise * noise.next();
        }
        Vec3 reported{};
        for (std::size_t k = 0; k < 3; ++k) {
            reported[k] = ypr[k] + kAttitudeNoise * noise.next();
        }
        char time[32];
        std::snprintf(time, sizeof time, "%.2f", t);
        out << time;
        for (const Vec3* v : {&m, &acc, &gyro, &reported}) {
            for (double x : *v) {
                out << ',' << formatNumber(x);
            }
        }
        out << '\n';
    }
}

std::string jsonMatrix(const Mat3& a) {
    std::string text = "[";
    for (int r = 0; r < 3; ++r) {
        text += r == 0 ? "[" : ", [";
        for (int k = 0; k < 3; ++k) {
            text += (k == 0 ? "" : ", ") + formatNumber(a[static_cast<std::size_t>(3 * r + k)]);
        }
        text += "]";
    }
    return text + "]";
}

std::string jsonVector(const Vec3& v) {
    return "[" + formatNumber(v[0]) + ", " + formatNumber(v[1]) + ", " + formatNumber(v[2]) + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [SEED]\n", argv[0]);
        return 1;
    }
    const std::string directory = argv[1];
    const std::uint64_t seed = argc == 3 ? std::stoull(argv[2]) : kDefaultSeed;

    const thulcara::ReferenceField field = thulcara::referenceField(kLatitude, kLongitude);
    const Vec3 earthField{100.0 * field.horizontal, 0.0, 100.0 * field.vertical};  // µT, north-east-down

    const LogRecipe log3d{"synthetic-3d.csv",
                        {1.10, 0.06, -0.04, 0.03, 0.92, 0.05, -0.02, 0.07, 1.04},
                        {14.0, -9.5, 22.0},
                        600};
    const LogRecipe log2d{"synthetic-2d.csv",
                        {1.07, 0.05, 0.0, 0.05, 0.94, 0.0, 0.0, 0.0, 1.0},
                        {-6.0, 11.0, 3.0},
                        500};

    NormalSource noise(seed);
    writeLog(directory + "/" + log3d.file, log3d, tumbling, noise, earthField);
    writeLog(directory + "/" + log2d.file, log2d, levelTurns, noise, earthField);

    std::ofstream truth(directory + "/synthetic-truth.json", std::ios::binary);
    const auto entry = [&](const LogRecipe& recipe) {
        Mat3 s = inverse(recipe.distortion);
        for (double& v : s) {
            v /= 100.0;
        }
        return std::string("{\n    \"file\": \"") + recipe.file + "\",\n    \"samples\": " +
               std::to_string(recipe.samples) + ",\n    \"distortion\": " +
               jsonMatrix(recipe.distortion) + ",\n    \"hsiMatrixLayout\": \"row-major 3x3: "
               "hsiMatrix[r][c] is S(r, c)\",\n    \"hsiMatrix\": " + jsonMatrix(s) +
               ",\n    \"hsiVector\": " + jsonVector(recipe.hardIron) + "\n  }";
    };
    truth << "{\n  \"seed\": " << seed << ",\n  \"latitude\": " << formatNumber(kLatitude)
          << ",\n  \"longitude\": " << formatNumber(kLongitude)
          << ",\n  \"earthFieldMicrotesla\": " << jsonVector(earthField)
          << ",\n  \"sampleRate\": " << formatNumber(kSampleRate)
          << ",\n  \"noise\": {\"magneticMicrotesla\": " << formatNumber(kMagneticNoise)
          << ", \"attitudeDegrees\": " << formatNumber(kAttitudeNoise / kDegrees)
          << ", \"accelerometer\": " << formatNumber(kAccelerometerNoise)
          << ", \"gyro\": " << formatNumber(kGyroNoise) << "},\n  \"log3d\": " << entry(log3d)
          << ",\n  \"log2d\": " << entry(log2d) << "\n}\n";
    return 0;
}
