#include "label/zpl.h"

#include "label/layout.h"
#include "label/qr_code.h"
#include "text.h"

#include <cmath>
#include <string_view>
#include <vector>

namespace {

// Field data for ^FH: '^' and '~' would start a command, '_' is the escape
// itself, and every byte outside printable ASCII goes as _XX so that the
// program stays ASCII; ^CI28 makes the printer read the bytes as UTF-8.
std::string zplFieldData(std::string_view text)
{
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '^' || c == '~' || c == '_') {
            out += '_';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::size_t runeCount(std::string_view text)
{
    std::size_t count = 0;
    for (; !text.empty(); ++count)
        text.remove_prefix(decodeRune(text).width);
    return count;
}

// The printer's scalable font 0 is a proportional, condensed face; 0.6 of
// its width parameter per character is a generous estimate for the digits,
// letters and colons of these texts (the printer cannot be asked).
constexpr double kZplAdvance = 0.6;

} // namespace

std::string renderZPL(const QRcode& code, const std::string& codeText, const LabelContent& label)
{
    // The printer encodes the code itself; libqrencode's symbol for the
    // same bytes and level (with at most an ECI designator more) tells how
    // many modules it will have, and so how many dots per module fit: 7 at
    // the most (the smallest symbol, 21 modules, in 28 mm), within the 1 to
    // 10 the printer takes.
    const Layout layout = layOut(kZplDotsPerMm, code.width);
    const std::vector<std::string> lines = textLines(label);
    const TextSetting setting = setText(lines, layout, [](const std::string& line, bool) {
        return kZplAdvance * static_cast<double>(runeCount(line));
    });

    const auto dots = [](double value) { return std::to_string(std::lround(value)); };
    std::string zpl = "^XA\n^CI28\n^PW" + std::to_string(layout.width) + "\n^LL" +
                      std::to_string(layout.height) + "\n^LH0,0\n";
    // Manual input of 8-bit bytes ("B" and their count in four digits):
    // in automatic input the printer takes the bytes for Shift JIS and
    // refuses 0x80 to 0x9F and 0xE0 to 0xFF, which UTF-8 uses. The count is
    // of the bytes the ^FH escapes stand for.
    std::string count = std::to_string(codeText.size());
    count.insert(0, 4 - std::min<std::size_t>(4, count.size()), '0');
    zpl += "^FO" + std::to_string(layout.codeX) + "," + std::to_string(layout.codeY) + "^BQN,2," +
           std::to_string(layout.module) + "," + kCodeLevelLetter + "^FH^FD" + kCodeLevelLetter +
           "M,B" + count + zplFieldData(codeText) + "^FS\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string size = dots(i == 0 ? setting.headingSize : setting.bodySize);
        zpl += "^FT" + std::to_string(layout.textLeft) + "," + dots(setting.baselines[i]) +
               "^A0N," + size + "," + size + "^FH^FD" + zplFieldData(lines[i]) + "^FS\n";
    }
    zpl += "^XZ\n";
    return zpl;
}
