// The readers of the files the tool takes back: a saved calibration (apply
// --calibration) and a 13-element start state (calibrate3d --x0), on
// arbitrary text. Besides no crash, no sanitizer report and no exception: a
// reader that succeeds gives only finite numbers, and a reader that fails
// says why and leaves its output as it was.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/report_json.h"

using namespace thulcara::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    thulcara::tool::Calibration calibration{};
    calibration.softIron.fill(7.0);
    calibration.hardIron = {7.0, 7.0, 7.0};
    const thulcara::tool::Calibration before = calibration;
    std::string error;
    if (thulcara::tool::calibrationFromJson(text, calibration, error)) {
        check(allFinite(calibration.softIron.data(), 9) && allFinite(calibration.hardIron.data(), 3),
              "saved calibration read with a non-finite number");
    } else {
        check(!error.empty(), "saved calibration refused without a reason");
        check(std::memcmp(&calibration, &before, sizeof calibration) == 0,
              "refused saved calibration changed the output");
    }

    std::array<double, 13> state{};
    state.fill(7.0);
    const std::array<double, 13> initial = state;
    error.clear();
    if (thulcara::tool::parseInitialState(text, state, error)) {
        check(allFinite(state.data(), state.size()), "start state read with a non-finite number");
    } else {
        check(!error.empty(), "start state refused without a reason");
        check(state == initial, "refused start state changed the output");
    }
    return 0;
}
