#include "board_json.h"

#include <algorithm>

namespace testing_support {

BoardJSON BoardJSON::duKo()
{
    BoardJSON b;
    b.common_.members = {
        {"manufacturerInfo", "\"KYX DU-KO\""},
        {"serialNumber", "\"SN-000123\""},
        {"hwRevisionMajor", "2"},
        {"hwRevisionMinor", "1"},
        {"date", "\"17.05.2024\""},
        {"mac0", "\"02:1a:2b:3c:4d:5e\""},
        {"productSpecificEepromOffset", "256"},
    };
    b.device_.members = {{"mac1", "\"02:1a:2b:3c:4d:5f\""}, {"ramSizeGB", "4"}};
    return b;
}

BoardJSON BoardJSON::wiZu()
{
    BoardJSON b = duKo();
    b.set("common", "manufacturerInfo", "\"KYX WI-ZU\"");
    b.device_.members = {{"mac1", "\"02:1a:2b:3c:4d:60\""},
                         {"mac2", "\"02:1a:2b:3c:4d:61\""},
                         {"mac3", "\"02:1a:2b:3c:4d:62\""},
                         {"ramSizeGB", "8"}};
    return b;
}

BoardJSON::Object& BoardJSON::object(const std::string& name)
{
    return name == "common" ? common_ : device_;
}

BoardJSON& BoardJSON::set(const std::string& object, const std::string& key,
                          const std::string& json)
{
    auto& m = this->object(object).members;
    auto it =
        std::find_if(m.begin(), m.end(), [&](const auto& member) { return member.first == key; });
    if (it == m.end())
        m.emplace_back(key, json);
    else
        it->second = json;
    return *this;
}

BoardJSON& BoardJSON::add(const std::string& object, const std::string& key,
                          const std::string& json)
{
    this->object(object).members.emplace_back(key, json);
    return *this;
}

BoardJSON& BoardJSON::drop(const std::string& object, const std::string& key)
{
    auto& m = this->object(object).members;
    m.erase(
        std::remove_if(m.begin(), m.end(), [&](const auto& member) { return member.first == key; }),
        m.end());
    return *this;
}

BoardJSON& BoardJSON::replace(const std::string& object, const std::string& json)
{
    this->object(object).replacement = json;
    return *this;
}

std::string BoardJSON::text() const
{
    std::string out = "{";
    for (const auto& [name, o] :
         {std::pair{"common", &common_}, std::pair{"deviceSpecific", &device_}}) {
        if (o->replacement && o->replacement->empty())
            continue;
        out += std::string(out.size() > 1 ? "," : "") + "\n  \"" + name + "\": ";
        if (o->replacement) {
            out += *o->replacement;
            continue;
        }
        out += "{";
        for (std::size_t i = 0; i < o->members.size(); ++i)
            out += std::string(i ? "," : "") + "\n    \"" + o->members[i].first +
                   "\": " + o->members[i].second;
        out += "\n  }";
    }
    return out + "\n}\n";
}

Bytes imageOf(const ProductAgnosticEeprom& common, const KyxDuKoSpecificEeprom& device)
{
    return duKoBoard(common, device).resize(common.ProductSpecificEepromOffset + 16u).bytes();
}

Bytes imageOf(const ProductAgnosticEeprom& common, const KyxWiZuSpecificEeprom& device)
{
    return wiZuBoard(common, device).resize(common.ProductSpecificEepromOffset + 32u).bytes();
}

std::string withCRLF(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

namespace {

BoardJSON duKo()
{
    return BoardJSON::duKo();
}

BoardJSON wiZu()
{
    return BoardJSON::wiZu();
}

std::string common(const std::string& key, const std::string& json)
{
    return duKo().set("common", key, json).text();
}

std::string device(const std::string& key, const std::string& json)
{
    return duKo().set("deviceSpecific", key, json).text();
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string repeat(const std::string& text, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += text;
    return out;
}

} // namespace

const std::vector<RefusalCase>& refusalCases()
{
    const std::string valid = duKo().text();
    const std::string inside =
        " would put the device record inside the first record (bytes 0 to 103)";
    // clang-format off
    static const std::vector<RefusalCase> cases = {
        // JSON syntax, with the reader's own messages and where the error
        // is: lines end at LF, a column is a character.
        {.name = "Empty", .description = "", .message = "EOF", .position = "1:1"},
        {.name = "CutOff", .description = valid.substr(0, 40), .message = "unexpected EOF", .position = "3:25"},
        {.name = "MissingValue", .description = "{\"common\": }",
         .message = "invalid character '}' looking for beginning of value", .position = "1:12"},
        {.name = "TrailingComma", .description = "{\"common\": {},}",
         .message = "invalid character '}' looking for beginning of object key string", .position = "1:15"},
        {.name = "TextAfterDocument", .description = valid + "x",
         .message = "invalid character 'x' after top-level value", .position = "16:1"},
        {.name = "TwoBoards", .description = valid + valid,
         .message = "invalid character '{' after top-level value", .position = "16:1"},
        {.name = "ErrorInALine", .description = common("hwRevisionMajor", "2 3"),
         .message = "invalid character '3' after object key:value pair", .position = "5:26"},
        {.name = "ColumnsCountUTF8Characters", .description = common("serialNumber", "\"S\xC3\xA4\xC3\xA4\" x"),
         .message = "invalid character 'x' after object key:value pair", .position = "4:27"},
        {.name = "TabIsOneColumn", .description = "{\n\t\"common\" {}}",
         .message = "invalid character '{' after object key", .position = "2:11"},
        {.name = "CRLFLines", .description = withCRLF(valid) + "x",
         .message = "invalid character 'x' after top-level value", .position = "16:1"},
        {.name = "CRInString", .description = "{\r\n\"a\r\n\": 1}",
         .message = "invalid character '\\r' in string literal", .position = "2:3"},
        {.name = "ByteOrderMarkNotCounted", .description = "\xEF\xBB\xBF{\"common\": }",
         .message = "invalid character '}' looking for beginning of value", .position = "1:12"},
        {.name = "ByteOrderMarkTwice", .description = "\xEF\xBB\xBF\xEF\xBB\xBF" + valid,
         .message = "invalid character '\xC3\xAF' looking for beginning of value", .position = "1:1"},
        {"LongerThan1MiB", valid + std::string(1 << 20, ' '),
         "longer than 1048576 bytes, too long for a board description"},
        // The top level.
        {"TopLevelArray", "[" + valid + "]", "expected an object at the top level, got array"},
        {"TopLevelNull", "null", "expected an object at the top level, got null"},
        {"TopLevelUnknownKey", "{\"colour\": 1, " + valid.substr(1), "colour: unknown key"},
        {"CommonTwice", "{\"common\": {}, " + valid.substr(1), "common: given twice"},
        {"CommonMissing", duKo().replace("common", "").text(), "common: missing"},
        {"DeviceMissing", duKo().replace("deviceSpecific", "").text(), "deviceSpecific: missing"},
        {"CommonNotObject", duKo().replace("common", "[]").text(), "common: expected an object, got array"},
        {"DeviceNull", duKo().replace("deviceSpecific", "null").text(), "deviceSpecific: expected an object, got null"},
        // Keys of an object, in the order written, before its values.
        {"UnknownKey", duKo().add("common", "colour", "\"red\"").text(), "common.colour: unknown key"},
        {"KeyCaseMatters", duKo().drop("common", "mac0").add("common", "MAC0", "\"02:1a:2b:3c:4d:5e\"").text(),
         "common.MAC0: unknown key"},
        {"KeyNotAWord", duKo().add("common", "a b\\n", "1").text(), "common.\"a b\\n\": unknown key"},
        {"KeyTwice", duKo().add("common", "mac0", "\"02:1a:2b:3c:4d:5e\"").text(), "common.mac0: given twice"},
        {"UnknownBeforeMissing", duKo().drop("common", "date").add("common", "colour", "1").text(),
         "common.colour: unknown key"},
        {"Missing", duKo().drop("common", "date").text(), "common.date: missing"},
        {"MissingDeviceKey", duKo().drop("deviceSpecific", "ramSizeGB").text(), "deviceSpecific.ramSizeGB: missing"},
        {"MissingWiZuKey", wiZu().drop("deviceSpecific", "mac3").text(), "deviceSpecific.mac3: missing"},
        {"KeyOfOtherVariant", duKo().add("deviceSpecific", "mac2", "\"02:1a:2b:3c:4d:61\"").text(),
         "deviceSpecific.mac2: a DU-KO board has no mac2"},
        {"UnknownDeviceKey", wiZu().add("deviceSpecific", "mac4", "1").text(), "deviceSpecific.mac4: unknown key"},
        // Values in the order of the report, whatever the order written;
        // "common" before "deviceSpecific".
        {"FieldOrder", duKo().drop("common", "serialNumber").set("common", "hwRevisionMajor", "-1")
                           .add("common", "serialNumber", "\"\"").text(), "common.serialNumber: empty"},
        {"CommonBeforeDevice", duKo().set("deviceSpecific", "ramSizeGB", "256").set("common", "mac0", "\"x\"").text(),
         "common.mac0: \"x\" is not six two-digit hexadecimal groups joined by colons"},
        // Kinds.
        {"IntegerAsText", common("hwRevisionMajor", "\"2\""), "common.hwRevisionMajor: expected an integer, got string"},
        {"TextAsNumber", common("serialNumber", "123"), "common.serialNumber: expected text, got number"},
        {"MACAsBool", common("mac0", "true"), "common.mac0: expected text, got bool"},
        {"DateAsObject", common("date", "{}"), "common.date: expected text, got object"},
        {"NullValue", device("ramSizeGB", "null"), "deviceSpecific.ramSizeGB: expected an integer, got null"},
        {"CRCAsNumber", common("crc32", "0"), "common.crc32: expected text, got number"},
        {"CRCValidAsText", device("crcValid", "\"true\""), "deviceSpecific.crcValid: expected true or false, got string"},
        // Integers.
        {"Above255", common("hwRevisionMajor", "256"), "common.hwRevisionMajor: 256 is out of range (0 to 255)"},
        {"Negative", common("hwRevisionMinor", "-1"), "common.hwRevisionMinor: -1 is out of range (0 to 255)"},
        {"Huge", device("ramSizeGB", "18446744073709551616"),
         "deviceSpecific.ramSizeGB: 18446744073709551616 is out of range (0 to 255)"},
        {"Fraction", common("hwRevisionMajor", "1.5"), "common.hwRevisionMajor: 1.5 is not an integer"},
        {"Exponent", device("ramSizeGB", "4e0"), "deviceSpecific.ramSizeGB: 4e0 is not an integer"},
        {"OffsetAbove65535", common("productSpecificEepromOffset", "65536"),
         "common.productSpecificEepromOffset: 65536 is out of range (0 to 65535)"},
        {"Version2", common("version", "2"), "common.version: must be 1, got 2"},
        {"VersionWithFraction", device("version", "1.0"), "deviceSpecific.version: must be 1, got 1.0"},
        {"CommonSize", common("size", "100"), "common.size: must be 104, got 100"},
        {"DuKoSize", device("size", "32"), "deviceSpecific.size: must be 16 for a DU-KO board, got 32"},
        {"WiZuSize", wiZu().set("deviceSpecific", "size", "16").text(),
         "deviceSpecific.size: must be 32 for a WI-ZU board, got 16"},
        // Texts.
        {"NoVariant", common("manufacturerInfo", quoted("ACME")),
         "common.manufacturerInfo: \"ACME\" names no board variant (KYX, any one byte, then DU-KO or WI-ZU)"},
        {"NoVariantLetterCase", common("manufacturerInfo", quoted("KYX du-ko")),
         "common.manufacturerInfo: \"KYX du-ko\" names no board variant (KYX, any one byte, then DU-KO or WI-ZU)"},
        {"NoVariantByteMissing", common("manufacturerInfo", quoted("KYXDU-KO")),
         "common.manufacturerInfo: \"KYXDU-KO\" names no board variant (KYX, any one byte, then DU-KO or WI-ZU)"},
        {"NoVariantTwoBytes", common("manufacturerInfo", quoted("KYX\\u00e9DU-KO")),
         "common.manufacturerInfo: \"KYXéDU-KO\" names no board variant (KYX, any one byte, then DU-KO or WI-ZU)"},
        {"ManufacturerTooLong", common("manufacturerInfo", quoted("KYX DU-KO" + std::string(40, '.'))),
         "common.manufacturerInfo: 49 bytes long, the field holds 48"},
        {"SerialTooLong", common("serialNumber", quoted(std::string(33, '7'))),
         "common.serialNumber: 33 bytes long, the field holds 32"},
        {"SerialTooLongInUTF8", common("serialNumber", quoted(std::string(16, '-') + "\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac")),
         "common.serialNumber: 34 bytes long, the field holds 32"},
        {"ZeroCharacter", common("serialNumber", quoted("SN\\u0000123")), "common.serialNumber: contains a zero character"},
        {"EmptySerial", common("serialNumber", quoted("")), "common.serialNumber: empty"},
        {"BlankSerial", common("serialNumber", quoted("   ")), "common.serialNumber: only blanks"},
        {"UnicodeBlankSerial", common("serialNumber", quoted(" \\u00a0\\u3000")), "common.serialNumber: only blanks"},
        // Texts that idplate would read back as something else.
        {"Latin1Byte", common("serialNumber", quoted("SN-\xE9")), "common.serialNumber: \"SN-\\xe9\" is not UTF-8 text"},
        {"ErasedByte", common("serialNumber", quoted("SN-\xFF")), "common.serialNumber: \"SN-\\xff\" is not UTF-8 text"},
        {"OverlongUTF8", common("manufacturerInfo", quoted("KYX DU-KO \xC0\xAF")),
         "common.manufacturerInfo: \"KYX DU-KO \\xc0\\xaf\" is not UTF-8 text"},
        {"NotUTF8InMAC", common("mac0", quoted("02:1a:2b:3c:4d:5\xFF")),
         "common.mac0: \"02:1a:2b:3c:4d:5\\xff\" is not UTF-8 text"},
        {"HighSurrogateAlone", common("serialNumber", quoted("SN-\\ud800")),
         "common.serialNumber: \\ud800 is half of a surrogate pair, no character"},
        {"LowSurrogateAlone", common("serialNumber", quoted("SN-\\uDC00-1")),
         "common.serialNumber: \\uDC00 is half of a surrogate pair, no character"},
        {"SurrogatesReversed", common("serialNumber", quoted("\\udc00\\ud800")),
         "common.serialNumber: \\udc00 is half of a surrogate pair, no character"},
        {"HighSurrogateBeforeLetter", common("serialNumber", quoted("\\ud83d\\u0041")),
         "common.serialNumber: \\ud83d is half of a surrogate pair, no character"},
        {"SurrogateInDate", common("date", quoted("\\ud800")), "common.date: \\ud800 is half of a surrogate pair, no character"},
        // A golden board's erased serial, as its report shows it: 32 bytes
        // on the chip, 9 of them text.
        {"ReportedErasedBytes", common("serialNumber", quoted("SN-000123" + repeat("\\ufffd", 23))),
         "common.serialNumber: holds U+FFFD, the report's mark for bytes that were not text on the "
         "golden board; write the text anew"},
        {"ReplacementCharacter", common("manufacturerInfo", quoted("KYX DU-KO \xEF\xBF\xBD")),
         "common.manufacturerInfo: holds U+FFFD, the report's mark for bytes that were not text on the "
         "golden board; write the text anew"},
        {"Tab", common("serialNumber", quoted("SN\\t1")), "common.serialNumber: \"SN\\t1\" holds a control character"},
        {"TrailingNewline", common("serialNumber", quoted("SN-1\\n")), "common.serialNumber: \"SN-1\\n\" holds a control character"},
        {"EscapeSequence", common("manufacturerInfo", quoted("KYX DU-KO \\u001b[31m")),
         "common.manufacturerInfo: \"KYX DU-KO \\x1b[31m\" holds a control character"},
        {"UnitSeparator", common("serialNumber", quoted("SN\\u001f")), "common.serialNumber: \"SN\\x1f\" holds a control character"},
        {"Delete", common("manufacturerInfo", quoted("KYX\x7F" "DU-KO")),
         "common.manufacturerInfo: \"KYX\\x7fDU-KO\" holds a control character"},
        {"ControlBeforeLength", common("serialNumber", quoted(std::string(32, '7') + "\\n")),
         "common.serialNumber: \"" + std::string(32, '7') + "\\n\" holds a control character"},
        // Dates.
        {"DateISO", common("date", quoted("2024-05-17")), "common.date: \"2024-05-17\" is not DD.MM.YYYY"},
        {"DateOneDigit", common("date", quoted("7.5.2024")), "common.date: \"7.5.2024\" is not DD.MM.YYYY"},
        {"DateTwoDigitYear", common("date", quoted("17.05.24")), "common.date: \"17.05.24\" is not DD.MM.YYYY"},
        {"DateYYMMDD", common("date", quoted("240517")), "common.date: \"240517\" is not DD.MM.YYYY"},
        {"Date31February", common("date", quoted("31.02.2024")), "common.date: 31.02.2024 is not a calendar date"},
        {"Date29FebruaryNoLeapYear", common("date", quoted("29.02.2023")), "common.date: 29.02.2023 is not a calendar date"},
        {"DateDay0", common("date", quoted("00.01.2024")), "common.date: 00.01.2024 is not a calendar date"},
        {"DateMonth13", common("date", quoted("01.13.2024")), "common.date: 01.13.2024 is not a calendar date"},
        {"Date31April", common("date", quoted("31.04.2024")), "common.date: 31.04.2024 is not a calendar date"},
        {"DateBefore2000", common("date", quoted("17.05.1999")), "common.date: 17.05.1999 is outside 2000 to 2099"},
        {"DateAfter2099", common("date", quoted("01.01.2100")), "common.date: 01.01.2100 is outside 2000 to 2099"},
        // Every hundredth year is no leap year, but every four hundredth is.
        {"Date29February2100", common("date", quoted("29.02.2100")), "common.date: 29.02.2100 is not a calendar date"},
        // MAC addresses.
        {"MACDashes", common("mac0", quoted("02-1a-2b-3c-4d-5e")),
         "common.mac0: \"02-1a-2b-3c-4d-5e\" is not six two-digit hexadecimal groups joined by colons"},
        {"MACFiveGroups", device("mac1", quoted("02:1a:2b:3c:4d")),
         "deviceSpecific.mac1: \"02:1a:2b:3c:4d\" is not six two-digit hexadecimal groups joined by colons"},
        {"MACOneDigitGroup", common("mac0", quoted("2:1a:2b:3c:4d:5e:")),
         "common.mac0: \"2:1a:2b:3c:4d:5e:\" is not six two-digit hexadecimal groups joined by colons"},
        {"MACNotHex", common("mac0", quoted("02:1a:2b:3c:4d:5g")),
         "common.mac0: \"02:1a:2b:3c:4d:5g\" is not six two-digit hexadecimal groups joined by colons"},
        {"MACMulticast", common("mac0", quoted("01:00:5e:00:00:01")), "common.mac0: 01:00:5e:00:00:01 is a multicast address"},
        {"MACBroadcast", device("mac1", quoted("FF:FF:FF:FF:FF:FF")),
         "deviceSpecific.mac1: FF:FF:FF:FF:FF:FF is a multicast address"},
        {"MACZeros", common("mac0", quoted("00:00:00:00:00:00")), "common.mac0: 00:00:00:00:00:00 is all zeros"},
        {"MACRepeatsCommon", device("mac1", quoted("02:1a:2b:3c:4d:5e")),
         "deviceSpecific.mac1: 02:1a:2b:3c:4d:5e repeats common.mac0"},
        {"MACRepeatsOtherCase", wiZu().set("deviceSpecific", "mac3", quoted("02:1A:2B:3C:4D:61")).text(),
         "deviceSpecific.mac3: 02:1A:2B:3C:4D:61 repeats deviceSpecific.mac2"},
        // Where the device record goes.
        {"OffsetInsideFirstRecord", common("productSpecificEepromOffset", "100"),
         "common.productSpecificEepromOffset: 100" + inside},
        {"OffsetOneBelow", common("productSpecificEepromOffset", "103"),
         "common.productSpecificEepromOffset: 103" + inside},
        {"OffsetZero", common("productSpecificEepromOffset", "0"), "common.productSpecificEepromOffset: 0" + inside},
        {"DuKoPast64KiB", common("productSpecificEepromOffset", "65521"),
         "common.productSpecificEepromOffset: 65521: the DU-KO record would take bytes 65521 to 65536, "
         "past the 65536 bytes a 16-bit offset addresses"},
        {"WiZuPast64KiB", wiZu().set("common", "productSpecificEepromOffset", "65505").text(),
         "common.productSpecificEepromOffset: 65505: the WI-ZU record would take bytes 65505 to 65536, "
         "past the 65536 bytes a 16-bit offset addresses"},
        {"PastChip", common("productSpecificEepromOffset", "256"),
         "common.productSpecificEepromOffset: 256: the DU-KO record would take bytes 256 to 271, "
         "past the end of the 256-byte chip", "256"},
        {"WiZuPastChip", wiZu().set("common", "productSpecificEepromOffset", "240").text(),
         "common.productSpecificEepromOffset: 240: the WI-ZU record would take bytes 240 to 271, "
         "past the end of the 256-byte chip", "256"},
    };
    // clang-format on
    return cases;
}

} // namespace testing_support
