// 2D bulk calibration: any latitude, longitude and measurement sets, mostly
// plausible turns about the vertical (see bulk_harness.h). With no readings
// the set cannot be fitted and every output is NaN.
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
    std::size_t readings = 0;
    const GuardedResult result = fuzzBulk(
        in, kMaxReadings, true,
        [&](const emxArray_real_T* magnetic, const emxArray_real_T* attitude,
            GuardedResult& out) {
            readings = static_cast<std::size_t>(magnetic->extents[0]);
            TCHSI2D_bulkProcess(magnetic, attitude, latitude, longitude, out.matrix.data(),
                                out.vector.data());
        });
    if (readings == 0) {
        check(allNaN(result.matrix.data(), 9) && allNaN(result.vector.data(), 3),
              "N = 0: outputs not NaN");
    }
    ThulcaraAlgorithms_terminate();
    return 0;
}
