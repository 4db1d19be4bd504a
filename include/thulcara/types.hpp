/// @file
/// Value types shared by the high-level C++ API of Thulcara HSI (calibration,
/// quality report, log reading, exports).
///
/// A raw magnetic reading m (any consistent unit) is calibrated as
///
///     calibrated = softIron · (m − hardIron)
///
/// softIron (S) is row-major: S(r, c) at index 3r + c. hardIron (h) is in the
/// unit of the readings. The calibrated field is in gauss, scaled to the
/// reference field's intensity, unless a function states otherwise.
#pragma once

#include <array>

namespace thulcara {

/// A vector of three doubles: a reading (x, y, z in sensor axes), a gravity
/// direction, or an attitude (yaw, pitch, roll in radians).
using Vec3 = std::array<double, 3>;

/// A hard- and soft-iron calibration: calibrated = softIron · (m − hardIron).
struct HardSoftIron {
    std::array<double, 9> softIron{};  ///< S row-major, S(r, c) at 3r + c; input unit → gauss
    Vec3 hardIron{};                   ///< h, in the unit of the readings
};

/// The unit of raw magnetic readings. Counts need a stated counts-per-unit
/// elsewhere (see the options that take a Unit).
enum class Unit {
    Unknown,     ///< not stated: results stay in the readings' own unit
    Microtesla,  ///< µT (1 µT = 0.01 G)
    Nanotesla,   ///< nT (1 nT = 1e-5 G)
    Tesla,       ///< T (1 T = 1e4 G)
    Milligauss,  ///< mG (1 mG = 1e-3 G)
    Gauss,       ///< G
    Counts       ///< raw sensor counts
};

}  // namespace thulcara
