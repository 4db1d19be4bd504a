// 3D bulk calibration from a caller-supplied start state: any state,
// latitude, longitude and measurement sets (see bulk_harness.h). With no
// readings no iteration runs and the outputs are the start state's S
// (column-major) and h, bit for bit.
#include <cstdint>
#include <vector>

#include "fuzz/bulk_harness.h"
#include "thulcara/hsi.h"

using namespace thulcara::fuzz;

namespace {
constexpr std::size_t kMaxReadings = 200;
// Column-major S from the state layout.
constexpr int kColumnMajorSource[9] = {0, 5, 7, 3, 1, 8, 4, 6, 2};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ThulcaraAlgorithms_initialize();
    ByteReader in(data, size);
    const double latitude = in.anyDouble(90.0);
    const double longitude = in.anyDouble(180.0);
    // Mostly a plausible start (identity-like S, small h), sometimes anything.
    std::vector<double> x0(13);
    const bool arbitraryStart = (in.byte() & 3u) == 0;
    for (int i = 0; i < 13; ++i) {
        x0[i] = arbitraryStart ? in.anyDouble(50.0) : (i < 3 ? 1.0 : 0.0) + in.moderate(0.1);
    }
    const std::vector<double> x0Before = x0;
    std::size_t readings = 0;
    const GuardedResult result = fuzzBulk(
        in, kMaxReadings, false,
        [&](const emxArray_real_T* magnetic, const emxArray_real_T* attitude,
            GuardedResult& out) {
            readings = static_cast<std::size_t>(magnetic->extents[0]);
            TCHSI3DBULK_process_x0(x0.data(), magnetic, attitude, latitude, longitude,
                                   out.matrix.data(), out.vector.data());
        });
    check(sameBits(x0Before.data(), x0.data(), 13), "x0 modified");
    if (readings == 0) {
        for (int i = 0; i < 9; ++i) {
            check(bitsOf(result.matrix[i]) == bitsOf(x0[kColumnMajorSource[i]]),
                  "N = 0: matrix is not the start state");
        }
        for (int i = 0; i < 3; ++i) {
            check(bitsOf(result.vector[i]) == bitsOf(x0[9 + i]),
                  "N = 0: vector is not the start state");
        }
    }
    ThulcaraAlgorithms_terminate();
    return 0;
}
