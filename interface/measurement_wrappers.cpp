/*
 * Makes the magnetic wrapper and then the attitude wrapper through one helper, so both get three
 * columns and the same null check.
 */
#include "interface/measurement_wrappers.h"

#include <new>

namespace thulcara {

namespace {

constexpr std::int32_t kMeasurementColumns = 3;

}  // namespace

MeasurementWrappers::MeasurementWrappers(std::span<double> arrangedMagnetic,
                                         std::span<double> arrangedAttitudes, std::int32_t rows)
    : magnetic_(wrap(arrangedMagnetic, rows)), attitudes_(wrap(arrangedAttitudes, rows)) {}

MeasurementWrappers::Wrapper MeasurementWrappers::wrap(std::span<double> arranged,
                                                       std::int32_t rows) {
    Wrapper wrapper(emxCreateWrapper_real_T(arranged.data(), rows, kMeasurementColumns));
    // When the second call throws, magnetic_ is already constructed and its deleter still runs.
    if (!wrapper) {
        throw std::bad_alloc();
    }
    return wrapper;
}

}  // namespace thulcara
