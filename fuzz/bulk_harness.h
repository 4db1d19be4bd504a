// The checks shared by the bulk-calibration harnesses. One call on the
// fuzzed measurement sets, then, when the input asks for it, two more that
// must give the same bits: one with the attitude set cut down to N rows (the
// rows beyond N are never read), and one with every yaw changed (attitude
// enters only through the gravity direction, which does not depend on a
// finite yaw).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "thulcara/hsi.h"

namespace thulcara::fuzz {

/// Calls `calibrate(magnetic, attitude, result)` on wrappers over the sets
/// and checks guards, outputs written, inputs and records untouched.
template <class Calibrate>
GuardedResult runBulk(Calibrate&& calibrate, std::vector<double>& magnetic,
                      std::vector<double>& attitude, std::size_t readings,
                      std::size_t attitudeRows) {
    const std::vector<double> magneticBefore = magnetic;
    const std::vector<double> attitudeBefore = attitude;
    Wrapper magneticSet(magnetic.data(), readings, 3);
    Wrapper attitudeSet(attitude.data(), attitudeRows, 3);
    GuardedResult result;
    calibrate(magneticSet.get(), attitudeSet.get(), result);
    result.verify();
    check(sameBits(magneticBefore.data(), magnetic.data(), magnetic.size()),
          "magnetic measurements modified");
    check(sameBits(attitudeBefore.data(), attitude.data(), attitude.size()),
          "attitude measurements modified");
    for (const emxArray_real_T* record : {magneticSet.get(), attitudeSet.get()}) {
        check(record->dimensionCount == 2 && record->extents[1] == 3 && record->ownsElements == 0,
              "measurement record modified");
    }
    check(magneticSet.get()->elements == magnetic.data() &&
              magneticSet.get()->extents[0] == static_cast<std::int32_t>(readings),
          "magnetic record modified");
    check(attitudeSet.get()->elements == attitude.data() &&
              attitudeSet.get()->extents[0] == static_cast<std::int32_t>(attitudeRows),
          "attitude record modified");
    return result;
}

template <class Calibrate>
GuardedResult fuzzBulk(ByteReader& in, std::size_t maxReadings, bool planar,
                       Calibrate&& calibrate) {
    const std::uint8_t extraChecks = in.byte();
    MeasurementSets sets = readMeasurementSets(in, maxReadings, planar);
    GuardedResult result =
        runBulk(calibrate, sets.magnetic, sets.attitude, sets.readings, sets.attitudeRows);

    if ((extraChecks & 1u) != 0 && sets.attitudeRows > sets.readings) {
        std::vector<double> compact = sets.compactAttitude();
        GuardedResult again = runBulk(calibrate, sets.magnetic, compact, sets.readings,
                                      sets.readings);
        check(result.sameBitsAs(again), "result depends on attitude rows beyond N");
    }
    if ((extraChecks & 2u) != 0) {
        bool yawsFinite = true;
        std::vector<double> turned = sets.attitude;
        for (std::size_t i = 0; i < sets.attitudeRows; ++i) {
            yawsFinite = yawsFinite && std::isfinite(turned[i]);
            turned[i] = std::isfinite(turned[i]) ? turned[i] + 1.0 : 0.25;
        }
        if (yawsFinite) {
            GuardedResult again = runBulk(calibrate, sets.magnetic, turned, sets.readings,
                                          sets.attitudeRows);
            check(result.sameBitsAs(again), "result depends on yaw");
        }
    }
    return result;
}

}  // namespace thulcara::fuzz
