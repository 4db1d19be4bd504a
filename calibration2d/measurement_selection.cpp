// Placeholder until the measurement selection lands: drops every sample.
#include "calibration2d/measurement_selection.h"

namespace thulcara {

std::uint32_t shouldKeepMeasurement(const double*, const double*, std::int32_t, double*, double*,
                                    std::int32_t) {
    return 0;
}

}  // namespace thulcara
