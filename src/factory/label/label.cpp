#include "label/label.h"

#include "label/drawing.h"
#include "label/qr_code.h"
#include "label/zpl.h"
#include "text.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A text a label may show: well-formed UTF-8 and nothing but characters
// that print as themselves. A control character would end a printer's
// field or a line of the code, and an invisible one would make two labels
// that look alike hold different values.
std::optional<Error> checkPrintable(std::string_view what, std::string_view text)
{
    for (std::string_view rest = text; !rest.empty();) {
        const DecodedRune d = decodeRune(rest);
        if (d.rune == kReplacementChar && d.width == 1)
            return Error(std::string(what) + " " + quote(text) + " is not UTF-8");
        if (!isPrint(d.rune))
            return Error(std::string(what) + " " + quote(text) +
                         " holds a character a label cannot show");
        rest.remove_prefix(d.width);
    }
    return std::nullopt;
}

std::optional<Error> checkContent(const LabelContent& label)
{
    if (auto error = checkPrintable("serial number", label.serial))
        return error;
    if (auto error = checkPrintable("variant", label.variant))
        return error;
    if (auto error = checkPrintable("hardware revision", label.hwRevision))
        return error;
    if (auto error = checkPrintable("date", label.date))
        return error;
    for (std::size_t i = 0; i < label.macs.size(); ++i)
        if (auto error = checkPrintable("mac" + std::to_string(i), label.macs[i]))
            return error;
    return std::nullopt;
}

} // namespace

LabelContent labelContent(const ProductAgnosticEeprom& common, const std::string& variant,
                          const std::vector<std::string>& macs)
{
    return {
        .serial = cutString(common.SerialNumber),
        .variant = variant,
        .hwRevision =
            std::to_string(common.HWRevisionMajor) + "." + std::to_string(common.HWRevisionMinor),
        .date = fmtDate(common.Date),
        .macs = macs,
    };
}

std::optional<LabelFormat> labelFormatFor(std::string_view path)
{
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const std::string extension = asciiLower(name.substr(dot + 1));
    if (extension == "png")
        return LabelFormat::PNG;
    if (extension == "svg")
        return LabelFormat::SVG;
    if (extension == "zpl")
        return LabelFormat::ZPL;
    return std::nullopt;
}

std::string labelCodeText(const LabelContent& label)
{
    std::string text = "serialNumber=" + label.serial;
    for (std::size_t i = 0; i < label.macs.size(); ++i)
        text += "\nmac" + std::to_string(i) + "=" + label.macs[i];
    return text;
}

Result<std::string> renderLabel(LabelFormat format, const LabelContent& label)
{
    // A station draws its label files on its own thread and its page's
    // labels on the page's: one label at a time, so that the libraries are
    // loaded once and fontconfig's configuration is read once.
    static std::mutex drawing;
    const std::lock_guard lock(drawing);
    if (auto error = checkContent(label))
        return *error;
    if (auto error = loadQRCode())
        return *error;
    const std::string codeText = labelCodeText(label);
    Result<Code> code = encodeCode(codeText);
    if (!code)
        return code.error();
    if (format != LabelFormat::ZPL) {
        if (auto error = loadDrawing())
            return *error;
    }
    switch (format) {
    case LabelFormat::PNG: return renderPNG(*code.value(), label);
    case LabelFormat::SVG: return renderSVG(*code.value(), label);
    case LabelFormat::ZPL: return renderZPL(*code.value(), codeText, label);
    }
    return Error("unknown label format");
}
