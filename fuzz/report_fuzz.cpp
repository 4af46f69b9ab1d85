// The report writer on arbitrary records.
//
// Every document must be valid UTF-8 and valid JSON; read back with
// nlohmann::json it must give each text exactly as the escaping rules define
// it (the bytes before the first zero, each byte that starts no well-formed
// UTF-8 sequence replaced by U+FFFD) and each number as stored. The bytes
// themselves are compared with a document built here from the layout and
// escaping rules.
#include "eeprom.h"
#include "expect.h"
#include "output.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using fuzz_expect::check;
using fuzz_expect::withReplacements;
using Json = nlohmann::ordered_json;

namespace {

// Reads the record fields from the fuzz input, zero past its end.
class Source {
public:
    Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <typename T>
    void take(T& field)
    {
        if constexpr (std::is_integral_v<T>) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                v |= std::uint64_t{byte()} << (8 * i);
            field = static_cast<T>(v);
        } else {
            for (auto& b : field)
                b = byte();
        }
    }
    template <typename Record>
    Record record()
    {
        Record r;
        std::apply([&](auto... field) { (take(r.*field), ...); }, Record::layout);
        return r;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

std::string crcText(std::uint32_t crc)
{
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(crc));
    return text;
}

std::string macText(const std::array<std::uint8_t, 6>& field)
{
    return fuzz_expect::macText(field.data());
}

template <std::size_t N>
std::string cut(const std::array<std::uint8_t, N>& field)
{
    return fuzz_expect::beforeZero(field.data(), N);
}

std::string dateText(const std::array<std::uint8_t, 6>& field)
{
    return fuzz_expect::dateText(field.data());
}

// A JSON string as the document must spell it.
std::string jsonText(std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s[0]);
        std::size_t used = 1;
        if (c >= 0x80) {
            used = fuzz_expect::wellFormedLength(s);
            if (used == 0) {
                out += "\\ufffd";
                used = 1;
            } else if (s.substr(0, 3) == "\xE2\x80\xA8") {
                out += "\\u2028";
            } else if (s.substr(0, 3) == "\xE2\x80\xA9") {
                out += "\\u2029";
            } else {
                out.append(s.substr(0, used));
            }
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == 0x08) {
            out += "\\b";
        } else if (c == 0x09) {
            out += "\\t";
        } else if (c == 0x0A) {
            out += "\\n";
        } else if (c == 0x0C) {
            out += "\\f";
        } else if (c == 0x0D) {
            out += "\\r";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(used);
    }
    return out + "\"";
}

// One object's members as (key, value as written).
struct Member {
    std::string key;
    std::string value;
};
using Members = std::vector<Member>;

std::string objectText(const Members& members, const std::string& indent)
{
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += "\n" + indent + "  \"" + members[i].key + "\": " + members[i].value;
        if (i + 1 < members.size())
            out += ",";
    }
    return out + "\n" + indent + "}";
}

Members commonMembers(const ProductAgnosticEeprom& r)
{
    return {{"crc32", jsonText(crcText(r.CRC32))},
            {"crcValid", "true"},
            {"version", std::to_string(r.Version)},
            {"size", std::to_string(r.Size)},
            {"manufacturerInfo", jsonText(cut(r.ManufacturerInfo))},
            {"serialNumber", jsonText(cut(r.SerialNumber))},
            {"hwRevisionMajor", std::to_string(r.HWRevisionMajor)},
            {"hwRevisionMinor", std::to_string(r.HWRevisionMinor)},
            {"date", jsonText(dateText(r.Date))},
            {"mac0", jsonText(macText(r.MAC0))},
            {"productSpecificEepromOffset", std::to_string(r.ProductSpecificEepromOffset)}};
}

void expectText(const Json& object, const char* key, const std::string& raw)
{
    check(object.contains(key) && object[key].is_string(), "text member missing", key);
    check(object[key].get<std::string>() == withReplacements(raw), "text member read back differs",
          key);
}

void expectNumber(const Json& object, const char* key, unsigned value)
{
    check(object.contains(key) && object[key].is_number_unsigned(), "number member missing", key);
    check(object[key].get<std::uint64_t>() == value, "number member read back differs", key);
}

void expectHeader(const Json& object, std::uint32_t crc, unsigned version, unsigned size)
{
    expectText(object, "crc32", crcText(crc));
    check(object.contains("crcValid") && object["crcValid"] == true, "crcValid is not true");
    expectNumber(object, "version", version);
    expectNumber(object, "size", size);
}

// Shape, keys and values of the document read back by nlohmann::json.
Json readBack(const std::string& document, const ProductAgnosticEeprom& common)
{
    check(fuzz_expect::isValidUTF8(document), "document is not valid UTF-8", document);
    Json doc;
    try {
        doc = Json::parse(document);
    } catch (const Json::exception& e) {
        fuzz_expect::fail("document is not valid JSON", e.what());
    }
    check(doc.is_object() && doc.size() == 2 && doc.begin().key() == "common" &&
              std::next(doc.begin()).key() == "deviceSpecific",
          "top level is not {common, deviceSpecific}", document);
    const Json& c = doc["common"];
    check(c.is_object() && c.size() == 11, "common does not have 11 members", document);
    expectHeader(c, common.CRC32, common.Version, common.Size);
    expectText(c, "manufacturerInfo", cut(common.ManufacturerInfo));
    expectText(c, "serialNumber", cut(common.SerialNumber));
    expectNumber(c, "hwRevisionMajor", common.HWRevisionMajor);
    expectNumber(c, "hwRevisionMinor", common.HWRevisionMinor);
    expectText(c, "date", dateText(common.Date));
    expectText(c, "mac0", macText(common.MAC0));
    expectNumber(c, "productSpecificEepromOffset", common.ProductSpecificEepromOffset);
    return doc["deviceSpecific"];
}

void checkBytes(const std::string& document, const Members& common, const Members& device)
{
    const std::string expected = objectText(
        {{"common", objectText(common, "  ")}, {"deviceSpecific", objectText(device, "  ")}}, "");
    check(document == expected, "document text differs",
          document + "\n--- expected ---\n" + expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool wiZu = (data[0] & 1) != 0;
    Source src(data + 1, size - 1);
    const auto common = src.record<ProductAgnosticEeprom>();

    if (!wiZu) {
        const auto d = src.record<KyxDuKoSpecificEeprom>();
        const eepromKyxDuKoJSON report{
            .Common = genCommonJSON(common),
            .DeviceSpecific = {.CRC32 = crcText(d.CRC32),
                               .CRCValid = true,
                               .Version = d.Version,
                               .Size = d.Size,
                               .MAC1 = fmtMAC(d.MAC1),
                               .RAMSizeGB = d.RAMSizeGB},
        };
        const std::string document = marshalIndent(report);
        const Json ds = readBack(document, common);
        check(ds.is_object() && ds.size() == 6, "deviceSpecific does not have 6 members", document);
        expectHeader(ds, d.CRC32, d.Version, d.Size);
        expectText(ds, "mac1", macText(d.MAC1));
        expectNumber(ds, "ramSizeGB", d.RAMSizeGB);
        checkBytes(document, commonMembers(common),
                   {{"crc32", jsonText(crcText(d.CRC32))},
                    {"crcValid", "true"},
                    {"version", std::to_string(d.Version)},
                    {"size", std::to_string(d.Size)},
                    {"mac1", jsonText(macText(d.MAC1))},
                    {"ramSizeGB", std::to_string(d.RAMSizeGB)}});
    } else {
        const auto d = src.record<KyxWiZuSpecificEeprom>();
        const eepromKyxWiZuJSON report{
            .Common = genCommonJSON(common),
            .DeviceSpecific = {.CRC32 = crcText(d.CRC32),
                               .CRCValid = true,
                               .Version = d.Version,
                               .Size = d.Size,
                               .MAC1 = fmtMAC(d.MAC1),
                               .MAC2 = fmtMAC(d.MAC2),
                               .MAC3 = fmtMAC(d.MAC3),
                               .RAMSizeGB = d.RAMSizeGB},
        };
        const std::string document = marshalIndent(report);
        const Json ds = readBack(document, common);
        check(ds.is_object() && ds.size() == 8, "deviceSpecific does not have 8 members", document);
        expectHeader(ds, d.CRC32, d.Version, d.Size);
        expectText(ds, "mac1", macText(d.MAC1));
        expectText(ds, "mac2", macText(d.MAC2));
        expectText(ds, "mac3", macText(d.MAC3));
        expectNumber(ds, "ramSizeGB", d.RAMSizeGB);
        checkBytes(document, commonMembers(common),
                   {{"crc32", jsonText(crcText(d.CRC32))},
                    {"crcValid", "true"},
                    {"version", std::to_string(d.Version)},
                    {"size", std::to_string(d.Size)},
                    {"mac1", jsonText(macText(d.MAC1))},
                    {"mac2", jsonText(macText(d.MAC2))},
                    {"mac3", jsonText(macText(d.MAC3))},
                    {"ramSizeGB", std::to_string(d.RAMSizeGB)}});
    }
    return 0;
}
