/*
 * Turns a fitted calibration, the soft-iron matrix S and hard-iron offset h, into the text of one
 * of five target formats. exportCalibration rejects non-finite input and hands one shared
 * ExportResult to the writer for the chosen format, which fills in matrix, vector, formula, units
 * and text. A writer reports failure only by setting the error string, from which the dispatcher
 * derives ok at the end. The two autopilot writers first go through symmetricExport, which needs a
 * known input unit and reduces S to its symmetric factor; the C header, Matlab and JSON writers
 * keep the whole of S and accept an unknown unit. The parsers and name functions at the end
 * translate between user text and the enums.
 */
#include "thulcara/export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "thulcara/calibration.hpp"

namespace thulcara {

namespace {

constexpr double kMilligaussPerGauss = 1000.0;
// A rotation left out of a symmetric export above this angle gets a note:
// the autopilot's headings then differ from ours by up to that angle unless
// its board rotation accounts for it.
constexpr double kNotedRotationDegrees = 1.0;

// Names of the off-diagonal entries in both autopilots' parameter order:
// X = (x, y), Y = (x, z), Z = (y, z).
constexpr int kOffDiagonal[3][2] = {{0, 1}, {0, 2}, {1, 2}};

/// value with digits significant digits, '.' as decimal point whatever the
/// locale.
std::string number(double value, int digits, char style = 'g') {
    char text[64];
    // Spells "%.*g" or "%.*e", where the star takes its precision from the digits argument. Under
    // 'g' that counts significant digits, but under 'e' it counts places after the point, so 8
    // with 'e' gives nine significant digits.
    const char format[] = {'%', '.', '*', style, '\0'};
    std::snprintf(text, sizeof text, format, digits, value);
    std::string out(text);
    // snprintf writes the decimal separator of the current C locale. No digit grouping is
    // requested, so a comma here can only be that separator.
    std::replace(out.begin(), out.end(), ',', '.');
    return out;
}

/// The shortest decimal that reads back as the float nearest to value (the
/// autopilots store parameters as float).
std::string floatNumber(double value) {
    const float target = static_cast<float>(value);
    // At least the integer digits, so that %g writes 100 rather than 1e+02.
    const double magnitude = std::fabs(static_cast<double>(target));
    // 250.5 gives floor(2.39) + 1 = 3. Magnitudes below 1, zero included, take 1 without reaching
    // log10, which has no finite value at zero.
    const int integerDigits = magnitude >= 1.0 ? static_cast<int>(std::floor(std::log10(magnitude))) + 1 : 1;
    // Tries growing precision until the text reads back as the same float: 250.5 fails at three
    // digits ("250") and passes at four. Nine significant digits identify any float, so the last
    // resort after the loop needs no check. Values with more than nine integer digits skip the
    // loop and come out in exponent form.
    for (int digits = std::min(integerDigits, 9); digits < 9; ++digits) {
        const std::string text = number(static_cast<double>(target), digits);
        if (std::strtof(text.c_str(), nullptr) == target) return text;
    }
    return number(static_cast<double>(target), 9);
}

// Keeps a user comment on the single line it is given. Text after a line break would otherwise
// lose its comment marker and be read as a parameter row or as code.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// Accepts ASCII letters, digits and underscores with no leading digit. C keywords pass too, which
// is enough because the name only serves as a prefix: "int" becomes int_hard_iron.
bool isIdentifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Cofactor expansion along the first row. A matrix and its transpose have the same determinant, so
// the storage order does not matter here.
double determinant(const std::array<double, 9>& m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Wording for the units line of all five formats. Counts carry their scale, because the number
// means nothing without it, and an unknown unit gets a phrase since three of the formats can be
// written without one.
std::string unitText(const ExportOptions& options) {
    if (options.unit == Unit::Counts) {
        return "counts (" + number(options.countsPerUnit, 9) + " per " + unitName(options.countsUnit) +
               ")";
    }
    return options.unit == Unit::Unknown ? std::string("the unit of the readings calibrated")
                                         : std::string(unitName(options.unit));
}

/// The symmetric factor of S in the autopilot's unit, normalised to det = 1,
/// with the offsets; false (error set) when it cannot be formed.
bool symmetricExport(const HardSoftIron& calibration, const ExportOptions& options,
                     double systemUnitsPerGauss, ExportResult& result) {
    const double gauss = gaussPerInputUnit(options.unit, options.countsPerUnit, options.countsUnit);
    // The autopilots hold offsets in a fixed magnetic unit, so without a finite positive factor h
    // cannot be converted and the export stops before any field of the result but error is set.
    if (!std::isfinite(gauss) || gauss <= 0.0) {
        result.error = options.unit == Unit::Counts
                           ? "the readings are in counts: state the counts per unit to export to " +
                                 std::string(exportFormatName(options.format))
                           : "the readings' unit is not known: state it (uT, nT, mG, G or counts) to "
                             "export to " + std::string(exportFormatName(options.format));
        return false;
    }
    // A proper rotation has determinant 1 and a positive-definite matrix a positive one, so their
    // product cannot have a determinant of zero or less. This has to be settled before the split
    // below is used.
    if (determinant(calibration.softIron) <= 0.0) {
        result.error =
            "det S is not positive (an axis is flipped): the calibration has no symmetric "
            "positive-definite factor; check the sensor axes";
        return false;
    }
    const PolarSplit split = polarSplit(calibration.softIron);
    // raw in the system's unit r = u·m, with u = gauss·systemUnitsPerGauss
    // per input unit: P·(m − h) = (P/u)·(r − u·h).
    const double perInput = gauss * systemUnitsPerGauss;
    std::array<double, 9> m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The two halves of P agree to rounding; their mean is exactly symmetric.
            m[3 * r + c] = 0.5 * (split.symmetric[3 * r + c] + split.symmetric[3 * c + r]) / perInput;
        }
    }
    const double det = determinant(m);
    // Written as !(det > 0.0) so that NaN fails as well; the second test catches an overflow to
    // infinity. The cube root and division that follow rely on both.
    if (!(det > 0.0) || !std::isfinite(det)) {
        result.error = "the symmetric factor of S is not positive definite";
        return false;
    }
    // Scaling a 3 × 3 matrix by g multiplies its determinant by g³, hence the cube root. A
    // determinant of 0.064 gives g = 1 / 0.4 = 2.5, and 0.064 · 15.625 = 1. Only the overall gain
    // changes, not the direction of the corrected vector, and dividing the matrix by the stored
    // factor restores that gain.
    result.gainNormalisation = 1.0 / std::cbrt(det);
    for (double& v : m) v *= result.gainNormalisation;
    result.matrix = m;
    // The offset is multiplied by the unit factor where the matrix was divided by it, and it takes
    // no part in the normalisation because it is subtracted before the matrix applies. With
    // readings in microtesla (0.01 gauss each), an offset of 30 becomes 0.3 for PX4 and 300 for
    // ArduPilot.
    for (int k = 0; k < 3; ++k) result.vector[k] = calibration.hardIron[k] * perInput;
    result.droppedRotationDegrees = split.angleDegrees;
    // The threshold governs only the note. The angle itself is stored in the result and printed in
    // the file heading however small it is.
    if (split.angleDegrees > kNotedRotationDegrees) {
        result.notes.push_back("the fit's rotation of " + number(split.angleDegrees, 3) +
                               " degrees between magnetometer and attitude axes is left out (the "
                               "autopilot takes a symmetric matrix); its headings differ from the "
                               "calibration's by up to that angle unless the board rotation "
                               "accounts for it");
    }
    return true;
}

/// The opening comment lines of a symmetric export's parameter file: the
/// title, the user's comment, the formula and units, the rotation left out.
std::string symmetricExportHeading(const char* title, const ExportOptions& options,
                                   const ExportResult& result) {
    std::string t = std::string("# ") + title + "\n";
    if (!options.comment.empty()) t += "# " + oneLine(options.comment) + "\n";
    // Reads formula and units from the result, so a writer must set both before asking for the
    // heading.
    t += "# " + result.formula + "\n# " + result.units + "\n";
    t += "# symmetric factor of S; rotation left out: " + number(result.droppedRotationDegrees, 4) +
         " degrees\n";
    return t;
}

void px4(const HardSoftIron& calibration, const ExportOptions& options, ExportResult& result) {
    // A negative index means none was chosen. PX4 numbers its magnetometers from 0, so the first
    // one is the default.
    const int index = options.compassIndex < 0 ? 0 : options.compassIndex;
    if (index > 3) {
        result.error = "px4 compass index " + std::to_string(index) + " is outside 0-3";
        return;
    }
    // PX4 works in gauss, hence a factor of 1. On failure the error is already set and the writer
    // just leaves.
    if (!symmetricExport(calibration, options, 1.0, result)) return;
    const std::string prefix = "CAL_MAG" + std::to_string(index) + "_";
    const char* axes[3] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k) {
        result.parameters.push_back({prefix + axes[k] + "OFF", result.vector[k]});
    }
    for (int k = 0; k < 3; ++k) {
        // Index 4 · k picks entries 0, 4 and 8, the diagonal of a row-major 3 × 3 matrix.
        result.parameters.push_back({prefix + axes[k] + "SCALE", result.matrix[4 * k]});
    }
    for (int k = 0; k < 3; ++k) {
        // Reads the upper triangle, entries 1, 2 and 5 for k = 0, 1, 2. The matrix was made
        // exactly symmetric, so the lower triangle would give the same values.
        result.parameters.push_back(
            {prefix + axes[k] + "ODIAG", result.matrix[3 * kOffDiagonal[k][0] + kOffDiagonal[k][1]]});
    }
    result.formula = "corrected = Scale · (raw − offset), Scale symmetric: diagonal " + prefix +
                     "{X,Y,Z}SCALE, (x,y) XODIAG, (x,z) YODIAG, (y,z) ZODIAG; offset " + prefix +
                     "{X,Y,Z}OFF";
    result.units = "raw and offset in gauss (readings in " + unitText(options) + " × " +
                   number(gaussPerInputUnit(options.unit, options.countsPerUnit, options.countsUnit), 9) +
                   "), Scale unitless, det(Scale) = 1";
    result.fileExtension = exportFileExtension(ExportFormat::Px4);
    std::string& t = result.text;
    t = symmetricExportHeading("PX4 magnetometer calibration exported by thulcara-hsi",
                               options, result);
    t += "# Vehicle-Id\tComponent-Id\tName\tValue\tType\n";
    for (const ExportParameter& p : result.parameters) {
        // Rows follow the tab-separated columns of the header line above and share the same ids
        // and type; only name and value differ. The order is offsets, diagonal, off-diagonals, as
        // they were pushed.
        t += "1\t1\t" + p.name + "\t" + floatNumber(p.value) + "\t9\n";
    }
}

void ardupilot(const HardSoftIron& calibration, const ExportOptions& options, ExportResult& result) {
    // Numbering starts at 1 here, unlike PX4, so the default for an unset index is 1 and an
    // explicit 0 is refused.
    const int index = options.compassIndex < 0 ? 1 : options.compassIndex;
    if (index < 1 || index > 3) {
        result.error = "ardupilot compass index " + std::to_string(index) + " is outside 1-3";
        return;
    }
    // Asks for milligauss, which makes the offsets a thousand times the PX4 ones. The matrix comes
    // out the same for both autopilots, since normalising its determinant cancels the unit.
    if (!symmetricExport(calibration, options, kMilligaussPerGauss, result)) return;
    // ArduPilot adds its offsets: offsets = −h.
    for (double& v : result.vector) v = -v;
    // The first compass has no number in its parameter names: index 1 gives COMPASS_OFS_X, index 2
    // gives COMPASS_OFS2_X.
    const std::string suffix = index == 1 ? "" : std::to_string(index);
    const char* axes[3] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k) {
        result.parameters.push_back({"COMPASS_OFS" + suffix + "_" + axes[k], result.vector[k]});
    }
    for (int k = 0; k < 3; ++k) {
        result.parameters.push_back({"COMPASS_DIA" + suffix + "_" + axes[k], result.matrix[4 * k]});
    }
    for (int k = 0; k < 3; ++k) {
        result.parameters.push_back({"COMPASS_ODI" + suffix + "_" + axes[k],
                                     result.matrix[3 * kOffDiagonal[k][0] + kOffDiagonal[k][1]]});
    }
    result.formula = "corrected = M · (raw + offsets), M symmetric: diagonal COMPASS_DIA" + suffix +
                     "_{X,Y,Z}, (x,y) COMPASS_ODI" + suffix + "_X, (x,z) _Y, (y,z) _Z; offsets COMPASS_OFS" +
                     suffix + "_{X,Y,Z} = −h";
    result.units = "raw and offsets in milligauss (readings in " + unitText(options) + " × " +
                   number(gaussPerInputUnit(options.unit, options.countsPerUnit, options.countsUnit) *
                              kMilligaussPerGauss,
                          9) +
                   "), M unitless, det(M) = 1; COMPASS_SCALE" + suffix + " is not set";
    result.fileExtension = exportFileExtension(ExportFormat::ArduPilot);
    std::string& t = result.text;
    t = symmetricExportHeading("ArduPilot compass calibration exported by thulcara-hsi",
                               options, result);
    for (const ExportParameter& p : result.parameters) {
        t += p.name + "," + floatNumber(p.value) + "\n";
    }
}

void cHeader(const HardSoftIron& calibration, const ExportOptions& options, ExportResult& result) {
    // The identifier becomes part of the include guard and both array names, so it is checked
    // before any text is built.
    if (!isIdentifier(options.identifier)) {
        result.error = "'" + options.identifier + "' is not a C identifier";
        return;
    }
    result.matrix = calibration.softIron;
    result.vector = calibration.hardIron;
    result.formula = "calibrated[r] = sum over c of soft_iron[r][c] * (raw[c] - hard_iron[c])";
    result.units = "raw and hard_iron in " + unitText(options) +
                   "; calibrated in gauss, scaled to the reference field's intensity";
    result.fileExtension = exportFileExtension(ExportFormat::CHeader);
    std::string guard = options.identifier + "_CALIBRATION_H";
    // Upper-cases ASCII letters by hand, independent of the locale: "mag0" yields the guard
    // MAG0_CALIBRATION_H.
    std::transform(guard.begin(), guard.end(), guard.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    const std::string& id = options.identifier;
    std::string& t = result.text;
    t = "/* Magnetometer calibration exported by thulcara-hsi.\n";
    if (!options.comment.empty()) t += " * " + oneLine(options.comment) + "\n";
    t += " *\n"
         " *   calibrated = soft_iron * (raw - hard_iron)\n"
         " *   " + result.formula + "\n"
         " *\n"
         " * raw: a magnetometer reading in sensor axes x, y, z; " + result.units + ".\n"
         " * soft_iron is row-major: soft_iron[row][column]; hard_iron[axis].\n"
         " * The values are the double-precision calibration rounded to float.\n"
         " */\n";
    t += "#ifndef " + guard + "\n#define " + guard + "\n\n";
    t += "static const float " + id + "_hard_iron[3] = {";
    for (int k = 0; k < 3; ++k) {
        // Rounds to float first, then prints nine significant digits, enough for the compiler to
        // recover that same float. The 'e' style matters: it keeps a decimal point and exponent in
        // the literal, whereas 'g' would print 1 as "1", and "1f" is not valid C.
        t += (k ? ", " : "") + number(static_cast<float>(calibration.hardIron[k]), 8, 'e') + "f";
    }
    t += "};\n\nstatic const float " + id + "_soft_iron[3][3] = {\n";
    for (int r = 0; r < 3; ++r) {
        t += "    {";
        for (int c = 0; c < 3; ++c) {
            t += (c ? ", " : "") + number(static_cast<float>(calibration.softIron[3 * r + c]), 8, 'e') +
                 "f";
        }
        t += r < 2 ? "},\n" : "}\n";
    }
    t += "};\n\n#endif /* " + guard + " */\n";
}

void matlab(const HardSoftIron& calibration, const ExportOptions& options, ExportResult& result) {
    for (int r = 0; r < 3; ++r) {
        // Stores the transpose, because transposing S · (m − h) for a column vector gives (m − h)'
        // · S' for a row vector. The entry of S at row 0, column 1 lands at row 1, column 0, so
        // result.matrix holds S' for this format and not S.
        for (int c = 0; c < 3; ++c) result.matrix[3 * r + c] = calibration.softIron[3 * c + r];
    }
    result.vector = calibration.hardIron;
    result.formula = "calibrated = (m - b) * A for row vectors m (N x 3), A = S' and b = h";
    result.units = "m and b in " + unitText(options) + "; calibrated in gauss";
    result.fileExtension = exportFileExtension(ExportFormat::Matlab);
    std::string& t = result.text;
    t = "% Magnetometer calibration exported by thulcara-hsi.\n";
    if (!options.comment.empty()) t += "% " + oneLine(options.comment) + "\n";
    t += "% " + result.formula + ";\n% " + result.units + ".\n";
    t += "A = [";
    for (int r = 0; r < 3; ++r) {
        // Seventeen significant digits let a double be read back unchanged. Spaces separate
        // columns and semicolons separate rows.
        for (int c = 0; c < 3; ++c) t += (c ? " " : "") + number(result.matrix[3 * r + c], 17);
        t += r < 2 ? "; " : "];\n";
    }
    t += "b = [" + number(result.vector[0], 17) + " " + number(result.vector[1], 17) + " " +
         number(result.vector[2], 17) + "];\n";
}

void json(const HardSoftIron& calibration, const ExportOptions& options, ExportResult& result) {
    result.matrix = calibration.softIron;
    result.vector = calibration.hardIron;
    result.formula = "calibrated = softIron · (m − hardIron)";
    result.units = "m and hardIron in " + unitText(options) + "; calibrated in gauss";
    result.fileExtension = exportFileExtension(ExportFormat::Json);
    // These factors are written as split, in the units of S. The symmetric one is neither
    // converted to an autopilot's unit nor normalised, so it differs from the matrix of a PX4 or
    // ArduPilot export by a constant factor.
    const PolarSplit split = polarSplit(calibration.softIron);
    const auto matrixText = [](const std::array<double, 9>& m) {
        std::string s = "[";
        for (int r = 0; r < 3; ++r) {
            s += r ? ", [" : "[";
            for (int c = 0; c < 3; ++c) s += (c ? ", " : "") + number(m[3 * r + c], 17);
            s += "]";
        }
        return s + "]";
    };
    const auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') q += '\\';
            // The cast matters where char is signed: bytes of 0x80 and above would be negative,
            // compare below 0x20 and be dropped, losing every non-ASCII UTF-8 character. Quotes
            // and backslashes are not control characters, so the skip cannot strand an escape
            // added just before.
            if (static_cast<unsigned char>(c) < 0x20) continue;  // no control characters
            q += c;
        }
        return q + "\"";
    };
    const double gauss = gaussPerInputUnit(options.unit, options.countsPerUnit, options.countsUnit);
    std::string& t = result.text;
    t = "{\n  \"format\": \"thulcara-hsi calibration\",\n";
    // oneLine has to run first. It turns a line break into a space, while quoted alone would
    // delete it and join the words on either side.
    if (!options.comment.empty()) t += "  \"comment\": " + quoted(oneLine(options.comment)) + ",\n";
    t += "  \"formula\": \"calibrated = softIron * (m - hardIron)\",\n";
    t += "  \"softIronLayout\": \"row-major: softIron[row][column]\",\n";
    t += "  \"softIron\": " + matrixText(calibration.softIron) + ",\n";
    t += "  \"hardIron\": [" + number(calibration.hardIron[0], 17) + ", " +
         number(calibration.hardIron[1], 17) + ", " + number(calibration.hardIron[2], 17) + "],\n";
    t += "  \"inputUnit\": " + quoted(options.unit == Unit::Unknown ? "unknown" : unitName(options.unit)) +
         ",\n";
    // JSON has no notation for NaN or infinity, so a factor that is not finite is written as null.
    t += "  \"gaussPerInputUnit\": " + (std::isfinite(gauss) ? number(gauss, 17) : std::string("null")) +
         ",\n";
    t += "  \"outputUnit\": \"gauss\",\n";
    t += "  \"symmetricSoftIron\": " + matrixText(split.symmetric) + ",\n";
    t += "  \"rotation\": " + matrixText(split.rotation) + ",\n";
    t += "  \"rotationDegrees\": " + number(split.angleDegrees, 17) + "\n}\n";
}

}  // namespace

ExportResult exportCalibration(const HardSoftIron& calibration, const ExportOptions& options) {
    ExportResult result;
    // Checked ahead of the switch because the writers do not test the values themselves, and a NaN
    // or infinity would be printed as a word that is no number in C or JSON.
    if (!isFinite(calibration)) {
        result.error = "the calibration is not finite: nothing to export";
        return result;
    }
    switch (options.format) {
        case ExportFormat::Px4: px4(calibration, options, result); break;
        case ExportFormat::ArduPilot: ardupilot(calibration, options, result); break;
        case ExportFormat::CHeader: cHeader(calibration, options, result); break;
        case ExportFormat::Matlab: matlab(calibration, options, result); break;
        case ExportFormat::Json: json(calibration, options, result); break;
    }
    result.ok = result.error.empty();
    if (!result.ok) {
        // Returns a fresh result holding only the message, so nothing a writer filled in before
        // failing reaches the caller.
        ExportResult failed;
        failed.error = result.error;
        return failed;
    }
    return result;
}

// Matches without regard to ASCII case and accepts "c" as a short form of "c-header". On an
// unrecognised name it returns false and leaves format as it was.
bool parseExportFormat(std::string_view text, ExportFormat& format) {
    std::string name;
    for (char c : text) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (name == "px4") format = ExportFormat::Px4;
    else if (name == "ardupilot") format = ExportFormat::ArduPilot;
    else if (name == "c-header" || name == "c") format = ExportFormat::CHeader;
    else if (name == "matlab") format = ExportFormat::Matlab;
    else if (name == "json") format = ExportFormat::Json;
    else return false;
    return true;
}

const char* exportFileExtension(ExportFormat format) {
    switch (format) {
        case ExportFormat::Px4: return ".params";
        case ExportFormat::ArduPilot: return ".param";
        case ExportFormat::CHeader: return ".h";
        case ExportFormat::Matlab: return ".m";
        // Json leaves the switch and shares the final return, which also covers a value outside
        // the enumerators.
        case ExportFormat::Json: break;
    }
    return ".json";
}

// Each name returned here is one that parseExportFormat accepts, so a format survives the trip to
// text and back. Keep the two in step when adding a format.
const char* exportFormatName(ExportFormat format) {
    switch (format) {
        case ExportFormat::Px4: return "px4";
        case ExportFormat::ArduPilot: return "ardupilot";
        case ExportFormat::CHeader: return "c-header";
        case ExportFormat::Matlab: return "matlab";
        case ExportFormat::Json: break;
    }
    return "json";
}

// Folds ASCII case before comparing, so "mG" and "MG" both mean milligauss. An unrecognised name
// returns false with unit untouched, and no spelling yields Unit::Unknown.
bool parseUnitName(std::string_view text, Unit& unit) {
    std::string name;
    for (char c : text) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // The escaped spellings are the UTF-8 forms of the micro sign and the Greek letter mu, which
    // look alike when typed. The case folding above alters only A to Z, so their bytes arrive here
    // intact.
    if (name == "ut" || name == "\xc2\xb5t" || name == "\xce\xbct" || name == "microtesla") unit = Unit::Microtesla;
    else if (name == "nt" || name == "nanotesla") unit = Unit::Nanotesla;
    else if (name == "t" || name == "tesla") unit = Unit::Tesla;
    else if (name == "mg" || name == "milligauss") unit = Unit::Milligauss;
    else if (name == "g" || name == "gauss") unit = Unit::Gauss;
    else if (name == "counts" || name == "count") unit = Unit::Counts;
    else return false;
    return true;
}

}  // namespace thulcara
