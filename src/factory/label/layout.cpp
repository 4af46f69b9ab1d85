#include "label/layout.h"

Layout layOut(int dotsPerMm, int symbolModules)
{
    Layout l;
    l.width = kLabelWidthMm * dotsPerMm;
    l.height = kLabelHeightMm * dotsPerMm;
    const int margin = dotsPerMm;
    const int spanModules = symbolModules + 2 * kQuietModules;
    l.module = std::max(1, (l.height - 2 * margin) / spanModules);
    l.codeX = margin + kQuietModules * l.module;
    l.codeY = (l.height - symbolModules * l.module) / 2;
    l.textLeft = margin + spanModules * l.module;
    l.textRight = l.width - margin;
    l.textTop = margin;
    l.textBottom = l.height - margin;
    return l;
}

std::vector<std::string> textLines(const LabelContent& label)
{
    std::vector<std::string> lines;
    lines.reserve(3 + label.macs.size());
    lines.push_back(label.serial);
    lines.push_back(label.variant + "  HW " + label.hwRevision);
    lines.push_back(label.date);
    for (std::size_t i = 0; i < label.macs.size(); ++i)
        lines.push_back("MAC" + std::to_string(i) + " " + label.macs[i]);
    return lines;
}
