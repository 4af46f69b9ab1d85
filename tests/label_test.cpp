// The board label: which file names choose which format, the text of the QR
// code, the texts a label refuses, the ZPL program field by field, and the
// PNG and the SVG read back the way a person and a scanner would: zbarimg
// decodes the code (from the SVG as rsvg-convert renders it), and the pixels
// show each value on a line of its own, inside the label.
#include "cases.h"
#include "image.h"
#include "label/label.h"
#include "runner.h"

#include <algorithm>
#include <cairo.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

LabelContent duKo()
{
    return {"SN-000123", "DU-KO", "2.1", "17.05.2024", {"02:1a:2b:3c:4d:5e", "02:1a:2b:3c:4d:5f"}};
}

LabelContent wiZu()
{
    return {"SN-000124",
            "WI-ZU",
            "3.0",
            "18.05.2024",
            {"02:1a:2b:3c:4d:60", "02:1a:2b:3c:4d:61", "02:1a:2b:3c:4d:62", "02:1a:2b:3c:4d:63"}};
}

std::string render(LabelFormat format, const LabelContent& label)
{
    Result<std::string> bytes = renderLabel(format, label);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message());
    return bytes.ok() ? bytes.value() : std::string();
}

// ---- File names ------------------------------------------------------------

struct FormatCase {
    std::string name;
    std::string path;
    std::optional<LabelFormat> format;
};

class LabelFormatFor : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LabelFormatFor, ByExtension)
{
    EXPECT_EQ(labelFormatFor(GetParam().path), GetParam().format);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, LabelFormatFor, ::testing::Values(
    FormatCase{"Png", "label.png", LabelFormat::PNG},
    FormatCase{"Svg", "/srv/labels/SN-000123.svg", LabelFormat::SVG},
    FormatCase{"Zpl", "out/SN-000123.zpl", LabelFormat::ZPL},
    FormatCase{"AnyCase", "LABEL.PNG", LabelFormat::PNG},
    FormatCase{"MixedCase", "label.Zpl", LabelFormat::ZPL},
    FormatCase{"OnlyExtension", "labels/.svg", LabelFormat::SVG},
    FormatCase{"DottedSerial", "SN.000.123.zpl", LabelFormat::ZPL},
    FormatCase{"OtherExtension", "label.pdf", std::nullopt},
    FormatCase{"ExtensionNotLast", "label.png.tmp", std::nullopt},
    FormatCase{"NoExtension", "png", std::nullopt},
    FormatCase{"DotInDirectoryOnly", "labels.png/label", std::nullopt},
    FormatCase{"EmptyExtension", "label.", std::nullopt},
    FormatCase{"LongerExtension", "label.pngx", std::nullopt},
    FormatCase{"Empty", "", std::nullopt}),
    caseName<FormatCase>);
// clang-format on

// ---- The code's text -------------------------------------------------------

TEST(LabelCodeText, DuKo)
{
    EXPECT_EQ(labelCodeText(duKo()),
              "serialNumber=SN-000123\nmac0=02:1a:2b:3c:4d:5e\nmac1=02:1a:2b:3c:4d:5f");
}

TEST(LabelCodeText, WiZu)
{
    EXPECT_EQ(labelCodeText(wiZu()),
              "serialNumber=SN-000124\n"
              "mac0=02:1a:2b:3c:4d:60\n"
              "mac1=02:1a:2b:3c:4d:61\n"
              "mac2=02:1a:2b:3c:4d:62\n"
              "mac3=02:1a:2b:3c:4d:63");
}

// The serial number goes in byte for byte: the first '=' of a line ends the
// key, so one in the value is no ambiguity.
TEST(LabelCodeText, SerialAsGiven)
{
    LabelContent label = duKo();
    label.serial = "Nº=7 ü";
    label.macs.resize(1);
    EXPECT_EQ(labelCodeText(label), "serialNumber=Nº=7 ü\nmac0=02:1a:2b:3c:4d:5e");
}

// ---- Refused texts -----------------------------------------------------------

struct RefusalCase {
    std::string name;
    void (*change)(LabelContent&);
    std::string message;
};

class LabelRefuses : public ::testing::TestWithParam<RefusalCase> {};

// Every format refuses the same texts with the same message, and writes
// nothing.
TEST_P(LabelRefuses, InEveryFormat)
{
    LabelContent label = duKo();
    GetParam().change(label);
    for (const LabelFormat format : {LabelFormat::PNG, LabelFormat::SVG, LabelFormat::ZPL}) {
        const Result<std::string> bytes = renderLabel(format, label);
        ASSERT_FALSE(bytes.ok()) << static_cast<int>(format);
        EXPECT_EQ(bytes.error().message(), GetParam().message) << static_cast<int>(format);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, LabelRefuses, ::testing::Values(
    RefusalCase{"SerialLineFeed", [](LabelContent& l) { l.serial = "SN-1\n^XZ"; },
                "serial number \"SN-1\\n^XZ\" holds a character a label cannot show"},
    RefusalCase{"SerialNextLine", [](LabelContent& l) { l.serial = "SN-1\u0085"; },
                "serial number \"SN-1\\u0085\" holds a character a label cannot show"},
    RefusalCase{"VariantNotUTF8", [](LabelContent& l) { l.variant = "DU-\xff"; },
                "variant \"DU-\\xff\" is not UTF-8"},
    RefusalCase{"RevisionRightToLeftOverride", [](LabelContent& l) { l.hwRevision = "\u202e1.2"; },
                "hardware revision \"\\u202e1.2\" holds a character a label cannot show"},
    RefusalCase{"DateTab", [](LabelContent& l) { l.date = "17.05.2024\t"; },
                "date \"17.05.2024\\t\" holds a character a label cannot show"},
    RefusalCase{"MacDelete", [](LabelContent& l) { l.macs[1] = "02:1a:2b:3c:4d:5f\x7f"; },
                "mac1 \"02:1a:2b:3c:4d:5f\\x7f\" holds a character a label cannot show"},
    RefusalCase{"MacCutSequence", [](LabelContent& l) { l.macs[0] = "02:1a\xc3"; },
                "mac0 \"02:1a\\xc3\" is not UTF-8"}),
    caseName<RefusalCase>);
// clang-format on

// The code's limit is exact: the largest symbol holds 2331 bytes, one more
// is refused in every format.
TEST(LabelRefuses, CodeLimit)
{
    LabelContent label = duKo();
    label.macs.clear();
    label.serial = std::string(2331 - 13, '0');
    ASSERT_EQ(labelCodeText(label).size(), 2331u);
    EXPECT_TRUE(renderLabel(LabelFormat::ZPL, label).ok());
    label.serial += '0';
    for (const LabelFormat format : {LabelFormat::PNG, LabelFormat::SVG, LabelFormat::ZPL}) {
        const Result<std::string> bytes = renderLabel(format, label);
        ASSERT_FALSE(bytes.ok()) << static_cast<int>(format);
        EXPECT_EQ(bytes.error().message(), "the QR code cannot hold 2332 bytes, only 2331");
    }
}

// ---- ZPL -----------------------------------------------------------------------

// The bytes a ^FH field's data stands for.
std::string unescapeFieldData(const std::string& data)
{
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '_' && i + 2 < data.size()) {
            out += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += data[i];
        }
    }
    return out;
}

// What the code's field holds: manual input, 8-bit bytes, their count in
// four digits, the bytes.
std::string zplCodeData(const std::string& text)
{
    std::string count = std::to_string(text.size());
    count.insert(0, 4 - count.size(), '0');
    return "MM,B" + count + text;
}

struct ZplField {
    char origin; // 'O' for ^FO (top left), 'T' for ^FT (baseline)
    int x, y;
    std::string command; // what draws the field: "^BQN,2,4,M", "^A0N,36,36"
    std::string data;    // the field data as written, ^FH escapes and all
};

struct ZplProgram {
    std::vector<std::string> header;
    std::vector<ZplField> fields;
    std::vector<std::string> rest; // lines that are neither
};

// One command per line: the label's settings, then one line per field
// (origin, font or code, ^FH, data, ^FS), then ^XZ.
ZplProgram parseZpl(const std::string& zpl)
{
    static const std::regex field(R"(\^F([OT])(\d+),(\d+)(\^[A-Z0-9]+[^^]*)\^FH\^FD([^^~]*)\^FS)");
    ZplProgram program;
    std::size_t start = 0;
    while (start < zpl.size()) {
        const std::size_t end = zpl.find('\n', start);
        const std::string line = zpl.substr(start, end - start);
        start = end == std::string::npos ? zpl.size() : end + 1;
        std::smatch m;
        if (std::regex_match(line, m, field))
            program.fields.push_back({m[1].str()[0], std::stoi(m[2]), std::stoi(m[3]), m[4], m[5]});
        else if (program.fields.empty())
            program.header.push_back(line);
        else
            program.rest.push_back(line);
    }
    return program;
}

TEST(LabelZpl, Structure)
{
    const LabelContent label = wiZu();
    const std::string zpl = render(LabelFormat::ZPL, label);
    ASSERT_FALSE(zpl.empty());
    EXPECT_EQ(zpl.back(), '\n');
    const ZplProgram program = parseZpl(zpl);
    // UTF-8 field data; a 60 x 30 mm label at 8 dots per mm.
    EXPECT_EQ(program.header,
              (std::vector<std::string>{"^XA", "^CI28", "^PW480", "^LL240", "^LH0,0"}));
    EXPECT_EQ(program.rest, std::vector<std::string>{"^XZ"});
    ASSERT_EQ(program.fields.size(), 1 + 3 + label.macs.size());

    // The code first: a QR code (model 2, medium error correction) the
    // printer makes of the code's text, given as 8-bit bytes and their
    // count.
    const ZplField& code = program.fields[0];
    EXPECT_EQ(code.origin, 'O');
    std::smatch m;
    const std::string codeCommand = code.command;
    ASSERT_TRUE(std::regex_match(codeCommand, m, std::regex(R"(\^BQN,2,(\d+),M)"))) << code.command;
    const int magnification = std::stoi(m[1]);
    // Modules of 3 dots (0.375 mm) at the least, for a handheld scanner.
    EXPECT_GE(magnification, 3);
    EXPECT_LE(magnification, 10);
    const std::string codeData = unescapeFieldData(code.data);
    const std::string text = labelCodeText(label);
    EXPECT_EQ(codeData, zplCodeData(text));

    // Then the texts, one line each, from the top, left-aligned in the
    // column right of the code, every glyph inside the label.
    const std::vector<std::string> lines = {
        "SN-000124",
        "WI-ZU  HW 3.0",
        "18.05.2024",
        "MAC0 02:1a:2b:3c:4d:60",
        "MAC1 02:1a:2b:3c:4d:61",
        "MAC2 02:1a:2b:3c:4d:62",
        "MAC3 02:1a:2b:3c:4d:63",
    };
    int previousBaseline = 0;
    std::vector<int> heights;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ZplField& f = program.fields[1 + i];
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(unescapeFieldData(f.data), lines[i]);
        EXPECT_EQ(f.origin, 'T');
        EXPECT_EQ(f.x, program.fields[1].x);
        const std::string font = f.command;
        ASSERT_TRUE(std::regex_match(font, m, std::regex(R"(\^A0N,(\d+),(\d+))"))) << font;
        const int height = std::stoi(m[1]);
        heights.push_back(height);
        EXPECT_EQ(std::stoi(m[2]), height);
        // Readable: 2 mm at the least.
        EXPECT_GE(height, 16);
        // Above the baseline, a glyph of font 0 reaches at most 3/4 of its
        // height; none is wider than 0.6 of it.
        EXPECT_GE(f.y - height * 3 / 4, previousBaseline);
        EXPECT_LE(f.y, 240);
        EXPECT_LE(f.x + 0.6 * height * static_cast<double>(lines[i].size()), 480);
        previousBaseline = f.y;
    }
    // The heading stands out.
    ASSERT_EQ(heights.size(), lines.size());
    EXPECT_GT(heights[0], heights[1]);
}

// A serial number of n characters, from "S" to the 32 the field holds,
// with neither descenders nor anything taller than a capital letter.
std::string serialOfLength(std::size_t n)
{
    std::string serial = "SN-";
    while (serial.size() < n)
        serial += static_cast<char>('0' + serial.size() % 10);
    return serial.substr(0, n);
}

// The serial number is the largest text at every length the field holds,
// also where a long one has to shrink to fit the column.
TEST(LabelZpl, SerialNumberIsTheLargestText)
{
    for (LabelContent label : {duKo(), wiZu()}) {
        for (std::size_t n = 1; n <= 32; ++n) {
            label.serial = serialOfLength(n);
            SCOPED_TRACE(label.serial);
            const ZplProgram program = parseZpl(render(LabelFormat::ZPL, label));
            ASSERT_EQ(program.fields.size(), 1 + 3 + label.macs.size());
            std::vector<int> heights;
            for (std::size_t i = 1; i < program.fields.size(); ++i) {
                std::smatch m;
                const std::string font = program.fields[i].command;
                ASSERT_TRUE(std::regex_match(font, m, std::regex(R"(\^A0N,(\d+),\d+)"))) << font;
                heights.push_back(std::stoi(m[1]));
            }
            for (std::size_t i = 1; i < heights.size(); ++i)
                EXPECT_GT(heights[0], heights[i]) << "line " << i;
        }
    }
}

struct EscapeCase {
    std::string name;
    std::string serial;
    std::string field; // the serial number's field data
};

class LabelZplEscapes : public ::testing::TestWithParam<EscapeCase> {};

// A text reaches the printer as data and nothing else: the command
// prefixes and the escape character go as ^FH escapes, and so does every
// byte outside printable ASCII, so that the program is ASCII from end to
// end, whatever the texts hold.
TEST_P(LabelZplEscapes, SerialNumber)
{
    LabelContent label = duKo();
    label.serial = GetParam().serial;
    const std::string zpl = render(LabelFormat::ZPL, label);
    const ZplProgram program = parseZpl(zpl);
    ASSERT_EQ(program.fields.size(), 1 + 3 + label.macs.size()) << zpl;
    EXPECT_EQ(program.rest, std::vector<std::string>{"^XZ"});
    EXPECT_EQ(program.fields[1].data, GetParam().field);
    EXPECT_EQ(unescapeFieldData(program.fields[1].data), label.serial);
    EXPECT_EQ(unescapeFieldData(program.fields[0].data), zplCodeData(labelCodeText(label)));
    for (const char c : zpl)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << static_cast<int>(c);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Serials, LabelZplEscapes, ::testing::Values(
    EscapeCase{"Plain", "SN-000123", "SN-000123"},
    EscapeCase{"FormatPrefix", "SN^XZ^XA", "SN_5EXZ_5EXA"},
    EscapeCase{"ControlPrefix", "~JR", "_7EJR"},
    EscapeCase{"EscapeCharacter", "SN_01", "SN_5F01"},
    EscapeCase{"FieldSeparator", "^FS^FO0,0^GB480,240,240^FS", "_5EFS_5EFO0,0_5EGB480,240,240_5EFS"},
    EscapeCase{"XmlCharacters", "<&>\"'", "<&>\"'"},
    EscapeCase{"UTF8", "Nº-ü", "N_C2_BA-_C3_BC"}),
    caseName<EscapeCase>);
// clang-format on

// ---- PNG and SVG, as people and scanners see them ----------------------------

// The label as a PNG file: the PNG itself, or the SVG as rsvg-convert
// renders it at the PNG's resolution, 12 dots per mm.
std::string asPNGFile(const TempDir& dir, LabelFormat format, const LabelContent& label)
{
    const std::string bytes = render(format, label);
    if (format == LabelFormat::PNG)
        return dir.write("label.png", bytes);
    const std::string svg = dir.write("label.svg", bytes);
    const std::string png = dir.path() + "/rendered.png";
    const RunResult r =
        runProgram({"rsvg-convert", "-d", "304.8", "-p", "304.8", "-o", png, svg}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    return png;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // cairo's RGB24, row after row
    bool dark(int x, int y) const
    {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y * width + x)];
        return ((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) < 3 * 128;
    }
};

Image loadPNG(const std::string& path)
{
    Image image;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        image.width = cairo_image_surface_get_width(surface);
        image.height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < image.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            image.pixels.insert(image.pixels.end(), row, row + image.width);
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

struct DrawnCase {
    std::string name;
    LabelFormat format;
};

class LabelDrawn : public ::testing::TestWithParam<DrawnCase> {
protected:
    void SetUp() override
    {
        NEED_LABEL_TOOL("zbarimg", "zbar-tools");
        if (GetParam().format == LabelFormat::SVG) {
            NEED_LABEL_TOOL("rsvg-convert", "librsvg2-bin");
        }
    }
    TempDir dir_;
};

// A scanner reads back exactly the code's text, for both variants, for
// texts with characters that mean something to XML or to the printer, and
// for a serial number that is not ASCII (which the ECI designator tells the
// reader to take for UTF-8).
TEST_P(LabelDrawn, ScannerReadsCodeText)
{
    LabelContent hostile = duKo();
    hostile.serial = "<svg onload=\"x\">&amp;]]>";
    LabelContent utf8 = wiZu();
    utf8.serial = "Nº-0012-ü";
    LabelContent longest = wiZu();
    longest.serial = std::string(32, 'W');
    for (const LabelContent& label : {duKo(), wiZu(), hostile, utf8, longest}) {
        SCOPED_TRACE(label.serial);
        const RunResult r = scanQRCode(asPNGFile(dir_, GetParam().format, label));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, labelCodeText(label) + "\n");
    }
}

// Every value shows as text: changing one changes the pixels of one line of
// the text column, the lines in the order serial number, variant and
// hardware revision, date, MAC addresses from mac0; and nothing is drawn in
// the outer half millimetre of the label, even for the longest serial
// number and four addresses.
TEST_P(LabelDrawn, EachValueOnItsLine)
{
    const LabelContent base = wiZu();
    const Image before = loadPNG(asPNGFile(dir_, GetParam().format, base));
    ASSERT_EQ(before.width, 720);
    ASSERT_EQ(before.height, 360);

    struct Change {
        const char* what;
        int line;
        void (*apply)(LabelContent&);
    };
    // Same lengths, so the code keeps its size and the texts theirs. The
    // right half of the label is text only.
    const std::vector<Change> changes = {
        {"serial number", 0, [](LabelContent& l) { l.serial = "SN-000999"; }},
        {"variant", 1, [](LabelContent& l) { l.variant = "DU-KO"; }},
        {"hardware revision", 1, [](LabelContent& l) { l.hwRevision = "9.7"; }},
        {"date", 2, [](LabelContent& l) { l.date = "29.02.2028"; }},
        {"mac0", 3, [](LabelContent& l) { l.macs[0] = "02:1a:2b:3c:4d:99"; }},
        {"mac1", 4, [](LabelContent& l) { l.macs[1] = "02:1a:2b:3c:4d:98"; }},
        {"mac2", 5, [](LabelContent& l) { l.macs[2] = "02:1a:2b:3c:4d:97"; }},
        {"mac3", 6, [](LabelContent& l) { l.macs[3] = "02:1a:2b:3c:4d:96"; }},
    };
    struct Rows {
        int first = -1;
        int last = -1;
    };
    std::vector<Rows> rows;
    for (const Change& change : changes) {
        LabelContent label = base;
        change.apply(label);
        const Image after = loadPNG(asPNGFile(dir_, GetParam().format, label));
        ASSERT_EQ(after.pixels.size(), before.pixels.size());
        Rows r;
        for (int y = 0; y < after.height; ++y)
            for (int x = after.width / 2; x < after.width; ++x)
                if (after.dark(x, y) != before.dark(x, y)) {
                    if (r.first < 0)
                        r.first = y;
                    r.last = y;
                }
        EXPECT_GE(r.first, 0) << change.what << " is not drawn";
        rows.push_back(r);
    }
    for (std::size_t i = 0; i < changes.size(); ++i)
        for (std::size_t j = i + 1; j < changes.size(); ++j) {
            SCOPED_TRACE(std::string(changes[i].what) + " and " + changes[j].what);
            if (changes[i].line == changes[j].line) {
                EXPECT_TRUE(rows[i].first <= rows[j].last && rows[j].first <= rows[i].last);
            } else {
                EXPECT_LT(rows[i].last, rows[j].first);
            }
        }

    LabelContent longest = base;
    longest.serial = std::string(32, 'W');
    const Image image = loadPNG(asPNGFile(dir_, GetParam().format, longest));
    ASSERT_EQ(image.width, 720);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (x < 6 || y < 6 || x >= image.width - 6 || y >= image.height - 6) {
                ASSERT_FALSE(image.dark(x, y)) << "at " << x << "," << y;
            }
        }
    }
}

// The height of the ink of each text line, top to bottom. The text column
// starts after the code's quiet zone: the first 16 blank columns after the
// code's left edge (inside the code no column is blank for longer than one
// module, as the timing pattern alternates, and a module is at most 11
// dots here).
std::vector<int> textLineHeights(const Image& image)
{
    const auto inkInColumn = [&image](int x) {
        for (int y = 0; y < image.height; ++y)
            if (image.dark(x, y))
                return true;
        return false;
    };
    int x = 0;
    while (x < image.width && !inkInColumn(x))
        ++x;
    for (int blank = 0; x < image.width && blank < 16; ++x)
        blank = inkInColumn(x) ? 0 : blank + 1;
    const int textLeft = x;

    std::vector<int> heights;
    int top = -1;
    for (int y = 0; y <= image.height; ++y) {
        bool ink = false;
        for (int column = textLeft; y < image.height && column < image.width && !ink; ++column)
            ink = image.dark(column, y);
        if (ink && top < 0)
            top = y;
        if (!ink && top >= 0) {
            heights.push_back(y - top);
            top = -1;
        }
    }
    return heights;
}

// The serial number is the largest text, also where a long one has to
// shrink to fit the column: its digits and capitals stand taller than
// every other line's letters, digits and ascenders. A drawing takes longer
// than a ZPL program: the lengths are the ends and those around 22, where
// the serial number's line grows wider than a MAC address's.
TEST_P(LabelDrawn, SerialNumberIsTheLargestText)
{
    for (LabelContent label : {duKo(), wiZu()}) {
        for (const std::size_t n : {1u, 16u, 21u, 22u, 26u, 32u}) {
            label.serial = serialOfLength(n);
            SCOPED_TRACE(label.serial);
            const std::vector<int> heights =
                textLineHeights(loadPNG(asPNGFile(dir_, GetParam().format, label)));
            ASSERT_EQ(heights.size(), 3 + label.macs.size());
            for (std::size_t i = 1; i < heights.size(); ++i)
                EXPECT_GT(heights[0], heights[i]) << "line " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LabelDrawn,
                         ::testing::Values(DrawnCase{"Png", LabelFormat::PNG},
                                           DrawnCase{"Svg", LabelFormat::SVG}),
                         caseName<DrawnCase>);

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The PNG says its resolution, so that a print dialog prints it at 60 x 30
// mm: a pHYs chunk of 12000 dots per metre right after the header, with
// the chunk's CRC right (a reader drops a chunk whose CRC is wrong).
TEST(LabelPng, SizeAndResolution)
{
    const std::string png = render(LabelFormat::PNG, duKo());
    ASSERT_GE(png.size(), 33u + 21u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(png, 16), 720u);
    EXPECT_EQ(bigEndian32(png, 20), 360u);
    EXPECT_EQ(png[24], '\x08'); // 8 bits a dot
    EXPECT_EQ(png[25], '\x00'); // grey: black, white and the text's antialiasing
    EXPECT_EQ(bigEndian32(png, 33), 9u);
    EXPECT_EQ(png.substr(37, 4), "pHYs");
    EXPECT_EQ(bigEndian32(png, 41), 12000u);
    EXPECT_EQ(bigEndian32(png, 45), 12000u);
    EXPECT_EQ(png[49], '\x01');
    const auto* chunk = reinterpret_cast<const Bytef*>(png.data() + 37);
    EXPECT_EQ(bigEndian32(png, 50), static_cast<std::uint32_t>(crc32(0, chunk, 4 + 9)));
}

// The SVG is 60 x 30 mm, its user unit the millimetre; no text of the
// label reaches it as XML text (cairo draws glyphs as paths), so a serial
// number full of markup is no markup.
TEST(LabelSvg, SizeAndNoTextAsMarkup)
{
    LabelContent label = duKo();
    label.serial = "<script>&amp;";
    const std::string svg = render(LabelFormat::SVG, label);
    EXPECT_NE(svg.find(R"(width="60mm" height="30mm" viewBox="0 0 60 30")"), std::string::npos)
        << svg.substr(0, 300);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("&amp;"), std::string::npos);
    EXPECT_EQ(svg.find("DU-KO"), std::string::npos);
    EXPECT_EQ(svg.find("02:1a:2b"), std::string::npos);
    EXPECT_EQ(svg.find("<text"), std::string::npos);
}

} // namespace
