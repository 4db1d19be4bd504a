// 3D bulk calibration with the start state chosen by a method number: any
// method, latitude, longitude and measurement sets (see bulk_harness.h).
// With no readings and a method other than 1 or 2 the start is all zeros and
// no iteration runs, so every output is +0.0.
#include <cstdint>

#include "fuzz/bulk_harness.h"
#include "thulcara/hsi.h"

using namespace thulcara::fuzz;

namespace {
constexpr std::size_t kMaxReadings = 200;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ThulcaraAlgorithms_initialize();
    ByteReader in(data, size);
    const double latitude = in.anyDouble(90.0);
    const double longitude = in.anyDouble(180.0);
    const std::uint8_t methodChoice = in.byte();
    const std::int32_t method = (methodChoice & 1u) != 0 ? 1 + ((methodChoice >> 1) & 1)
                                                         : in.anyInt32();
    std::size_t readings = 0;
    const GuardedResult result = fuzzBulk(
        in, kMaxReadings, false,
        [&](const emxArray_real_T* magnetic, const emxArray_real_T* attitude,
            GuardedResult& out) {
            readings = static_cast<std::size_t>(magnetic->extents[0]);
            TCHSI3DBULK_process(magnetic, attitude, latitude, longitude, method,
                                out.matrix.data(), out.vector.data());
        });
    if (readings == 0 && method != 1 && method != 2) {
        for (int i = 0; i < 9; ++i) check(bitsOf(result.matrix[i]) == 0, "N = 0: matrix not +0");
        for (int i = 0; i < 3; ++i) check(bitsOf(result.vector[i]) == 0, "N = 0: vector not +0");
    }
    ThulcaraAlgorithms_terminate();
    return 0;
}
