// Generated collections for the 2D calibration tests: a sensor turned about
// the vertical at a fixed tilt with a slow wobble, reading a known field
// through a known distortion.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "models/attitude.h"
#include "models/reference_field.h"
#include "thulcara/hsi.h"

namespace thulcara::testing {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kDegree = kPi / 180.0;

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // column-major

inline Vec3 multiply(const Mat3& a, const Vec3& v) {
    Vec3 out{};
    for (int r = 0; r < 3; ++r) {
        out[r] = a[r] * v[0] + a[r + 3] * v[1] + a[r + 6] * v[2];
    }
    return out;
}

inline Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 out{};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            out[r + 3 * c] = a[r] * b[3 * c] + a[r + 3] * b[1 + 3 * c] + a[r + 6] * b[2 + 3 * c];
        }
    }
    return out;
}

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Mat3 scaledIdentity(double k) { return {k, 0, 0, 0, k, 0, 0, 0, k}; }

// Rotation by angle (right-handed) about the unit axis, column-major.
inline Mat3 rotationAbout(const Vec3& u, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double v = 1.0 - c;
    return {u[0] * u[0] * v + c,        u[0] * u[1] * v + s * u[2], u[0] * u[2] * v - s * u[1],
            u[0] * u[1] * v - s * u[2], u[1] * u[1] * v + c,        u[1] * u[2] * v + s * u[0],
            u[0] * u[2] * v + s * u[1], u[1] * u[2] * v - s * u[0], u[2] * u[2] * v + c};
}

// Inverse of a 3 × 3 matrix by cofactors (test-side reference only).
inline Mat3 inverse(const Mat3& a) {
    auto at = [&a](int r, int c) { return a[r + 3 * c]; };
    Mat3 cof{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cof[c + 3 * r] = at(r1, c1) * at(r2, c2) - at(r1, c2) * at(r2, c1);  // transposed
        }
    }
    const double det = at(0, 0) * cof[0] + at(0, 1) * cof[1] + at(0, 2) * cof[2];
    for (double& x : cof) x /= det;
    return cof;
}

// Owner of a public wrapper record over a vector's storage.
class Wrapper {
public:
    Wrapper(std::vector<double>& data, std::int32_t rows, std::int32_t cols)
        : record_(emxCreateWrapper_real_T(data.data(), rows, cols)) {}
    ~Wrapper() { emxDestroyArray_real_T(record_); }
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    emxArray_real_T* get() const { return record_; }

private:
    emxArray_real_T* record_;
};

struct ReferenceField {
    double horizontal;
    double vertical;
    double total;
};

inline ReferenceField referenceAt(double latitude, double longitude) {
    ReferenceField f{};
    computeReferenceField(latitude, longitude, &f.horizontal, &f.vertical);
    f.total = std::sqrt(f.horizontal * f.horizontal + f.vertical * f.vertical);
    return f;
}

struct TurnPlan {
    double pitch = 0.0;       // rad, mean tilt
    double roll = 0.0;        // rad
    double wobble = 0.0;      // rad, amplitude of the pitch and roll wobble
    int samples = 180;        // spread over one full turn
    Mat3 distortion = scaledIdentity(100.0);  // raw = distortion·field + hardIron
    Vec3 hardIron = {0.0, 0.0, 0.0};
    double noise = 0.0;       // standard deviation per axis, reading units
    std::uint64_t seed = 1;
};

struct TurnCollection {
    int count = 0;
    std::vector<double> magnetic;  // count × 3, column-major
    std::vector<double> ypr;       // count × 3, column-major, radians
    std::vector<Vec3> up;          // gravity direction of each reading

    Vec3 reading(int i) const { return {magnetic[i], magnetic[i + count], magnetic[i + 2 * count]}; }
};

// n readings (n × 3, column-major) on a horizontal circle of the given radius
// about the origin, at height z.
inline std::vector<double> ringReadings(int n, double radius, double z) {
    std::vector<double> m(3 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double phase = 2.0 * kPi * i / n;
        m[i] = radius * std::cos(phase);
        m[i + n] = radius * std::sin(phase);
        m[i + 2 * n] = z;
    }
    return m;
}

// Latitude and longitude used by the generated collections.
inline constexpr double kLatitude = 52.51;
inline constexpr double kLongitude = 13.33;

inline TurnCollection makeTurn(const TurnPlan& plan) {
    const ReferenceField field = referenceAt(kLatitude, kLongitude);
    const Vec3 fieldNed = {field.horizontal, 0.0, field.vertical};
    std::mt19937_64 random(plan.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    TurnCollection out;
    out.count = plan.samples;
    out.magnetic.assign(3 * static_cast<std::size_t>(plan.samples), 0.0);
    out.ypr.assign(3 * static_cast<std::size_t>(plan.samples), 0.0);
    for (int i = 0; i < plan.samples; ++i) {
        const double phase = 2.0 * kPi * i / plan.samples;
        const double ypr[3] = {phase - kPi, plan.pitch + plan.wobble * std::sin(3.0 * phase),
                               plan.roll + plan.wobble * std::cos(5.0 * phase)};
        double c[9];
        buildAttitudeMatrix(ypr, c);
        Vec3 up{};
        gravityFromAttitudeMatrix(c, up.data());
        const Mat3 attitude = {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]};
        const Vec3 raw = multiply(plan.distortion, multiply(attitude, fieldNed));
        for (int k = 0; k < 3; ++k) {
            out.ypr[i + plan.samples * k] = ypr[k];
            out.magnetic[i + plan.samples * k] =
                raw[k] + plan.hardIron[k] + (plan.noise > 0.0 ? plan.noise * gauss(random) : 0.0);
        }
        out.up.push_back(up);
    }
    return out;
}

}  // namespace thulcara::testing
