// Measurement selection over a run of samples, the harness acting as the
// host: it carries the kept count, the gravity vector and the accumulated
// turn from call to call.
//
// Besides the common checks: the result is 0 or 1; with no sample kept yet a
// dropped sample writes nothing and a kept one leaves the turn untouched;
// a sample kept later resets the turn to +0.0.
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "thulcara/hsi.h"

using namespace thulcara::fuzz;

namespace {
constexpr int kMaxSamples = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ThulcaraAlgorithms_initialize();
    ByteReader in(data, size);
    const std::uint8_t mode = in.byte();
    std::int32_t collected = (mode & 1u) != 0 ? in.anyInt32() : 0;
    const std::int32_t sampleRate = (mode & 2u) != 0 ? in.anyInt32() : 50;
    std::vector<double> gravity = {in.anyDouble(1.0), in.anyDouble(1.0), in.anyDouble(1.0)};
    double turn = (mode & 4u) != 0 ? in.anyDouble(0.05) : 0.0;
    // Mostly small rotation rates and tilts, so that samples get kept.
    const double rateScale = (mode & 8u) != 0 ? 10.0 : 0.5;

    for (int sample = 0; sample < kMaxSamples && !in.exhausted(); ++sample) {
        std::vector<double> measurement(9);
        for (auto& value : measurement) value = in.anyDouble(rateScale);
        std::vector<double> ypr = {in.anyDouble(180.0), in.anyDouble(15.0), in.anyDouble(15.0)};
        const std::vector<double> measurementBefore = measurement;
        const std::vector<double> yprBefore = ypr;

        GuardedArray gravityCell(3, gravity.data());
        GuardedArray turnCell(1, &turn);
        const std::uint32_t keep =
            TCHSI2D_shouldKeepMeasurement(measurement.data(), ypr.data(), collected,
                                          gravityCell.data(), turnCell.data(), sampleRate);
        gravityCell.verify("gravityVector guard", false);
        turnCell.verify("deltaTheta guard", false);
        check(sameBits(measurementBefore.data(), measurement.data(), 9),
              "currentMeasurement modified");
        check(sameBits(yprBefore.data(), ypr.data(), 3), "currentYpr modified");
        check(keep == 0 || keep == 1, "result neither 0 nor 1");
        if (collected == 0) {
            check(bitsOf(turnCell[0]) == bitsOf(turn), "first sample wrote deltaTheta");
            if (keep == 0) {
                check(sameBits(gravityCell.data(), gravity.data(), 3),
                      "dropped first sample wrote gravityVector");
            }
        } else if (keep == 1) {
            check(bitsOf(turnCell[0]) == 0, "kept sample did not reset deltaTheta to +0");
        }

        gravity.assign(gravityCell.data(), gravityCell.data() + 3);
        turn = turnCell[0];
        if (keep == 1 && collected < std::numeric_limits<std::int32_t>::max()) ++collected;
    }
    ThulcaraAlgorithms_terminate();
    return 0;
}
