/// @file
/// Exports of a calibration in the form other systems load: autopilot
/// parameter files, a C header for firmware, MATLAB-style A and b, and our
/// own JSON.
///
/// Our calibration is calibrated = S · (m − h): m a raw reading in the
/// readings' unit, h in that unit, S general 3×3 (row-major) mapping to gauss
/// scaled to the reference intensity. Each format writes the numbers in the
/// system's own convention:
///
///   px4        corrected = Scale · (raw − offset), raw in gauss.
///              Parameters CAL_MAGn_{X,Y,Z}OFF = offset (gauss),
///              CAL_MAGn_{X,Y,Z}SCALE = diagonal of Scale, CAL_MAGn_XODIAG =
///              Scale(x,y), _YODIAG = Scale(x,z), _ZODIAG = Scale(y,z);
///              a .params file: "vehicle<TAB>component<TAB>name<TAB>value<TAB>9".
///   ardupilot  corrected = M · (raw + offsets), raw in milligauss, so
///              offsets = −h. COMPASS_OFS_{X,Y,Z}, COMPASS_DIA_{X,Y,Z},
///              COMPASS_ODI_X = M(x,y), _Y = M(x,z), _Z = M(y,z) (OFS2/DIA2/
///              ODI2 and …3 for the second and third compass); a .param file
///              of NAME,VALUE lines.
///   c-header   float hard_iron[3] and soft_iron[3][3] (row-major) with the
///              formula calibrated = soft_iron · (raw − hard_iron) in a
///              comment, raw in the readings' unit, calibrated in gauss.
///   matlab     calibrated = (m − b) · A for row vectors m: A = Sᵀ, b = h.
///   json       S and h with their layout and units, and the polar split.
///
/// The autopilots take a symmetric matrix near the identity and handle the
/// mounting rotation themselves (board rotation parameters). Their exports
/// therefore write the symmetric polar factor P of S = Q·P (Q a rotation,
/// P symmetric positive definite), converted to the system's unit and
/// divided by det(P)^(1/3) so that det = 1: the calibrated field keeps the
/// sensor's own mean gain instead of the reference intensity. The angle of
/// the rotation Q left out is reported. Headings do not depend on that gain,
/// and P gives the same headings as S up to the rotation Q.
///
/// Pure functions: no I/O, no state. The caller writes ExportResult::text.
#pragma once

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "thulcara/hsi_export.h"
#include "thulcara/types.hpp"

namespace thulcara {

/// The systems a calibration can be exported to.
enum class ExportFormat { Px4, ArduPilot, CHeader, Matlab, Json };

/// How to export.
struct ExportOptions {
    ExportFormat format = ExportFormat::Json;
    /// Unit of the raw readings (the calibration's input unit). Needed by
    /// px4 and ardupilot (to convert to gauss and milligauss); stated in the
    /// other formats when known. Default Unknown.
    Unit unit = Unit::Unknown;
    /// For Unit::Counts: counts per countsUnit (e.g. 1090 counts per gauss).
    double countsPerUnit = std::numeric_limits<double>::quiet_NaN();
    /// The physical unit countsPerUnit refers to. Default Gauss.
    Unit countsUnit = Unit::Gauss;
    /// The compass in the system's own numbering: px4 0–3 (CAL_MAG0…3),
    /// ardupilot 1–3 (COMPASS_…, COMPASS_…2, COMPASS_…3). −1: the first.
    int compassIndex = -1;
    /// Prefix of the C header's names (a C identifier). Default "thulcara_hsi".
    std::string identifier = "thulcara_hsi";
    /// A line placed in the file's leading comment (e.g. where the
    /// calibration came from); "" for none. Line ends are replaced by spaces.
    std::string comment;
};

/// One autopilot parameter as written.
struct ExportParameter {
    std::string name;
    double value = 0.0;
};

/// An export: the file text and the numbers in it.
struct ExportResult {
    bool ok = false;
    std::string error;           ///< why nothing was exported ("" when ok)
    std::string text;            ///< the file's content
    std::string fileExtension;   ///< ".params", ".param", ".h", ".m" or ".json"
    std::vector<ExportParameter> parameters;  ///< autopilot parameters in file order
    /// The matrix as the system applies it (row-major): Scale, M, soft_iron,
    /// A (= Sᵀ) or S.
    std::array<double, 9> matrix{};
    /// The vector as the system applies it: offset (gauss), offsets
    /// (milligauss, = −h), hard_iron, b or h.
    Vec3 vector{};
    std::string formula;               ///< the system's formula, one line
    std::string units;                 ///< units of raw and result, one line
    double droppedRotationDegrees = 0.0;  ///< angle of Q left out (autopilots; else 0)
    double gainNormalisation = 1.0;    ///< factor applied to P/unit so that det = 1 (autopilots)
    std::vector<std::string> notes;    ///< plain warnings (e.g. a large rotation left out)
};

/// Exports calibration (in: S row-major and h, in the readings' unit; S maps
/// to gauss) as options say. Fails (ok false, error set, no text) for a
/// calibration that is not finite; for px4 and ardupilot also when the unit
/// is unknown (or counts without a count scale), when det S ≤ 0 (the
/// symmetric factor would not be positive definite: an axis is flipped), or
/// for a compass index outside the system's range; for c-header when the
/// identifier is not a C identifier.
[[nodiscard]] THULCARA_HSI_API ExportResult exportCalibration(const HardSoftIron& calibration,
                                                             const ExportOptions& options);

/// The format named by text ("px4", "ardupilot", "c-header", "matlab",
/// "json"; any case). False for anything else.
[[nodiscard]] THULCARA_HSI_API bool parseExportFormat(std::string_view text, ExportFormat& format);

/// The file extension of a format's file: ".params", ".param", ".h", ".m"
/// or ".json" (the same as ExportResult::fileExtension).
[[nodiscard]] THULCARA_HSI_API const char* exportFileExtension(ExportFormat format);

/// The name of a format as parseExportFormat takes it.
[[nodiscard]] THULCARA_HSI_API const char* exportFormatName(ExportFormat format);

/// The unit named by text ("uT", "nT", "T", "mG", "G", "counts"; "µT" and
/// "gauss", "milligauss", "microtesla", "nanotesla", "tesla" too; any case).
/// False for anything else (Unknown is never returned).
[[nodiscard]] THULCARA_HSI_API bool parseUnitName(std::string_view text, Unit& unit);

}  // namespace thulcara
