// Self-contained SVG pictures of raw and calibrated readings.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace thulcara::tool {

using Point2 = std::array<double, 2>;

/// One square panel: two point sets in a common plane, a reference circle
/// about the origin, and the names of the horizontal and vertical axes.
struct PlotPanel {
    std::string title;
    std::string horizontalAxis;
    std::string verticalAxis;
    std::vector<Point2> raw;
    std::vector<Point2> calibrated;
    double referenceRadius = 0.0;  ///< 0 or non-finite: no circle
};

/// Splits text into lines of at most columns bytes at spaces; a word longer
/// than a line is cut (between UTF-8 characters). Always at least one line.
[[nodiscard]] std::vector<std::string> wrapLine(const std::string& text, std::size_t columns);

/// Renders panels side by side, all at the same scale, under a title and up
/// to a few lines of notes (wrapped to the picture's width), with a legend. Non-finite points are left out; at
/// most kMaxPointsPerSeries points of each set are drawn (evenly thinned).
/// Returns the SVG document (UTF-8, no external references).
[[nodiscard]] std::string renderPanelsSvg(const std::string& title,
                                          const std::vector<std::string>& notes,
                                          const std::vector<PlotPanel>& panels);

inline constexpr std::size_t kMaxPointsPerSeries = 2000;

}  // namespace thulcara::tool
