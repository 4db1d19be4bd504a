/*
 * Exports calibrations as text, reads the text back and checks that the system it is written for
 * would compute the right headings. For each format an apply function parses the numbers and
 * corrects raw readings with that system's own formula. The round-trip test compares the result
 * with applyCalibration on a recorded log and a generated one, both built once and then shared. It
 * compares headings rather than vectors, because some exports drop the overall gain and the
 * rotation. The other tests cover parameter names and scaling, refused requests with their
 * messages, and non-finite calibrations.
 */
#include "thulcara/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"

namespace thulcara {
namespace {

constexpr double kLatitude = 52.51;   // Berlin, where the recorded logs were taken
constexpr double kLongitude = 13.33;
constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;
// Heading agreement: the autopilots and the C header hold float values and
// compute in float (24-bit mantissa, ~6e-8 relative; a reading minus a hard
// iron of similar size loses a few bits more): 2e-4 degrees bounds that with
// margin. MATLAB and JSON carry 17 digits and compute in double: 1e-9 degrees.
constexpr double kFloatHeadingDegrees = 2e-4;
constexpr double kDoubleHeadingDegrees = 1e-9;

// ---- the systems' formulas, written from their documentation -----------------

/// Numbers in text from position start, in order (any separators).
std::vector<double> numbersAfter(const std::string& text, const std::string& key, std::size_t count) {
    // Scanning starts right behind the first occurrence of key, so the key has to include any
    // digits that are not data, and the text between the wanted numbers must hold no digit, sign
    // or point of its own.
    std::size_t position = text.find(key);
    EXPECT_NE(position, std::string::npos) << key;
    position += key.size();
    std::vector<double> out;
    const char* p = text.c_str() + position;
    while (out.size() < count && *p != '\0') {
        if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.') {
            char* end = nullptr;
            out.push_back(std::strtod(p, &end));
            // strtod leaves end behind the whole number, exponent included, so 1.5e-3 is taken as
            // one value and not as 1.5 and -3.
            p = end;
        } else {
            ++p;
        }
    }
    // Text that ends early leaves fewer than count values, and this is where that is reported.
    EXPECT_EQ(out.size(), count) << key;
    return out;
}

/// NAME → value of a parameter file: PX4 "1<TAB>1<TAB>NAME<TAB>VALUE<TAB>9",
/// ArduPilot "NAME,VALUE"; '#' lines are comments. Values are floats on the
/// autopilot.
std::map<std::string, float> readParameters(const std::string& text, bool px4) {
    std::map<std::string, float> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Comment and blank lines go before the split, so the field counts below apply to
        // parameter lines only. A name that occurs twice keeps its last value.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, px4 ? '\t' : ',')) fields.push_back(field);
        if (px4) {
            EXPECT_EQ(fields.size(), 5U) << line;
            EXPECT_EQ(fields[4], "9") << "type of " << line;
            out[fields[2]] = std::strtof(fields[3].c_str(), nullptr);
        } else {
            EXPECT_EQ(fields.size(), 2U) << line;
            out[fields[0]] = std::strtof(fields[1].c_str(), nullptr);
        }
    }
    return out;
}

using Apply = std::vector<Vec3> (*)(const std::string& text, const std::vector<Vec3>& readings,
                                    double gaussPerReadingUnit);

// PX4: corrected = Scale · (raw − offset), raw in gauss, in float.
std::vector<Vec3> applyPx4(const std::string& text, const std::vector<Vec3>& readings,
                           double gaussPerReadingUnit) {
    std::map<std::string, float> p = readParameters(text, true);
    // Has to come before the lookups: operator[] inserts a missing name with the value 0 and would
    // change the size. The names themselves are not checked here, so a misspelled one reads as 0
    // and is left to the heading comparison.
    EXPECT_EQ(p.size(), 9U);
    // The three off-diagonal parameters fill both triangles, so this form can only hold a
    // symmetric matrix. That is why the PX4 row is compared with the symmetric fit.
    const float scale[3][3] = {{p["CAL_MAG0_XSCALE"], p["CAL_MAG0_XODIAG"], p["CAL_MAG0_YODIAG"]},
                               {p["CAL_MAG0_XODIAG"], p["CAL_MAG0_YSCALE"], p["CAL_MAG0_ZODIAG"]},
                               {p["CAL_MAG0_YODIAG"], p["CAL_MAG0_ZODIAG"], p["CAL_MAG0_ZSCALE"]}};
    const float offset[3] = {p["CAL_MAG0_XOFF"], p["CAL_MAG0_YOFF"], p["CAL_MAG0_ZOFF"]};
    std::vector<Vec3> out;
    for (const Vec3& m : readings) {
        float d[3];
        // The unit conversion runs in double and is then rounded to float, and only the
        // subtraction is done in float. A reading of 545 counts at 1/1090 gauss per count enters
        // as 0.5.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<float>(m[k] * gaussPerReadingUnit) - offset[k];
        Vec3 c{};
        for (int r = 0; r < 3; ++r) c[r] = scale[r][0] * d[0] + scale[r][1] * d[1] + scale[r][2] * d[2];
        out.push_back(c);
    }
    return out;
}

// ArduPilot: corrected = M · (raw + offsets), raw in milligauss, in float.
std::vector<Vec3> applyArduPilot(const std::string& text, const std::vector<Vec3>& readings,
                                 double gaussPerReadingUnit) {
    std::map<std::string, float> p = readParameters(text, false);
    EXPECT_EQ(p.size(), 9U);
    // With the compass index left at its default the names carry no number; for compass 2 the
    // digit follows the group, as in COMPASS_DIA2_Z.
    const float m3[3][3] = {{p["COMPASS_DIA_X"], p["COMPASS_ODI_X"], p["COMPASS_ODI_Y"]},
                            {p["COMPASS_ODI_X"], p["COMPASS_DIA_Y"], p["COMPASS_ODI_Z"]},
                            {p["COMPASS_ODI_Y"], p["COMPASS_ODI_Z"], p["COMPASS_DIA_Z"]}};
    const float offsets[3] = {p["COMPASS_OFS_X"], p["COMPASS_OFS_Y"], p["COMPASS_OFS_Z"]};
    std::vector<Vec3> out;
    for (const Vec3& m : readings) {
        float d[3];
        for (int k = 0; k < 3; ++k) {
            // The factor 1000 turns gauss into milligauss. The offsets are added, so they must
            // hold the negated hard iron: with a hard iron of 10 µT the offset is -100, and a
            // reading of 10 µT becomes 100 - 100 = 0.
            d[k] = static_cast<float>(m[k] * gaussPerReadingUnit * 1000.0) + offsets[k];
        }
        Vec3 c{};
        for (int r = 0; r < 3; ++r) c[r] = m3[r][0] * d[0] + m3[r][1] * d[1] + m3[r][2] * d[2];
        out.push_back(c);
    }
    return out;
}

// C header: calibrated = soft_iron · (raw − hard_iron), raw in the readings'
// unit, float arithmetic as firmware does it.
std::vector<Vec3> applyCHeader(const std::string& text, const std::vector<Vec3>& readings, double) {
    // Both keys run up to the opening brace. If they stopped at the name, the array sizes in the
    // brackets would be read as the first values. Leaving out the start of the name makes the
    // lookup independent of the chosen identifier.
    const std::vector<double> h = numbersAfter(text, "_hard_iron[3] = {", 3);
    const std::vector<double> s = numbersAfter(text, "_soft_iron[3][3] = {", 9);
    std::vector<Vec3> out;
    for (const Vec3& m : readings) {
        float d[3];
        for (int k = 0; k < 3; ++k) {
            // Reading and hard iron are each rounded to float before the subtraction, which is
            // where the few bits allowed for in kFloatHeadingDegrees are lost.
            d[k] = static_cast<float>(m[k]) - static_cast<float>(h[static_cast<std::size_t>(k)]);
        }
        Vec3 c{};
        for (std::size_t r = 0; r < 3; ++r) {
            c[r] = static_cast<float>(s[3 * r]) * d[0] + static_cast<float>(s[3 * r + 1]) * d[1] +
                   static_cast<float>(s[3 * r + 2]) * d[2];
        }
        out.push_back(c);
    }
    return out;
}

// MATLAB: calibrated = (m − b) · A for a row vector m.
std::vector<Vec3> applyMatlab(const std::string& text, const std::vector<Vec3>& readings, double) {
    const std::vector<double> a = numbersAfter(text, "A = [", 9);
    const std::vector<double> b = numbersAfter(text, "b = [", 3);
    std::vector<Vec3> out;
    for (const Vec3& m : readings) {
        Vec3 c{};
        for (std::size_t col = 0; col < 3; ++col) {
            // A row vector times A: output 0 uses a[0], a[3] and a[6], the first column. To give
            // the same result as S · (m - b), A must therefore be the transpose of S; reading it
            // as S would go unnoticed only for a symmetric matrix.
            for (std::size_t k = 0; k < 3; ++k) c[col] += (m[k] - b[k]) * a[3 * k + col];
        }
        out.push_back(c);
    }
    return out;
}

// JSON: calibrated = softIron · (m − hardIron), softIron row-major.
std::vector<Vec3> applyJson(const std::string& text, const std::vector<Vec3>& readings, double) {
    // Each lookup searches from the start of the text, so the order of the two members does not
    // matter. Brackets and commas are skipped as separators, so flat and nested arrays parse
    // alike.
    const std::vector<double> s = numbersAfter(text, "\"softIron\":", 9);
    const std::vector<double> h = numbersAfter(text, "\"hardIron\":", 3);
    std::vector<Vec3> out;
    for (const Vec3& m : readings) {
        Vec3 c{};
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t k = 0; k < 3; ++k) c[r] += s[3 * r + k] * (m[k] - h[k]);
        }
        out.push_back(c);
    }
    return out;
}

/// Angle (degrees) of the field's horizontal part from the sensor x axis's
/// horizontal part, about gravity g (up): a heading up to a constant.
double headingDegrees(const Vec3& field, const Vec3& g) {
    // Projects the field and the sensor x axis onto the plane across g and takes the signed angle
    // between them. g must have unit length, or the projection leaves a vertical remainder. With g
    // = (0, 0, 1) and field (0, 1, 0) the cross product is (0, 0, 1) and the result is atan2(1, 0)
    // = 90 degrees.
    const auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const auto horizontal = [&](const Vec3& v) {
        const double along = dot(v, g);
        return Vec3{v[0] - along * g[0], v[1] - along * g[1], v[2] - along * g[2]};
    };
    const Vec3 h = horizontal(field);
    const Vec3 x = horizontal(Vec3{1.0, 0.0, 0.0});
    const Vec3 cross{x[1] * h[2] - x[2] * h[1], x[2] * h[0] - x[0] * h[2], x[0] * h[1] - x[1] * h[0]};
    // Both arguments carry the same factor |x|·|h|, so it cancels and the strength of the field
    // has no effect. When the x axis points along g its horizontal part vanishes and the angle has
    // no meaning.
    return std::atan2(dot(cross, g), dot(x, h)) * kRadiansToDegrees;
}

// Largest heading difference over the log, in degrees. b and gravity need at least as many entries
// as a; an empty a gives 0.
double worstHeadingDifference(const std::vector<Vec3>& a, const std::vector<Vec3>& b,
                              const std::vector<Vec3>& gravity) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = std::fabs(headingDegrees(a[i], gravity[i]) - headingDegrees(b[i], gravity[i]));
        // Headings lie between -180 and 180, so two close ones can sit on either side of the seam:
        // 179.9 and -179.9 differ by 359.8, which becomes 0.2.
        d = std::min(d, 360.0 - d);
        // std::max would drop a NaN, since comparisons with it are false. Replacing it by 1e9
        // makes one bad reading exceed every tolerance used here.
        worst = std::max(worst, std::isfinite(d) ? d : 1e9);
    }
    return worst;
}

// ---- the logs ------------------------------------------------------------------

struct Log {
    std::vector<Vec3> magnetic;
    std::vector<Vec3> attitude;
    // unit and countsPerGauss go to the library, gaussPerUnit to the apply functions, so together
    // they must describe one scale: 1 µT is 0.01 gauss, and 1090 counts per gauss give 1/1090.
    Unit unit = Unit::Microtesla;
    double countsPerGauss = 0.0;
    double gaussPerUnit = 0.01;
};

// Parsed on the first call and kept until the program ends, so the address stays the same; the
// round-trip test tells the two logs apart by it.
const Log& recordedLog() {
    static const Log log = [] {
        std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/broad-02-slow-rotation.csv",
                           std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LogRequest request;
        request.attitude = AttitudeColumns::YawPitchRoll;
        LogParseResult parsed = parseLog(text, "recorded", request);
        EXPECT_TRUE(parsed.ok) << parsed.error.describe();
        Log out;
        out.magnetic = std::move(parsed.log.magnetic);
        out.attitude = std::move(parsed.log.attitude);
        return out;
    }();
    return log;
}

/// A generated sensor in raw counts (1090 per gauss) with a soft iron that
/// includes a rotation of about 6 degrees, seen at random attitudes.
const Log& generatedLog() {
    static const Log log = [] {
        Log out;
        out.unit = Unit::Counts;
        out.countsPerGauss = 1090.0;
        out.gaussPerUnit = 1.0 / 1090.0;
        const ReferenceField field = referenceField(kLatitude, kLongitude);
        // The fixed seed makes the log repeat from run to run. The engine's sequence is set by the
        // standard, but the distribution's is not, so another standard library may produce other
        // attitudes.
        std::mt19937_64 rng(16);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        // raw = D·field + h: D a rotation by 0.1 rad about (1, 2, 2)/3 times a
        // symmetric stretch, h in counts.
        const double c = std::cos(0.1);
        const double s = std::sin(0.1);
        const Vec3 u{1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0};
        double rotation[3][3];
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                // Rodrigues' formula in two steps: this loop sets cos·I + (1 - cos)·u·uᵀ, and the
                // lines after it add sin times the cross-product matrix of u. It needs a unit
                // axis, and 1/9 + 4/9 + 4/9 = 1.
                rotation[r][k] = (r == k ? c : 0.0) + (1.0 - c) * u[r] * u[k];
            }
        }
        rotation[0][1] -= s * u[2]; rotation[0][2] += s * u[1]; rotation[1][0] += s * u[2];
        rotation[1][2] -= s * u[0]; rotation[2][0] -= s * u[1]; rotation[2][1] += s * u[0];
        // Symmetric, with a positive diagonal that outweighs the other entries of each row, hence
        // positive definite. Keep it so: the distortion then has a positive determinant, and the
        // autopilot exports refuse a calibration whose determinant is not positive.
        const double stretch[3][3] = {{1.1, 0.05, -0.02}, {0.05, 0.92, 0.03}, {-0.02, 0.03, 1.04}};
        const Vec3 hard{120.0, -75.0, 210.0};
        for (int i = 0; i < 400; ++i) {
            // Angles in radians. The arcsine of a uniform number spreads pitch evenly over the
            // sphere instead of crowding readings near the poles. Braces evaluate from left to
            // right, so the draws keep the order yaw, pitch, roll.
            const Vec3 ypr{3.14159 * uniform(rng), std::asin(uniform(rng)), 3.14159 * uniform(rng)};
            const Vec3 g = gravityFromYawPitchRoll(ypr);
            // Field in sensor axes: C·(H, 0, V) with C the attitude; built
            // from gravity (down = −g) and the heading frame.
            const double cy = std::cos(ypr[0]), sy = std::sin(ypr[0]);
            const double cp = std::cos(ypr[1]), sp = std::sin(ypr[1]);
            const double cr = std::cos(ypr[2]), sr = std::sin(ypr[2]);
            const double C[3][3] = {{cp * cy, cp * sy, -sp},
                                    {sr * sp * cy - cr * sy, sr * sp * sy + cr * cy, sr * cp},
                                    {cr * sp * cy + sr * sy, cr * sp * sy - sr * cy, cr * cp}};
            (void)g;
            Vec3 b{};
            // The reference field has no east component, so the middle column of C drops out. At
            // zero yaw, pitch and roll C is the identity and b is (horizontal, 0, vertical).
            for (int r = 0; r < 3; ++r) b[r] = C[r][0] * field.horizontal + C[r][2] * field.vertical;
            Vec3 raw{};
            for (int r = 0; r < 3; ++r) {
                double v = 0.0;
                for (int k = 0; k < 3; ++k) {
                    double d = 0.0;
                    // d is entry (r, k) of rotation · stretch. The order matters: stretching first
                    // and rotating afterwards keeps the rotation as a separate factor of the
                    // distortion, which the symmetric exports have to leave out.
                    for (int j = 0; j < 3; ++j) d += rotation[r][j] * stretch[j][k];
                    v += d * b[k];
                }
                // The distorted field is scaled to counts before the hard iron is added, because
                // hard is already in counts.
                raw[r] = 1090.0 * v + hard[r];
            }
            out.magnetic.push_back(raw);
            out.attitude.push_back(ypr);
        }
        return out;
    }();
    return log;
}

// The general and the symmetric fit of a log differ in the model option alone, so differing
// results come from the model. The position must be the one generatedLog took its reference field
// from, or the fit would aim at another field.
CalibrationSummary calibrated(const Log& log, SoftIronModel model) {
    CalibrationInput input;
    input.magnetic = log.magnetic;
    input.attitude = log.attitude;
    CalibrationOptions options;
    options.latitude = kLatitude;
    options.longitude = kLongitude;
    options.softIron = model;
    options.unit = log.unit;
    options.countsPerUnit = log.countsPerGauss;
    return calibrate(input, options);
}

// ---- round trips ------------------------------------------------------------------

struct FormatCase {
    const char* name;
    ExportFormat format;
    Apply apply;
    bool symmetric;  // the export writes the symmetric factor P of S = Q·P
    double toleranceDegrees;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing row would be printed
// as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ExportRoundTripTest : public ::testing::TestWithParam<FormatCase> {};

// The exported numbers, read back and applied with the system's own formula
// to the readings, give our calibration's headings: the general S for
// c-header, matlab and json, the symmetric factor P (the same fit with the
// rotation left out) for the autopilots, whose board rotation handles it.
TEST_P(ExportRoundTripTest, GivesOurHeadingsThroughTheSystemsFormula) {
    const FormatCase& c = GetParam();
    for (const Log* log : {&recordedLog(), &generatedLog()}) {
        // Adds the log's name to failures inside the loop, which otherwise look the same for both
        // passes.
        SCOPED_TRACE(log == &recordedLog() ? "recorded log (uT)" : "generated log (counts)");
        const CalibrationSummary general = calibrated(*log, SoftIronModel::General);
        ASSERT_TRUE(general.failure.empty()) << general.failure;
        const CalibrationSummary ours =
            c.symmetric ? calibrated(*log, SoftIronModel::Symmetric) : general;
        ExportOptions options;
        options.format = c.format;
        options.unit = log->unit;
        options.countsPerUnit = log->countsPerGauss;
        // The general calibration is exported for every format, even where ours is the symmetric
        // fit. The exporter itself must split off the rotation, and its result has to agree with a
        // fit that never had one.
        const ExportResult exported = exportCalibration(general.calibration, options);
        ASSERT_TRUE(exported.ok) << exported.error;
        const std::vector<Vec3> theirs = c.apply(exported.text, log->magnetic, log->gaussPerUnit);
        const std::vector<Vec3> expected = applyCalibration(ours.calibration, log->magnetic);
        const std::vector<Vec3> gravity = gravityDirections(log->attitude);
        // The autopilot matrices are scaled to determinant 1, so theirs and expected may differ in
        // length. The heading ignores that common factor, while an error in offset, axis order or
        // units still turns it.
        EXPECT_LE(worstHeadingDifference(theirs, expected, gravity), c.toleranceDegrees);
        if (c.symmetric) {
            // The angle left out is the fit's rotation, and the matrix has det 1.
            EXPECT_NEAR(exported.droppedRotationDegrees, general.polar.angleDegrees, 1e-12);
            const auto& m = exported.matrix;
            const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                               m[2] * (m[3] * m[7] - m[4] * m[6]);
            EXPECT_NEAR(det, 1.0, 1e-12);
        }
    }
}

// The lambda makes the row's name part of the test name, so names must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ExportRoundTripTest,
    ::testing::Values(FormatCase{"Px4", ExportFormat::Px4, applyPx4, true, kFloatHeadingDegrees},
                      FormatCase{"ArduPilot", ExportFormat::ArduPilot, applyArduPilot, true,
                                 kFloatHeadingDegrees},
                      FormatCase{"CHeader", ExportFormat::CHeader, applyCHeader, false,
                                 kFloatHeadingDegrees},
                      FormatCase{"Matlab", ExportFormat::Matlab, applyMatlab, false,
                                 kDoubleHeadingDegrees},
                      FormatCase{"Json", ExportFormat::Json, applyJson, false, kDoubleHeadingDegrees}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- parameter names, units and refusals ----------------------------------------

TEST(Export, NamesTheParametersOfTheChosenCompass) {
    HardSoftIron calibration;
    calibration.softIron = {0.02, 0, 0, 0, 0.02, 0, 0, 0, 0.02};  // µT → gauss at |B| = 0.5 G, gain 2
    calibration.hardIron = {10.0, -20.0, 30.0};
    ExportOptions options;
    options.unit = Unit::Microtesla;
    options.format = ExportFormat::ArduPilot;
    options.compassIndex = 2;
    const ExportResult ardupilot = exportCalibration(calibration, options);
    ASSERT_TRUE(ardupilot.ok) << ardupilot.error;
    // 10 µT · 0.01 · 1000 = 100 milligauss, negated because ArduPilot adds its offsets. The
    // newlines in the search text pin the complete line, so -1000 would not match.
    EXPECT_NE(ardupilot.text.find("\nCOMPASS_OFS2_X,-100\n"), std::string::npos) << ardupilot.text;
    EXPECT_NE(ardupilot.text.find("\nCOMPASS_DIA2_Z,1\n"), std::string::npos);
    EXPECT_NE(ardupilot.text.find("\nCOMPASS_ODI2_Y,0\n"), std::string::npos);
    // M = P / (0.01 G/uT · 1000 mG/G) = 0.002·I, divided by det^(1/3) = 0.002.
    EXPECT_DOUBLE_EQ(ardupilot.gainNormalisation, 500.0);  // 4 ulp: a cube root

    options.format = ExportFormat::Px4;
    // The two systems count differently: the refusal cases below give 0-3 for PX4 and 1-3 for
    // ArduPilot.
    options.compassIndex = 1;
    const ExportResult px4 = exportCalibration(calibration, options);
    ASSERT_TRUE(px4.ok) << px4.error;
    // -20 µT · 0.01 = -0.2 gauss, with the sign kept because PX4 subtracts its offset. The scale
    // of 0.02 / 0.01 = 2 is divided by its own cube-root determinant and leaves 1.
    EXPECT_NE(px4.text.find("\n1\t1\tCAL_MAG1_YOFF\t-0.2\t9\n"), std::string::npos) << px4.text;
    EXPECT_NE(px4.text.find("\n1\t1\tCAL_MAG1_XSCALE\t1\t9\n"), std::string::npos);
}

// One export request that must be refused, with a fragment its message has to contain. Matching a
// fragment leaves the rest of the wording free to change.
struct RefusalCase {
    const char* name;
    ExportFormat format;
    Unit unit;
    double countsPerUnit;
    int compassIndex;
    bool flipped;  // det S < 0
    const char* identifier;
    const char* errorPart;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ExportRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ExportRefusalTest, ExportsNothingAndSaysWhy) {
    const RefusalCase& c = GetParam();
    HardSoftIron calibration;
    // Turning the sign of the last diagonal entry gives a determinant of -1, a mirrored axis that
    // no rotation can undo.
    calibration.softIron = {1, 0, 0, 0, 1, 0, 0, 0, c.flipped ? -1.0 : 1.0};
    ExportOptions options;
    options.format = c.format;
    options.unit = c.unit;
    options.countsPerUnit = c.countsPerUnit;
    options.compassIndex = c.compassIndex;
    options.identifier = c.identifier;
    const ExportResult result = exportCalibration(calibration, options);
    EXPECT_FALSE(result.ok);
    // A refusal must leave no partial text that a caller could write to a file.
    EXPECT_TRUE(result.text.empty());
    EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row breaks one rule, so its message can be traced to that rule. countsPerUnit is NaN
// throughout, but only the row in counts is refused for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownUnit", ExportFormat::Px4, Unit::Unknown, kNaN, -1, false, "x",
                    "unit is not known"},
        RefusalCase{"CountsWithoutScale", ExportFormat::ArduPilot, Unit::Counts, kNaN, -1, false, "x",
                    "state the counts per unit"},
        RefusalCase{"FlippedAxis", ExportFormat::Px4, Unit::Gauss, kNaN, -1, true, "x",
                    "det S is not positive"},
        RefusalCase{"Px4IndexTooLarge", ExportFormat::Px4, Unit::Gauss, kNaN, 4, false, "x",
                    "outside 0-3"},
        RefusalCase{"ArduPilotIndexZero", ExportFormat::ArduPilot, Unit::Gauss, kNaN, 0, false, "x",
                    "outside 1-3"},
        RefusalCase{"BadIdentifier", ExportFormat::CHeader, Unit::Gauss, kNaN, -1, false, "2mag",
                    "not a C identifier"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Export, RefusesANonFiniteCalibrationInEveryFormat) {
    HardSoftIron calibration;
    calibration.softIron = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A single NaN in the hard iron next to an identity soft iron: a check of the matrix alone
    // would let it through.
    calibration.hardIron = {0.0, kNaN, 0.0};
    // The formats are listed by hand, so a new one has to be added here to be covered.
    for (ExportFormat format : {ExportFormat::Px4, ExportFormat::ArduPilot, ExportFormat::CHeader,
                                ExportFormat::Matlab, ExportFormat::Json}) {
        ExportOptions options;
        options.format = format;
        // A known unit keeps the unit check from being the reason for the refusal.
        options.unit = Unit::Gauss;
        const ExportResult result = exportCalibration(calibration, options);
        EXPECT_FALSE(result.ok) << exportFormatName(format);
        EXPECT_NE(result.error.find("not finite"), std::string::npos);
    }
}

}  // namespace
}  // namespace thulcara
