#include "label/label.h"

#include "label/label_functions.h"
#include "loaded_library.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cairo-svg.h>
#include <cairo.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fontconfig/fontconfig.h>
#include <memory>
#include <mutex>
#include <new>
#include <qrencode.h>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace {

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
// Medium error correction: the symbol still reads with 15 % of it lost
// (scratched, smudged), the standard level.
constexpr QRecLevel kCodeLevel = QR_ECLEVEL_M;
constexpr char kCodeLevelLetter = 'M';

constexpr char kFontFamily[] = "DejaVu Sans Mono";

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

// The texts of the label, one per line: the serial number as a heading,
// then the rest.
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

// libqrencode, loaded when the first label is rendered, whatever its
// format (ZPL too: its symbol tells the printer's module size). A run that
// renders no label, most of them, no longer loads and relocates it.
IDPLATE_FUNCTION_TABLE(CodeLib, IDPLATE_QRENCODE_FUNCTIONS);

constinit LibraryFunctions<CodeLib> qr(IDPLATE_QRENCODE_SONAME);

struct CodeDeleter {
    void operator()(QRcode* code) const { qr().QRcode_free(code); }
    void operator()(QRinput* input) const { qr().QRinput_free(input); }
};
using Code = std::unique_ptr<QRcode, CodeDeleter>;

// The largest QR symbol (version 40) holds 2331 bytes at medium error
// correction.
constexpr std::size_t kMaxCodeBytes = 2331;

// The ECI assignment number of UTF-8.
constexpr unsigned kUtf8Eci = 26;

bool isASCII(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The smallest symbol that holds the bytes as they are (8-bit mode). A
// reader takes 8-bit data for ISO 8859-1 unless told otherwise, or guesses;
// a text that is not all ASCII starts with the ECI designator of UTF-8, so
// that the reader knows. An ASCII text goes without, which every reader
// reads.
Result<Code> encodeCode(const std::string& text)
{
    if (text.size() > kMaxCodeBytes)
        return Error("the QR code cannot hold " + std::to_string(text.size()) + " bytes, only " +
                     std::to_string(kMaxCodeBytes));
    const auto failed = [] {
        const int err = errno;
        return Error("QR code: " + errnoText(err), err);
    };
    errno = 0;
    const std::unique_ptr<QRinput, CodeDeleter> input(qr().QRinput_new2(0, kCodeLevel));
    if (!input)
        return failed();
    if (!isASCII(text) && qr().QRinput_appendECIheader(input.get(), kUtf8Eci) != 0)
        return failed();
    if (qr().QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                            reinterpret_cast<const unsigned char*>(text.data())) != 0)
        return failed();
    Code code(qr().QRcode_encodeInput(input.get()));
    if (!code)
        return failed();
    return code;
}

// ---- PNG and SVG: one cairo drawing -------------------------------------

// cairo, and fontconfig for letting go of its configuration, loaded when
// the first PNG or SVG label is drawn. Linked, cairo and what it needs
// (pixman, FreeType, libpng, X11 and xcb: some twenty libraries) were
// loaded and relocated by every run of the station: about 5 ms, a third of
// a program run that drew no label or a ZPL one.
IDPLATE_FUNCTION_TABLE(CairoLib, IDPLATE_CAIRO_FUNCTIONS);

constinit LibraryFunctions<CairoLib> cairo(IDPLATE_CAIRO_SONAME);

IDPLATE_FUNCTION_TABLE(FontconfigLib, IDPLATE_FONTCONFIG_FUNCTIONS);

constinit LibraryFunctions<FontconfigLib> fontconfig(IDPLATE_FONTCONFIG_SONAME);

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo().cairo_destroy(cr); }
    void operator()(cairo_surface_t* surface) const { cairo().cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using Context = std::unique_ptr<cairo_t, CairoDeleter>;

// cairo's output callback: the bytes go to the std::string in closure.
cairo_status_t appendOutput(void* closure, const unsigned char* data, unsigned int length)
{
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

Error cairoError(cairo_status_t status)
{
    return Error(std::string("drawing the label: ") + cairo().cairo_status_to_string(status));
}

void selectFont(cairo_t* cr, bool heading, double size)
{
    cairo().cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                                   heading ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo().cairo_set_font_size(cr, size);
}

// Draws the label in dots of the raster grid: white ground, the symbol's
// dark modules as one path (one fill leaves no seams between neighbouring
// modules, whatever the viewer's scale), the texts with their measured
// widths.
void drawLabel(cairo_t* cr, const QRcode& code, const LabelContent& label)
{
    const Layout layout = layOut(kRasterDotsPerMm, code.width);
    cairo().cairo_set_source_rgb(cr, 1, 1, 1);
    cairo().cairo_paint(cr);
    cairo().cairo_set_source_rgb(cr, 0, 0, 0);

    for (int y = 0; y < code.width; ++y) {
        const unsigned char* row = code.data + static_cast<std::ptrdiff_t>(y) * code.width;
        for (int x = 0; x < code.width;) {
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < code.width && (row[x] & 1))
                ++x;
            cairo().cairo_rectangle(cr, layout.codeX + start * layout.module,
                                    layout.codeY + y * layout.module, (x - start) * layout.module,
                                    layout.module);
        }
    }
    cairo().cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo().cairo_fill(cr);
    cairo().cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

    // Unhinted metrics: a text's width grows in proportion to its size,
    // the same in the PNG and the SVG.
    cairo_font_options_t* options = cairo().cairo_font_options_create();
    cairo().cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo().cairo_set_font_options(cr, options);
    cairo().cairo_font_options_destroy(options);

    const std::vector<std::string> lines = textLines(label);
    const TextSetting setting = setText(lines, layout, [cr](const std::string& line, bool heading) {
        selectFont(cr, heading, 1);
        cairo_text_extents_t extents;
        cairo().cairo_text_extents(cr, line.c_str(), &extents);
        return extents.x_advance;
    });
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool heading = i == 0;
        selectFont(cr, heading, heading ? setting.headingSize : setting.bodySize);
        cairo().cairo_move_to(cr, layout.textLeft, setting.baselines[i]);
        cairo().cairo_show_text(cr, lines[i].c_str());
    }
}

// The PNG written here rather than by cairo's writer, which hands libpng
// 32-bit RGB rows that libpng filters five ways each and deflates: about
// 115 million instructions a label, 10 ms on a PC and ten times that on a
// station's ARM board. The label holds only black, white and the grey of
// antialiased text, so one grey byte a dot carries it all; each row is
// filtered against the row above ("Up"), which makes the blank rows and
// the repeated rows of the code's modules runs of zeros. Deflated at its
// fastest level, the label is about 13 KB (10 KB at the default level,
// which takes three times as long): 2 ms a label, most of it drawing.

std::string bigEndian32(std::uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    return out;
}

// Appends a PNG chunk: length, type, data, and the CRC of type and data.
void appendChunk(std::string& png, std::string_view type, std::string_view data)
{
    png += bigEndian32(static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = png.size();
    png.append(type);
    png.append(data);
    const auto* crcFrom = reinterpret_cast<const Bytef*>(png.data() + typeAt);
    png += bigEndian32(
        static_cast<std::uint32_t>(crc32(0, crcFrom, static_cast<uInt>(png.size() - typeAt))));
}

// The surface's dots (cairo's RGB24: one native 32-bit word a dot, 0xRRGGBB)
// as PNG scanlines of 8-bit grey, each led by its filter type.
std::string greyScanlines(const unsigned char* data, int width, int height, int stride)
{
    const auto w = static_cast<std::size_t>(width);
    std::string lines((w + 1) * static_cast<std::size_t>(height), '\0');
    std::vector<unsigned char> above(w, 0);
    std::vector<unsigned char> row(w);
    for (int y = 0; y < height; ++y) {
        const auto* dots =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint32_t dot = dots[x];
            const unsigned r = (dot >> 16) & 0xff;
            const unsigned g = (dot >> 8) & 0xff;
            const unsigned b = dot & 0xff;
            // Luma in the proportions of ITU-R BT.601, in 256ths, whose
            // weights add up to 256: a grey (r == g == b) comes out as
            // it went in.
            row[x] = static_cast<unsigned char>((77 * r + 150 * g + 29 * b + 128) >> 8);
        }
        char* line = lines.data() + static_cast<std::size_t>(y) * (w + 1);
        line[0] = 2; // filter type Up
        for (std::size_t x = 0; x < w; ++x)
            line[x + 1] = static_cast<char>(static_cast<unsigned char>(row[x] - above[x]));
        above.swap(row);
    }
    return lines;
}

Result<std::string> deflateAll(const std::string& in)
{
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::string out(size, '\0');
    const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                 reinterpret_cast<const Bytef*>(in.data()),
                                 static_cast<uLong>(in.size()), Z_BEST_SPEED);
    if (status == Z_MEM_ERROR)
        return Error("drawing the label: out of memory");
    if (status != Z_OK)
        return Error("drawing the label: compressing the PNG failed");
    out.resize(size);
    return out;
}

// PNG has no fixed resolution; a pHYs chunk right after the header tells
// viewers and print dialogs the dots per metre, so the label prints at
// 60 x 30 mm.
Result<std::string> encodePNG(const unsigned char* data, int width, int height, int stride)
{
    auto compressed = deflateAll(greyScanlines(data, width, height, stride));
    if (!compressed)
        return compressed.error();
    std::string png = "\x89PNG\r\n\x1a\n";
    // Width, height, 8 bits a dot, colour type 0 (grey), deflate,
    // adaptive filtering, no interlace.
    appendChunk(png, "IHDR",
                bigEndian32(static_cast<std::uint32_t>(width)) +
                    bigEndian32(static_cast<std::uint32_t>(height)) +
                    std::string("\x08\x00\x00\x00\x00", 5));
    constexpr std::uint32_t kDotsPerMetre = kRasterDotsPerMm * 1000;
    appendChunk(png, "pHYs",
                bigEndian32(kDotsPerMetre) + bigEndian32(kDotsPerMetre) + std::string("\x01", 1));
    appendChunk(png, "IDAT", compressed.value());
    appendChunk(png, "IEND", {});
    return png;
}

Result<std::string> renderPNG(const QRcode& code, const LabelContent& label)
{
    const Surface surface(cairo().cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, kLabelWidthMm * kRasterDotsPerMm, kLabelHeightMm * kRasterDotsPerMm));
    const Context cr(cairo().cairo_create(surface.get()));
    drawLabel(cr.get(), code, label);
    if (const cairo_status_t status = cairo().cairo_status(cr.get());
        status != CAIRO_STATUS_SUCCESS)
        return cairoError(status);
    cairo().cairo_surface_flush(surface.get());
    return encodePNG(cairo().cairo_image_surface_get_data(surface.get()),
                     cairo().cairo_image_surface_get_width(surface.get()),
                     cairo().cairo_image_surface_get_height(surface.get()),
                     cairo().cairo_image_surface_get_stride(surface.get()));
}

// The SVG's user unit is the millimetre (width="60mm", viewBox 0 0 60 30);
// the drawing is scaled down from the raster grid's dots. cairo writes
// every glyph as a path, so no text of the label reaches the document as
// XML text, and a viewer needs none of the label's fonts.
Result<std::string> renderSVG(const QRcode& code, const LabelContent& label)
{
    std::string svg;
    const Surface surface(cairo().cairo_svg_surface_create_for_stream(
        appendOutput, &svg, kLabelWidthMm, kLabelHeightMm));
    cairo().cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_MM);
    {
        const Context cr(cairo().cairo_create(surface.get()));
        cairo().cairo_scale(cr.get(), 1.0 / kRasterDotsPerMm, 1.0 / kRasterDotsPerMm);
        drawLabel(cr.get(), code, label);
        if (const cairo_status_t status = cairo().cairo_status(cr.get());
            status != CAIRO_STATUS_SUCCESS)
            return cairoError(status);
    }
    cairo().cairo_surface_finish(surface.get());
    if (const cairo_status_t status = cairo().cairo_surface_status(surface.get());
        status != CAIRO_STATUS_SUCCESS)
        return cairoError(status);
    return svg;
}

// ---- ZPL ----------------------------------------------------------------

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
    if (auto error = qr.load())
        return *error;
    const std::string codeText = labelCodeText(label);
    Result<Code> code = encodeCode(codeText);
    if (!code)
        return code.error();
    if (format != LabelFormat::ZPL) {
        if (auto error = cairo.load())
            return *error;
        if (auto error = fontconfig.load())
            return *error;
    }
    switch (format) {
    case LabelFormat::PNG: return renderPNG(*code.value(), label);
    case LabelFormat::SVG: return renderSVG(*code.value(), label);
    case LabelFormat::ZPL: return renderZPL(*code.value(), codeText, label);
    }
    return Error("unknown label format");
}

void releaseLabelFonts()
{
    if (cairo.loaded())
        cairo().cairo_debug_reset_static_data();
    if (fontconfig.loaded())
        fontconfig().FcFini();
}
