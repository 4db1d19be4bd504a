// Gravity direction from yaw, pitch and roll, on arbitrary angles.
//
// Besides the common checks: with finite angles the result is a unit vector
// that does not depend on yaw, bit for bit; a non-finite yaw or pitch makes
// all three components NaN; a non-finite roll (finite pitch) leaves the first
// component, which only pitch determines, and makes the other two NaN.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "thulcara/hsi.h"

using namespace thulcara::fuzz;

namespace {

// |g|² of a unit vector built from correctly rounded sines and cosines is 1
// within a few ulps.
constexpr double kUnitLengthTolerance = 16 * 2.220446049250313e-16;

void gravityOf(const std::vector<double>& ypr, GuardedArray& gravity) {
    const std::vector<double> before = ypr;
    TCHSI_computeGravityFromYpr(ypr.data(), gravity.data());
    gravity.verify("gravity guard or unwritten cell", true);
    check(sameBits(before.data(), ypr.data(), 3), "ypr modified");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ThulcaraAlgorithms_initialize();
    ByteReader in(data, size);
    for (int triple = 0; triple < 64 && !in.exhausted(); ++triple) {
        std::vector<double> ypr = {in.anyDouble(8.0), in.anyDouble(8.0), in.anyDouble(8.0)};
        GuardedArray gravity(3);
        gravityOf(ypr, gravity);

        const bool yawFinite = std::isfinite(ypr[0]);
        const bool pitchFinite = std::isfinite(ypr[1]);
        const bool rollFinite = std::isfinite(ypr[2]);
        if (!yawFinite || !pitchFinite) {
            check(allNaN(gravity.data(), 3), "non-finite yaw or pitch without NaN gravity");
            continue;
        }
        std::vector<double> levelYaw = {0.0, ypr[1], ypr[2]};
        GuardedArray reference(3);
        gravityOf(levelYaw, reference);
        if (!rollFinite) {
            check(std::isfinite(gravity[0]) && std::isnan(gravity[1]) && std::isnan(gravity[2]),
                  "non-finite roll: wrong NaN pattern");
            check(bitsOf(gravity[0]) == bitsOf(reference[0]), "first component depends on yaw");
            continue;
        }
        check(allFinite(gravity.data(), 3), "finite angles, non-finite gravity");
        check(sameBits(gravity.data(), reference.data(), 3), "gravity depends on yaw");
        const double length2 =
            gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2];
        check(std::fabs(length2 - 1.0) <= kUnitLengthTolerance, "gravity not a unit vector");
    }
    ThulcaraAlgorithms_terminate();
    return 0;
}
