// Runs the sequential filter and the 3D bulk fit through the C++ object layer
// of an installed Thulcara HSI, and shows its argument checks. Exits with
// status 0 when every check passes.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <thulcara/hard_soft_iron_calibration.hpp>

namespace {

using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;
using Thulcara::Maths::Kinematics::YawPitchRoll;
using Thulcara::Maths::LinearAlgebra::Matrix;
using Thulcara::Maths::LinearAlgebra::Vector3;

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

int main() {
    // Noise-free readings of a field n seen at many attitudes, with a hard iron.
    const Vector3 hardIron(0.12, -0.07, 0.2);
    std::vector<Vector3> readings;
    std::vector<YawPitchRoll> attitudes;
    for (int i = 0; i < 200; ++i) {
        const double s = i / 200.0;
        const YawPitchRoll ypr(kTwoPi * 1.5 * s, 1.3 * std::sin(kTwoPi * 5.0 * s), kTwoPi * 4.0 * s);
        // The field (0.19, 0, 0.49) in sensor axes: b = C·n with C from gravity's convention.
        const double cy = std::cos(ypr.yaw()), sy = std::sin(ypr.yaw());
        const double cp = std::cos(ypr.pitch()), sp = std::sin(ypr.pitch());
        const double cr = std::cos(ypr.roll()), sr = std::sin(ypr.roll());
        const double n0 = 0.19, n2 = 0.49;
        const Vector3 b(cp * cy * n0 - sp * n2, (sr * sp * cy - cr * sy) * n0 + sr * cp * n2,
                        (cr * sp * cy + sr * sy) * n0 + cr * cp * n2);
        readings.emplace_back(b[0] + hardIron[0], b[1] + hardIron[1], b[2] + hardIron[2]);
        attitudes.push_back(ypr);
    }

    Matrix softIron;
    Vector3 offset;
    HardSoftIronCalibration3d::BulkProcess(readings, attitudes, 52.51, 13.33, softIron, offset, 2);
    std::printf("consumer-cpp: bulk hard iron (%.6f, %.6f, %.6f)\n", offset[0], offset[1], offset[2]);
    bool ok = true;
    for (std::size_t k = 0; k < 3; ++k) {
        ok = ok && std::fabs(offset[k] - hardIron[k]) < 1e-3;
    }

    // The sequential filter: the host keeps state and covariance.
    std::vector<double> state(HardSoftIronCalibration3d::X0Size);
    std::vector<double> covariance(HardSoftIronCalibration3d::P0Size);
    HardSoftIronCalibration3d::Initialize(state, covariance);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        double gravity[3];
        const double ypr[3] = {attitudes[i][0], attitudes[i][1], attitudes[i][2]};
        HardSoftIronCalibration3d::ComputeGravityFromYpr(ypr, gravity);
        const double m[3] = {readings[i][0] * 5.0, readings[i][1] * 5.0, readings[i][2] * 5.0};
        HardSoftIronCalibration3d::RunFilterStep(m, gravity, state, covariance, state);
    }
    Matrix transposed;
    Vector3 filterOffset;
    HardSoftIronCalibration3d::ExtractHsi(state, transposed, filterOffset);
    std::printf("consumer-cpp: filter hard iron (%.4f, %.4f, %.4f) for readings scaled by 5\n",
                filterOffset[0] / 5.0, filterOffset[1] / 5.0, filterOffset[2] / 5.0);
    ok = ok && std::isfinite(transposed(0, 0));

    // Arguments are checked before the core is called.
    try {
        HardSoftIronCalibration3d::BulkProcess({}, {}, 0.0, 0.0, softIron, offset, 2);
        ok = false;
    } catch (const std::out_of_range& e) {
        std::printf("consumer-cpp: empty set rejected: %s\n", e.what());
    }
    if (!ok) {
        std::fprintf(stderr, "consumer-cpp: a check failed\n");
        return 1;
    }
    return 0;
}
