// Where a label's parts go, the same in all three forms: the stock's size,
// the grids the forms are drawn on, the code on the left and the texts on
// the right, the lines and their sizes.
#pragma once

#include "label/label.h"

#include <algorithm>
#include <string>
#include <vector>

// The label stock: 60 x 30 mm, a common size for thermal printers and label
// sheets alike.
constexpr int kLabelWidthMm = 60;
constexpr int kLabelHeightMm = 30;
// PNG and SVG are drawn on the grid of a 300 dpi printer, 12 dots per mm,
// so that every module of the code covers whole pixels of the PNG. ZPL is
// for the 203 dpi printers most factories run, 8 dots per mm.
constexpr int kRasterDotsPerMm = 12;
constexpr int kZplDotsPerMm = 8;
// White around the symbol, in modules, as the QR code standard asks for.
constexpr int kQuietModules = 4;
// Where the parts of the label go, in dots of the output's grid.
struct Layout {
    int width = 0;
    int height = 0;
    int module = 0; // dots per module of the code
    int codeX = 0;  // top left corner of the symbol, quiet zone excluded
    int codeY = 0;
    int textLeft = 0;
    int textRight = 0;
    int textTop = 0;
    int textBottom = 0;
};

// The code on the left, as large as the label's height allows in whole
// dots per module, the texts in the rest. A margin of 1 mm all round keeps
// everything clear of the cut, which a printer places to within a dot or
// two.
Layout layOut(int dotsPerMm, int symbolModules);

// The texts of the label, one per line: the serial number as a heading,
// then the rest.
std::vector<std::string> textLines(const LabelContent& label);

// The heading's line is this much taller than the others.
constexpr double kHeadingWeight = 1.5;
// The serial number is what people look for on a label: its font stays
// at least this much larger than the other lines', also when a long one
// has to shrink to fit the column.
constexpr double kHeadingLead = 1.2;

// Font sizes and baselines of the text lines, in dots.
struct TextSetting {
    double headingSize = 0;
    double bodySize = 0;
    std::vector<double> baselines;
};

// Shares the text column's height among the lines, then shrinks the
// heading and the body (all body lines alike, so that they read as one
// block) until their widest line fits the column, and the body below the
// heading. advance(line, heading) is the line's width at a font size of 1.
template <typename Advance>
TextSetting setText(const std::vector<std::string>& lines, const Layout& layout, Advance advance)
{
    const double pitch = (layout.textBottom - layout.textTop) /
                         (kHeadingWeight + static_cast<double>(lines.size() - 1));
    // DejaVu's ascent and descent take 1.17 of the font size; a line's
    // baseline sits at 0.8 of its share, which leaves room for both.
    const double available = layout.textRight - layout.textLeft;
    TextSetting s;
    s.headingSize = kHeadingWeight * pitch / 1.25;
    s.bodySize = pitch / 1.25;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool heading = i == 0;
        const double width = advance(lines[i], heading);
        if (width <= 0)
            continue;
        double& size = heading ? s.headingSize : s.bodySize;
        size = std::min(size, available / width);
    }
    s.bodySize = std::min(s.bodySize, s.headingSize / kHeadingLead);
    double top = layout.textTop;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const double share = (i == 0 ? kHeadingWeight : 1.0) * pitch;
        s.baselines.push_back(top + 0.8 * share);
        top += share;
    }
    return s;
}
