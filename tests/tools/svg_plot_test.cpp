/*
 * Checks how long text is broken into lines, first on wrapLine alone with a table of cases, then
 * in a whole picture from renderPanelsSvg. The picture is searched as plain text, so the second
 * test depends on the exact spelling and order of the attributes written.
 */
#include "tools/svg_plot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace thulcara::tool {
namespace {

struct WrapCase {
    const char* name;
    std::string text;
    std::size_t columns;
    std::vector<std::string> lines;
};

// googletest finds this by argument-dependent lookup, so it must stay in WrapCase's namespace.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapLineTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapLineTest, BreaksAtSpacesAndCutsOnlyOverlongWords) {
    EXPECT_EQ(wrapLine(GetParam().text, GetParam().columns), GetParam().lines);
}

// The limit counts bytes: at 9, four two-byte characters take 8 and a ninth byte would halve the
// fifth. The tail of a cut word shares its line with the next word: the 21-byte path leaves "v",
// giving "v ok".
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLineTest,
    ::testing::Values(
        WrapCase{"FitsOnOneLine", "short note", 20, {"short note"}},
        WrapCase{"BreaksAtTheLastSpace", "aaaa bbbb cccc dddd", 10, {"aaaa bbbb", "cccc dddd"}},
        WrapCase{"CutsAnOverlongPath", "from /a/very/long/path.csv ok", 10,
                 {"from", "/a/very/lo", "ng/path.cs", "v ok"}},
        WrapCase{"NeverSplitsAUtf8Character", "\xc2\xb5\xc2\xb5\xc2\xb5\xc2\xb5\xc2\xb5", 9,
                 {"\xc2\xb5\xc2\xb5\xc2\xb5\xc2\xb5", "\xc2\xb5"}},
        WrapCase{"EmptyTextIsOneEmptyLine", "", 10, {""}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The 2D plot's subtitle (its first note) ran past the right edge: every
// note line now fits between the margins at a wide character width.
TEST(SvgPlot, NotesStayInsideThePicture) {
    const std::string note = std::string(200, 'x') + " readings from a log; raw readings scaled by " +
                             "0.0106 so that their median magnitude is 0.529 gauss, and more words "
                             "to make the line long enough to need wrapping twice over.";
    PlotPanel panel{"horizontal plane", "first", "second", {{0.1, 0.2}}, {{0.3, 0.1}}, 0.2};
    const std::string svg = renderPanelsSvg("title", {note, "second note"}, {panel});
    // (Plain string search: std::regex trips g++ 12's uninitialised-use
    // warning under the sanitizers.)
    const std::string widthKey = "width=\"";
    // The first match is taken, so the picture's own width must come before any other,
    // stroke-width included.
    const double width = std::stod(svg.substr(svg.find(widthKey) + widthKey.size()));
    const std::string noteKey = "font-size=\"13\" fill=\"#333\">";
    std::size_t lines = 0;
    for (std::size_t at = svg.find(noteKey); at != std::string::npos; at = svg.find(noteKey, at + 1)) {
        const std::size_t start = at + noteKey.size();
        const std::string text = svg.substr(start, svg.find("</text>", start) - start);
        const std::size_t xAt = svg.rfind("<text x=\"", at) + 9;
        const double x = std::stod(svg.substr(xAt));
        // Allows 7.8 per byte, 0.6 of the font size 13, and a right margin as wide as the left
        // one.
        EXPECT_LE(x + 7.8 * static_cast<double>(text.size()), width - x) << text;
        ++lines;
    }
    // Also fails when noteKey matches nothing, where the loop alone would pass unchecked.
    EXPECT_GE(lines, 4U);  // the long note wrapped, the short one whole
}

}  // namespace
}  // namespace thulcara::tool
