/*
 * Draws the panels as one SVG document, built front to back in a single string. The notes are
 * wrapped first, because their line count fixes where the panels start and how tall the picture
 * is. One extent is then taken over all panels, and the pixel scale and tick step they share come
 * from it. Later elements paint over earlier ones in SVG, so the order of the appends decides what
 * covers what. Text from the caller passes through escapeXml on its way in.
 */
#include "tools/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace thulcara::tool {

namespace {

constexpr double kPanelSize = 380.0;   // drawing square of one panel, pixels
constexpr double kPanelGap = 40.0;
constexpr double kMarginLeft = 50.0;
constexpr double kHeaderHeight = 70.0;
constexpr double kNoteLineHeight = 16.0;
constexpr double kFooterHeight = 60.0;
constexpr double kMinimumWidth = 960.0;  // room for the title, notes and legend
// Width of one character of a 13 px note, taken wide (0.6 em: digits and
// capitals of a sans-serif face) so that a wrapped line never reaches the
// right edge; multi-byte characters count once per byte, which errs the same way.
constexpr double kNoteCharacterWidth = 7.8;
constexpr const char* kRawColour = "#e6750f";
constexpr const char* kCalibratedColour = "#1f5fbf";
constexpr const char* kReferenceColour = "#2a9d3a";

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Reads from text and writes to out, so the ampersand of an inserted entity is not escaped a
// second time. The bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

bool finitePoint(const Point2& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }

/// Largest |coordinate| over the panels' finite points and radii.
double commonExtent(const std::vector<PlotPanel>& panels) {
    double extent = 0.0;
    for (const PlotPanel& panel : panels) {
        for (const auto* set : {&panel.raw, &panel.calibrated}) {
            for (const Point2& p : *set) {
                if (finitePoint(p)) {
                    extent = std::max({extent, std::fabs(p[0]), std::fabs(p[1])});
                }
            }
        }
        if (std::isfinite(panel.referenceRadius)) {
            extent = std::max(extent, panel.referenceRadius);
        }
    }
    // The 8% margin keeps the farthest point off the frame: an extent of 50 becomes 54, which puts
    // that point about 176 px from the centre, where the half panel is 190. With no points, or
    // zeros alone, 1.0 avoids a division by zero in the scale and the logarithm of zero in
    // tickStep.
    return extent > 0.0 ? extent * 1.08 : 1.0;
}

/// A "nice" tick step (1, 2 or 5 times a power of ten) for the extent.
double tickStep(double extent) {
    // Extent 54 gives raw 18 and power 10; a step of 10 is too small, so 20 is taken and the grid
    // runs from -40 to 40. The step is not below a third of the extent, so at most three ticks
    // fall on either side of zero.
    const double raw = extent / 3.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= raw) {
            return factor * power;
        }
    }
    return 10.0 * power;
}

std::string formatTick(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void drawPoints(std::string& svg, const std::vector<Point2>& points, const char* colour,
                double centreX, double centreY, double scale) {
    // The division rounds up, so the circles stay within the limit: 2000 points give stride 1,
    // while 2001 give stride 2 and 1001 circles. Non-finite points are dropped after the thinning
    // and not replaced by a neighbour.
    const std::size_t stride = std::max<std::size_t>(1, (points.size() + kMaxPointsPerSeries - 1) /
                                                            kMaxPointsPerSeries);
    svg += "<g fill=\"" + std::string(colour) + "\" fill-opacity=\"0.55\">\n";
    for (std::size_t i = 0; i < points.size(); i += stride) {
        const Point2& p = points[i];
        if (!finitePoint(p)) {
            continue;
        }
        // SVG's y grows downwards, so the vertical coordinate is subtracted to make positive
        // values point up.
        svg += "<circle cx=\"" + number(centreX + p[0] * scale) + "\" cy=\"" +
               number(centreY - p[1] * scale) + "\" r=\"1.8\"/>\n";
    }
    svg += "</g>\n";
}

}  // namespace

// A word joins the current line while it fits together with its space; otherwise the line is
// closed and the word opens the next one. A double space yields an empty word that adds its own
// space, so spacing inside a line survives as long as it fits.
std::vector<std::string> wrapLine(const std::string& text, std::size_t columns) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    // With at least 8 columns, the cut below can step back over a UTF-8 character, at most three
    // bytes, and still take five or more.
    columns = std::max<std::size_t>(columns, 8);
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        start = end + 1;
        // A word longer than a line (a long path) is cut, never inside a
        // UTF-8 sequence.
        while (word.size() > columns) {
            if (!line.empty()) {
                lines.push_back(line);
                line.clear();
            }
            // word is longer than columns here, so word[cut] is in range. Bytes of the form
            // 10xxxxxx continue a character and move the cut back; stopping at 1 guarantees that
            // each pass removes something, even from malformed text.
            std::size_t cut = columns;
            while (cut > 1 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
            lines.push_back(word.substr(0, cut));
            word.erase(0, cut);
        }
        if (line.empty()) {
            line = word;
        } else if (line.size() + 1 + word.size() <= columns) {
            line += ' ' + word;
        } else {
            lines.push_back(line);
            line = word;
        }
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

std::string renderPanelsSvg(const std::string& title, const std::vector<std::string>& notes,
                            const std::vector<PlotPanel>& panels) {
    const double count = static_cast<double>(std::max<std::size_t>(panels.size(), 1));
    // Two panels need 50 + 760 + 40 + 30 = 880 px and get the minimum of 960; three need 1300. At
    // 960 a note line holds 860 / 7.8, cut down to 110 columns.
    const double width =
        std::max(kMinimumWidth, kMarginLeft + count * kPanelSize + (count - 1.0) * kPanelGap + 30.0);
    // Notes are wrapped to the width between the margins.
    const auto columns = static_cast<std::size_t>((width - 2.0 * kMarginLeft) / kNoteCharacterWidth);
    std::vector<std::string> noteLines;
    for (const std::string& note : notes) {
        for (std::string& line : wrapLine(note, columns)) noteLines.push_back(std::move(line));
    }
    const double notesHeight = kNoteLineHeight * static_cast<double>(noteLines.size());
    // With n note lines the last one's baseline lies at 40 + 16n and the panel titles at 62 + 16n,
    // so the 22 px between them do not depend on n.
    const double top = kHeaderHeight + notesHeight;
    const double height = top + kPanelSize + kFooterHeight;
    const double extent = commonExtent(panels);
    // Half a panel covers the extent, so the origin sits at the panel's centre. Both axes use this
    // one scale, so circles in the data stay circles.
    const double scale = (kPanelSize / 2.0) / extent;
    const double step = tickStep(extent);

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + number(kMarginLeft) + "\" y=\"32\" font-size=\"20\" font-weight=\"bold\">" +
           escapeXml(title) + "</text>\n";
    for (std::size_t i = 0; i < noteLines.size(); ++i) {
        svg += "<text x=\"" + number(kMarginLeft) + "\" y=\"" +
               number(56.0 + kNoteLineHeight * static_cast<double>(i)) +
               "\" font-size=\"13\" fill=\"#333\">" + escapeXml(noteLines[i]) + "</text>\n";
    }

    for (std::size_t index = 0; index < panels.size(); ++index) {
        const PlotPanel& panel = panels[index];
        const double left = kMarginLeft + static_cast<double>(index) * (kPanelSize + kPanelGap);
        const double centreX = left + kPanelSize / 2.0;
        const double centreY = top + kPanelSize / 2.0;
        svg += "<g>\n";
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" +
               number(kPanelSize) + "\" height=\"" + number(kPanelSize) +
               "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
        // Grid at the tick step, axes through the origin.
        for (double t = -std::floor(extent / step) * step; t <= extent; t += step) {
            const double x = centreX + t * scale;
            const double y = centreY - t * scale;
            // Adding step again and again can leave t close to zero instead of at it. The
            // tolerance still picks out the axis, and its label is then forced to 0 rather than
            // showing the residue.
            const bool axis = std::fabs(t) < step * 1e-9;
            const std::string stroke = axis ? "#777" : "#e2e2e2";
            svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(top) + "\" x2=\"" + number(x) +
                   "\" y2=\"" + number(top + kPanelSize) + "\" stroke=\"" + stroke + "\"/>\n";
            svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(y) + "\" x2=\"" +
                   number(left + kPanelSize) + "\" y2=\"" + number(y) + "\" stroke=\"" + stroke +
                   "\"/>\n";
            const std::string label = formatTick(axis ? 0.0 : t);
            svg += "<text x=\"" + number(x) + "\" y=\"" + number(top + kPanelSize + 14.0) +
                   "\" font-size=\"10\" text-anchor=\"middle\" fill=\"#555\">" + label +
                   "</text>\n";
            svg += "<text x=\"" + number(left - 4.0) + "\" y=\"" + number(y + 3.5) +
                   "\" font-size=\"10\" text-anchor=\"end\" fill=\"#555\">" + label + "</text>\n";
        }
        // Raw points go down first, so the calibrated points and the circle stay visible where
        // they overlap.
        drawPoints(svg, panel.raw, kRawColour, centreX, centreY, scale);
        drawPoints(svg, panel.calibrated, kCalibratedColour, centreX, centreY, scale);
        if (std::isfinite(panel.referenceRadius) && panel.referenceRadius > 0.0) {
            svg += "<circle cx=\"" + number(centreX) + "\" cy=\"" + number(centreY) + "\" r=\"" +
                   number(panel.referenceRadius * scale) + "\" fill=\"none\" stroke=\"" +
                   kReferenceColour + "\" stroke-width=\"2\" stroke-dasharray=\"7 4\"/>\n";
        }
        svg += "<text x=\"" + number(centreX) + "\" y=\"" + number(top - 8.0) +
               "\" font-size=\"15\" font-weight=\"bold\" text-anchor=\"middle\">" +
               escapeXml(panel.title) + "</text>\n";
        svg += "<text x=\"" + number(centreX) + "\" y=\"" + number(top + kPanelSize + 30.0) +
               "\" font-size=\"12\" text-anchor=\"middle\">" + escapeXml(panel.horizontalAxis) +
               " →</text>\n";
        svg += "<text x=\"" + number(left + 12.0) + "\" y=\"" + number(top + 16.0) +
               "\" font-size=\"12\">↑ " + escapeXml(panel.verticalAxis) + "</text>\n";
        svg += "</g>\n";
    }

    // Legend.
    const double legendY = top + kPanelSize + 50.0;
    double x = kMarginLeft;
    // Draws at x and then moves it 260 px on, so the two dots' entries start at 50 and 310 and the
    // dashed line after them at 570. The order of the calls is the order in the picture.
    const auto legendDot = [&](const char* colour, const std::string& label) {
        svg += "<circle cx=\"" + number(x + 5.0) + "\" cy=\"" + number(legendY - 4.0) +
               "\" r=\"5\" fill=\"" + colour + "\"/>\n";
        svg += "<text x=\"" + number(x + 15.0) + "\" y=\"" + number(legendY) +
               "\" font-size=\"13\">" + escapeXml(label) + "</text>\n";
        x += 260.0;
    };
    legendDot(kRawColour, "raw readings (scaled, offset kept)");
    legendDot(kCalibratedColour, "calibrated readings");
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(legendY - 4.0) + "\" x2=\"" +
           number(x + 24.0) + "\" y2=\"" + number(legendY - 4.0) + "\" stroke=\"" +
           kReferenceColour + "\" stroke-width=\"2\" stroke-dasharray=\"7 4\"/>\n";
    svg += "<text x=\"" + number(x + 30.0) + "\" y=\"" + number(legendY) +
           "\" font-size=\"13\">reference circle (expected magnitude)</text>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace thulcara::tool
