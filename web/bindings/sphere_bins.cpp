#include "sphere_bins.hpp"

#include <algorithm>
#include <cmath>

namespace thulcara::web {

namespace {
constexpr double kPi = 3.141592653589793;
}

std::array<int, kBins> sphereBinCounts(const std::vector<Vec3>& points, const Vec3& centre) {
    std::array<int, kBins> bins{};
    for (const Vec3& p : points) {
        const Vec3 d{p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(length > 0.0) || !std::isfinite(length)) {
            continue;
        }
        const double z = d[2] / length;
        const int band =
            std::clamp(static_cast<int>((z + 1.0) * 0.5 * kSphereBands), 0, kSphereBands - 1);
        const double azimuth = std::atan2(d[1] / length, d[0] / length) + kPi;  // [0, 2π]
        const int sector = std::clamp(static_cast<int>(azimuth / (2.0 * kPi) * kSphereSectors), 0,
                                      kSphereSectors - 1);
        ++bins[static_cast<std::size_t>(band * kSphereSectors + sector)];
    }
    return bins;
}

std::vector<Vec3> applied(const HardSoftIron& c, const std::vector<Vec3>& readings) {
    std::vector<Vec3> out;
    out.reserve(readings.size());
    for (const Vec3& m : readings) {
        const Vec3 d{m[0] - c.hardIron[0], m[1] - c.hardIron[1], m[2] - c.hardIron[2]};
        Vec3 v{};
        for (std::size_t r = 0; r < 3; ++r) {
            v[r] = c.softIron[3 * r] * d[0] + c.softIron[3 * r + 1] * d[1] +
                   c.softIron[3 * r + 2] * d[2];
        }
        out.push_back(v);
    }
    return out;
}

std::vector<Vec3> aboutMidRange(const std::vector<Vec3>& readings) {
    if (readings.empty()) {
        return {};
    }
    const Vec3 centre = midRange(readings);
    std::vector<Vec3> out;
    out.reserve(readings.size());
    std::vector<double> lengths;
    lengths.reserve(readings.size());
    for (const Vec3& m : readings) {
        const Vec3 d{m[0] - centre[0], m[1] - centre[1], m[2] - centre[2]};
        out.push_back(d);
        lengths.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2),
                     lengths.end());
    const double scale = lengths[lengths.size() / 2];
    if (scale > 0.0 && std::isfinite(scale)) {
        for (Vec3& d : out) {
            for (double& v : d) {
                v /= scale;
            }
        }
    }
    return out;
}

}  // namespace thulcara::web
