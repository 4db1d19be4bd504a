// The report document (summaryJson): every figure it writes is the
// summary's own double, bit for bit; keys come in byte order; a refused set
// gives the short document; and the small JSON writer under it escapes
// strings (bad UTF-8 included), writes numbers that read back exactly and
// lays the document out.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/generated_log.h"
#include "quality/json_text.h"
#include "thulcara/calibration.hpp"
#include "thulcara/log_reader.hpp"

namespace thulcara {
namespace {

using nlohmann::ordered_json;

// A number of the document against the summary's double: bit for bit, a
// non-finite one as null.
void expectSame(const ordered_json& value, double expected, const std::string& what) {
    // The null check comes first and returns, because get<double>() on a null value would throw
    // instead of reporting a mismatch.
    if (!std::isfinite(expected)) {
        EXPECT_TRUE(value.is_null()) << what << ": " << value;
        return;
    }
    // A fatal assertion in a helper leaves only the helper, so a value of the wrong type is
    // reported under its label and the calling test goes on to its remaining figures.
    ASSERT_TRUE(value.is_number()) << what << ": " << value;
    EXPECT_EQ(value.get<double>(), expected) << what;
}

// Works only because the document was parsed as ordered_json, which keeps the order of the text;
// plain nlohmann::json sorts its keys and would hide a misplaced one. It descends into nested
// objects but not into arrays, and the path in `where` names the object that failed.
void expectKeysInByteOrder(const ordered_json& object, const std::string& where) {
    // Starting from the empty string lets the first key pass like the others. std::string compares
    // by byte value with a prefix first, so "input" must precede "inputUnit", and "hsiMatrix" must
    // precede "hsiVector".
    std::string previous;
    for (const auto& [key, value] : object.items()) {
        EXPECT_LT(previous, key) << where;
        previous = key;
        if (value.is_object()) expectKeysInByteOrder(value, where + "/" + key);
    }
}

// Takes a recorded log through parsing and calibration, writes the document, parses it back and
// compares it with the summary and the context it was made from. The expected figures are read
// from the summary, so the test pins the writer and not the outcome of the fit.
TEST(SummaryJson, WritesTheSummaryOfARecordedLogBitForBit) {
    std::ifstream file(std::string(THULCARA_HSI_RECORDED_DATA_DIR) + "/broad-05-slow-rotation-breaks.csv");
    std::stringstream text;
    text << file.rdbuf();
    LogRequest request;
    request.attitude = AttitudeColumns::YawPitchRoll;
    const LogParseResult parsed = parseLog(text.str(), "recorded", request);
    ASSERT_TRUE(parsed.ok);
    CalibrationInput input;
    input.magnetic = parsed.log.magnetic;
    input.attitude = parsed.log.attitude;
    input.time = parsed.log.time;
    CalibrationOptions options;
    options.latitude = 52.51;
    options.longitude = 13.33;
    options.unit = Unit::Microtesla;
    const CalibrationSummary summary = calibrate(input, options);

    ReportContext context;
    context.command = "calibrate3d";
    // The quotes and the tab have to be escaped in the document; the comparison of "input" after
    // parsing shows that they come back unchanged.
    context.input = "logs/\"odd\"\tname.csv";
    context.samples = parsed.log.magnetic.size();
    context.attitudeSource = "yaw/pitch/roll columns";
    context.columns = parsed.log.columnsUsed;
    // The count is larger than the number of listed lines on purpose: the writer has to copy both
    // as given and not derive one from the other.
    context.skipped.count = 7;
    context.skipped.firstLines = {3, 9};
    context.skipped.firstReason = "row 3: 'x' is not a number";
    context.method = 2;
    context.latitude = options.latitude;
    context.longitude = options.longitude;
    context.exportNotes = {"px4: a note"};
    const std::string document = summaryJson(summary, context);
    ASSERT_EQ(document.back(), '\n');
    // parse() throws on malformed text, so reaching the next line already shows that the document
    // is valid JSON.
    const ordered_json report = ordered_json::parse(document);
    expectKeysInByteOrder(report, "");

    EXPECT_EQ(report["input"], context.input);
    EXPECT_EQ(report["samples"], context.samples);
    EXPECT_EQ(report["method"], 2);
    // Optional keys are left out rather than written as null. The context sets neither a start
    // state nor an attitude note, and this is not a sequential filter run, whose final state the
    // next test looks for.
    EXPECT_FALSE(report.contains("initialState"));
    EXPECT_FALSE(report.contains("attitudeNote"));
    EXPECT_FALSE(report.contains("finalState"));
    // ordered_json compares objects as sequences, so this equality checks the order of the three
    // keys as well as their values.
    EXPECT_EQ(report["skippedRows"], ordered_json::parse(R"({"count":7,"firstLines":[3,9],
                                                   "firstReason":"row 3: 'x' is not a number"})"));
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            // The document nests the matrix by rows while the summary holds it as nine row-major
            // values: row 1, column 2 of the document is element 3 * 1 + 2 = 5.
            expectSame(report["hsiMatrix"][r][c], summary.calibration.softIron[3 * r + c], "S");
            expectSame(report["fit"]["softIron"]["generalHsiMatrix"][r][c],
                       summary.general.softIron[3 * r + c], "general S");
        }
        expectSame(report["hsiVector"][r], summary.calibration.hardIron[r], "h");
    }
    EXPECT_EQ(report["inputUnit"]["unit"], "uT");
    expectSame(report["inputUnit"]["gaussPerUnit"], summary.gaussPerInputUnit, "gauss per unit");
    expectSame(report["referenceField"]["intensity"], summary.field.intensity, "intensity");
    expectSame(report["referenceField"]["latitude"], 52.51, "latitude");
    EXPECT_EQ(report["referenceField"]["source"], "dipole model");
    expectSame(report["rescale"]["factor"], summary.rescale.factor, "rescale");
    EXPECT_EQ(report["fit"]["lag"]["applied"], summary.lag.applied);
    // The document gives milliseconds where the summary holds seconds. The product has to be
    // formed as it is here, since another route to milliseconds could round to a neighbouring
    // double.
    expectSame(report["fit"]["lag"]["estimatedMilliseconds"], summary.lag.estimatedSeconds * 1000.0, "lag");
    expectSame(report["fit"]["crossCheckDegrees"], summary.crossCheckDegrees, "cross-check");
    // "samples" is the count given in the context, whereas this one is the number of readings in
    // the summary, so the two are checked against different sources.
    EXPECT_EQ(report["fit"]["samplesFitted"], summary.readings.size());
    // The quality object is the quality report's, with its target beside it.
    ordered_json quality = report["quality"];
    expectSame(quality["target"], summary.targetMagnitude, "target");
    EXPECT_EQ(quality["targetName"], "reference intensity (gauss)");
    // The target and its name are removed from the local copy only. What remains must equal the
    // separately written quality report, key order included, so a key added to just one of the two
    // documents fails here.
    quality.erase("target");
    quality.erase("targetName");
    EXPECT_EQ(quality, ordered_json::parse(qualityReportJson(summary.quality)));
    EXPECT_EQ(report["status"], reportStatus(summary.quality));
    EXPECT_EQ(report["warnings"].size(), reportMessages(summary.quality).size());
    EXPECT_EQ(report["exportNotes"], ordered_json::parse(R"(["px4: a note"])"));
}

// Covers the branches the recorded log does not reach: a filter run with a start and a final
// state, no location, and an input unit that was never given. Without a location the target is
// unit length rather than an intensity in gauss.
TEST(SummaryJson, FilterStateAndAStartStateWithoutLocation) {
    testing::LogRecipe recipe;
    recipe.count = 400;
    const testing::GeneratedLog log = testing::generateLog(recipe);
    CalibrationOptions options;
    options.kind = CalibrationKind::SequentialFilter;
    options.lag = LagMode::Off;
    const CalibrationSummary summary = calibrate(log.input(), options);
    ReportContext context;
    context.command = "filter";
    context.initialState = std::array<double, 13>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    context.attitudeNote = "a note";
    const ordered_json report = ordered_json::parse(summaryJson(summary, context));
    EXPECT_EQ(report["calibratedUnit"], "unit length");
    EXPECT_EQ(report["quality"]["targetName"], "unit length");
    EXPECT_EQ(report["attitudeNote"], "a note");
    // The context leaves the method unset, so the key must be absent, just as "initialState" is
    // absent for the recorded log.
    EXPECT_FALSE(report.contains("method"));
    // The size is asserted before the loop so that a shorter array stops the test here instead of
    // being indexed past its end.
    ASSERT_EQ(report["finalState"].size(), 13u);
    for (std::size_t i = 0; i < 13; ++i) expectSame(report["finalState"][i], summary.finalState[i], "state");
    ASSERT_EQ(report["initialState"].size(), 13u);
    EXPECT_TRUE(report["initialState"][0].is_number_float());  // a real, "1.0"
    // Ties the null to the summary's own flag, so the check holds whichever way the flag is set.
    EXPECT_EQ(report["referenceField"].is_null(), !summary.haveReferenceField);
    EXPECT_EQ(report["inputUnit"]["unit"], "unknown");
    EXPECT_TRUE(report["inputUnit"]["gaussPerUnit"].is_null());
}

TEST(SummaryJson, ARefusedSetGivesTheShortDocument) {
    // A 2D fit of readings taken over the whole sphere: beyond the 2D
    // method's tilt bound, so not computed.
    testing::LogRecipe recipe;
    recipe.count = 400;
    const testing::GeneratedLog log = testing::generateLog(recipe);
    CalibrationOptions options;
    options.kind = CalibrationKind::Planar2d;
    options.latitude = 52.51;
    options.longitude = 13.33;
    options.lag = LagMode::Off;
    const CalibrationSummary summary = calibrate(log.input(), options);
    // The rest of the test describes a refused set, so a recipe that no longer triggers the
    // refusal stops here with a clear cause.
    ASSERT_TRUE(summary.quality.refused);
    ReportContext context;
    context.command = "calibrate2d";
    context.input = "turns.csv";
    context.samples = 400;
    const ordered_json report = ordered_json::parse(summaryJson(summary, context));
    // Comparing whole documents also proves what is absent: any matrix, quality or field entry
    // would break the equality. The failure text is spliced in through quoted(), since a quote or
    // backslash in it would otherwise make the expected text invalid. It must be the sole warning.
    EXPECT_EQ(report, ordered_json::parse(R"({"command":"calibrate2d","input":"turns.csv","samples":400,
                                             "status":"refused","warnings":[)" +
                                          json_text::quoted(summary.failure) + "]}"));
}

struct QuotedCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(JsonText, QuotesEveryByteSoThatTheTextIsValidJson) {
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    // The number of replacement characters is part of the contract. A sequence cut short while
    // still valid becomes one, so E2 82 gives a single U+FFFD and a following 'z' survives. A byte
    // that can neither start nor continue a valid sequence is replaced by itself: C0 AF gives two,
    // ED A0 80 three and F4 90 80 80 four.
    const QuotedCase cases[] = {
        {"plain", "abc", "\"abc\""},
        {"escapes", "a\"b\\c\n\t\r\b\f", R"("a\"b\\c\n\t\r\b\f")"},
        {"control", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"valid multibyte", "\xC2\xB5T \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC2\xB5T \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"lone bad byte", "a\xFFz", "\"a" + bad + "z\""},
        {"truncated at the end", "a\xE2\x82", "\"a" + bad + "\""},
        {"truncated before ascii", "\xE2\x82z", "\"" + bad + "z\""},
        {"overlong", "\xC0\xAF", "\"" + bad + bad + "\""},
        {"surrogate", "\xED\xA0\x80", "\"" + bad + bad + bad + "\""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" + bad + bad + bad + bad + "\""},
    };
    for (const QuotedCase& c : cases) {
        EXPECT_EQ(json_text::quoted(c.in), c.out) << c.name;
        // Asks the JSON library independently of the expected column, so a mistake made in both
        // the table and the writer still shows.
        EXPECT_TRUE(nlohmann::json::accept(json_text::quoted(c.in))) << c.name;
    }
}

TEST(JsonText, NumbersReadBackAsTheSameDouble) {
    // The extremes are the smallest subnormal (5e-324) and the largest finite double. The values
    // with 16 or 17 significant digits would change if a digit were dropped.
    const double values[] = {0.1, 1.0 / 3.0, -0.0, 1e-300, 5e-324, 1.7976931348623157e308,
                             3.175452951352861e-05, 100.0, 0.49820000000000003, -2.5e20};
    for (const double v : values) {
        const std::string text = json_text::shortestDouble(v);
        EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
        // shortestDouble() must keep a decimal point or an exponent, because a bare "100" would be
        // parsed as an integer; number() is free to drop it, as the fixed strings below show.
        EXPECT_TRUE(nlohmann::json::parse(text).is_number_float()) << text;
        EXPECT_EQ(nlohmann::json::parse(json_text::number(v)).get<double>(), v);
        // The longest shortest form takes 24 characters: a sign, 17 digits, a point and an
        // exponent such as e-308 (1 + 17 + 1 + 5).
        EXPECT_LE(json_text::number(v).size(), 24u);
    }
    EXPECT_EQ(json_text::shortestDouble(100.0), "100.0");
    EXPECT_EQ(json_text::shortestDouble(0.1), "0.1");
    EXPECT_EQ(json_text::number(100.0), "100");
    EXPECT_EQ(json_text::shortestDouble(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json_text::number(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, IndentsACompactDocument) {
    // The string "x,{y}:" holds the characters that drive the layout, so the indenter has to track
    // whether it is inside a string. Empty containers stay on one line, and the text ends with a
    // newline.
    EXPECT_EQ(json_text::indented(R"({"a":[1,{"b":"x,{y}:"}],"c":{},"d":[]})"),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,{y}:\"\n    }\n  ],\n  \"c\": {},\n"
              "  \"d\": []\n}\n");
    // An escaped quote must not end the string; otherwise the closing brace would be laid out from
    // the wrong state.
    EXPECT_EQ(json_text::indented(R"({"q":"a\"b"})"), "{\n  \"q\": \"a\\\"b\"\n}\n");
}

}  // namespace
}  // namespace thulcara
