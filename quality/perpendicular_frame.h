// The horizontal frame the heading figures are measured in: two unit vectors
// completing a unit "up" direction to a right-handed orthonormal frame.
#pragma once

#include <array>
#include <cmath>

#include "thulcara/types.hpp"

namespace thulcara::quality {

/// e1, e2 with (e1, e2, u) right-handed and orthonormal, for unit u: e1 is x
/// (y where u lies within about 26° of the x axis) with its part along u
/// taken out, e2 = u × e1.
inline std::array<Vec3, 2> perpendicularFrame(const Vec3& u) {
    const Vec3 helper = std::fabs(u[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    const double along = helper[0] * u[0] + helper[1] * u[1] + helper[2] * u[2];
    Vec3 e1{helper[0] - along * u[0], helper[1] - along * u[1], helper[2] - along * u[2]};
    const double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    for (double& v : e1) {
        v /= n1;
    }
    const Vec3 e2{u[1] * e1[2] - u[2] * e1[1], u[2] * e1[0] - u[0] * e1[2],
                  u[0] * e1[1] - u[1] * e1[0]};
    return {e1, e2};
}

}  // namespace thulcara::quality
