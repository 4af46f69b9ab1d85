#include "output.h"

#include "fileio.h"
#include "text.h"

#include <charconv>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Builds an indented document (two spaces a level) member by member.
class Writer {
public:
    // A WI-ZU document is about 600 bytes: one allocation holds any document.
    Writer() { out_.reserve(1024); }

    void beginObject(std::string_view key = {})
    {
        member(key);
        out_ += '{';
        ++depth_;
        first_ = true;
    }
    void endObject()
    {
        --depth_;
        newline();
        out_ += '}';
        first_ = false;
    }
    void text(std::string_view key, std::string_view value)
    {
        member(key);
        appendJSONString(out_, value);
    }
    void number(std::string_view key, unsigned value)
    {
        member(key);
        char digits[16];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }
    void boolean(std::string_view key, bool value)
    {
        member(key);
        out_ += value ? "true" : "false";
    }
    std::string take() { return std::move(out_); }

private:
    void member(std::string_view key)
    {
        if (depth_ == 0)
            return;
        if (!first_)
            out_ += ',';
        first_ = false;
        newline();
        // Keys are fixed ASCII words that never need escaping.
        out_ += '"';
        out_ += key;
        out_ += "\": ";
    }
    void newline()
    {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }

    std::string out_;
    int depth_ = 0;
    bool first_ = true;
};

void writeHeader(Writer& w, const std::string& crc, bool valid, unsigned version, unsigned size)
{
    w.text("crc32", crc);
    w.boolean("crcValid", valid);
    w.number("version", version);
    w.number("size", size);
}

void writeCommon(Writer& w, const commonJSON& c)
{
    w.beginObject("common");
    writeHeader(w, c.CRC32, c.CRCValid, c.Version, c.Size);
    w.text("manufacturerInfo", c.ManufacturerInfo);
    w.text("serialNumber", c.SerialNumber);
    w.number("hwRevisionMajor", c.HWRevisionMajor);
    w.number("hwRevisionMinor", c.HWRevisionMinor);
    w.text("date", c.Date);
    w.text("mac0", c.MAC0);
    w.number("productSpecificEepromOffset", c.ProductSpecificEepromOffset);
    w.endObject();
}

// Writes the document and its line feed, then returns; if the document
// cannot be built or delivered the run ends here with status 1.
// The members of "deviceSpecific" after its header, per variant.
void writeDeviceMembers(Writer& w, const kyxDuKoSpecificJSON& d)
{
    w.text("mac1", d.MAC1);
    w.number("ramSizeGB", d.RAMSizeGB);
}

void writeDeviceMembers(Writer& w, const kyxWiZuSpecificJSON& d)
{
    w.text("mac1", d.MAC1);
    w.text("mac2", d.MAC2);
    w.text("mac3", d.MAC3);
    w.number("ramSizeGB", d.RAMSizeGB);
}

template <typename Report>
std::string marshalReport(const Report& report)
{
    const auto& d = report.DeviceSpecific;
    Writer w;
    w.beginObject();
    writeCommon(w, report.Common);
    w.beginObject("deviceSpecific");
    writeHeader(w, d.CRC32, d.CRCValid, d.Version, d.Size);
    writeDeviceMembers(w, d);
    w.endObject();
    w.endObject();
    return w.take();
}

template <typename Report>
void print(const Report& report)
{
    std::string document;
    try {
        document = marshalIndent(report);
        document += '\n';
    } catch (const std::bad_alloc&) {
        static constexpr char message[] = "Error: json marshal: out of memory\n";
        writeAll(STDERR_FILENO, message);
        std::exit(1);
    }
    // The document is the tool's only product: a full disk or a closed
    // descriptor must not pass for success. A reader that went away still
    // ends us by SIGPIPE.
    if (int err = writeAll(STDOUT_FILENO, document)) {
        const std::string message = "Error: write /dev/stdout: " + errnoText(err) + "\n";
        writeAll(STDERR_FILENO, message);
        std::exit(1);
    }
}

} // namespace

void appendJSONString(std::string& out, std::string_view text)
{
    out += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c >= 0x80) {
            const DecodedRune d = decodeRune(text);
            if (d.width == 1) {
                out += "\\ufffd";
            } else if (d.rune == 0x2028 || d.rune == 0x2029) {
                // Valid JSON, but they end lines in JavaScript.
                out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
            } else {
                out.append(text.substr(0, d.width));
            }
            text.remove_prefix(d.width);
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // Escaped so the document can be embedded in HTML as it is.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
            break;
        }
        text.remove_prefix(1);
    }
    out += '"';
}

std::string fmtCRC(std::uint32_t crc)
{
    std::string text = "0x00000000";
    for (std::size_t i = text.size(); crc != 0; crc >>= 4)
        text[--i] = kHex[crc & 0xF];
    return text;
}

commonJSON genCommonJSON(ProductAgnosticEeprom common)
{
    return {
        .CRC32 = fmtCRC(common.CRC32),
        // Only records whose CRC matched ever reach the report.
        .CRCValid = true,
        .Version = common.Version,
        .Size = common.Size,
        .ManufacturerInfo = cutString(common.ManufacturerInfo),
        .SerialNumber = cutString(common.SerialNumber),
        .HWRevisionMajor = common.HWRevisionMajor,
        .HWRevisionMinor = common.HWRevisionMinor,
        .Date = fmtDate(common.Date),
        .MAC0 = fmtMAC(common.MAC0),
        .ProductSpecificEepromOffset = common.ProductSpecificEepromOffset,
    };
}

std::string marshalIndent(const eepromKyxDuKoJSON& report)
{
    return marshalReport(report);
}

std::string marshalIndent(const eepromKyxWiZuJSON& report)
{
    return marshalReport(report);
}

eepromKyxDuKoJSON genReportJSON(const ProductAgnosticEeprom& common,
                                const KyxDuKoSpecificEeprom& device)
{
    return {
        .Common = genCommonJSON(common),
        .DeviceSpecific =
            {
                .CRC32 = fmtCRC(device.CRC32),
                .CRCValid = true,
                .Version = device.Version,
                .Size = device.Size,
                .MAC1 = fmtMAC(device.MAC1),
                .RAMSizeGB = device.RAMSizeGB,
            },
    };
}

eepromKyxWiZuJSON genReportJSON(const ProductAgnosticEeprom& common,
                                const KyxWiZuSpecificEeprom& device)
{
    return {
        .Common = genCommonJSON(common),
        .DeviceSpecific =
            {
                .CRC32 = fmtCRC(device.CRC32),
                .CRCValid = true,
                .Version = device.Version,
                .Size = device.Size,
                .MAC1 = fmtMAC(device.MAC1),
                .MAC2 = fmtMAC(device.MAC2),
                .MAC3 = fmtMAC(device.MAC3),
                .RAMSizeGB = device.RAMSizeGB,
            },
    };
}

void printJSONDuKo(ProductAgnosticEeprom common, KyxDuKoSpecificEeprom device)
{
    print(genReportJSON(common, device));
}

void printJSONWiZu(ProductAgnosticEeprom common, KyxWiZuSpecificEeprom device)
{
    print(genReportJSON(common, device));
}
