// The pair of emxArray_real_T wrappers over arranged measurement sets that the
// bulk calibrations take, released on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "thulcara/hsi.h"

namespace thulcara {

/// Wraps two N×3 column-major arrays owned by the caller, magnetic first, and
/// releases both wrappers (magnetic first) by release() or on destruction.
/// The arrays must outlive the wrappers and hold at least 3·rows elements.
class MeasurementWrappers {
public:
    /// Throws std::bad_alloc when a wrapper cannot be made; a wrapper already
    /// made is released.
    MeasurementWrappers(std::span<double> arrangedMagnetic, std::span<double> arrangedAttitudes,
                        std::int32_t rows);
    ~MeasurementWrappers() { release(); }
    MeasurementWrappers(const MeasurementWrappers&) = delete;
    MeasurementWrappers& operator=(const MeasurementWrappers&) = delete;

    const emxArray_real_T* magnetic() const { return magnetic_.get(); }
    const emxArray_real_T* attitudes() const { return attitudes_.get(); }

    /// Releases the magnetic wrapper, then the attitude wrapper. Idempotent.
    void release() {
        magnetic_.reset();
        attitudes_.reset();
    }

private:
    struct Destroy {
        void operator()(emxArray_real_T* array) const { emxDestroyArray_real_T(array); }
    };
    using Wrapper = std::unique_ptr<emxArray_real_T, Destroy>;

    static Wrapper wrap(std::span<double> arranged, std::int32_t rows);

    Wrapper magnetic_;
    Wrapper attitudes_;
};

/// Calls ThulcaraAlgorithms_initialize on construction and
/// ThulcaraAlgorithms_terminate on destruction: the bracket around every
/// entry point call of the object layer.
class LibraryBracket {
public:
    LibraryBracket() { ThulcaraAlgorithms_initialize(); }
    ~LibraryBracket() { ThulcaraAlgorithms_terminate(); }
    LibraryBracket(const LibraryBracket&) = delete;
    LibraryBracket& operator=(const LibraryBracket&) = delete;
};

}  // namespace thulcara
