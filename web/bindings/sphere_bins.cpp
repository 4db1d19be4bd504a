/*
 * Shifts a point cloud to its centre while collecting the lengths, then divides by their median in
 * a second pass.
 */
#include "sphere_bins.hpp"

#include <algorithm>
#include <cmath>

namespace thulcara::web {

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
    // Only the middle element is needed, so no full sort; an even count takes the upper one: 1, 2,
    // 3, 4 gives 3.
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2),
                     lengths.end());
    const double scale = lengths[lengths.size() / 2];
    // A zero median, when more than half the points sit on the centre, leaves the cloud centred
    // but unscaled.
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
