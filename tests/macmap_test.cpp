// The mapping of interfaces to MAC keys, and the board document read back:
// every document form the built idplate prints, and documents it never
// prints.
#include "cases.h"
#include "image.h"
#include "macmap.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <ostream>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

const std::string kPath = "/etc/idplate/interfaces";

struct Line {
    int line;
    std::string interface;
    unsigned key;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os)
{
    *os << l.line << ":" << l.interface << ":mac" << l.key;
}

struct AcceptedCase {
    std::string name;
    std::string text;
    std::vector<Line> lines;
};

// clang-format off
const std::vector<AcceptedCase> kAccepted = {
    {"Empty", "", {}},
    {"OnlyCommentsAndBlanks", "# eth0 mac0\n\n   \n\t# indented\n", {}},
    {"OneLine", "eth0 mac0\n", {{1, "eth0", 0}}},
    {"EveryKey", "a mac0\nb mac1\nc mac2\nd mac3\n", {{1, "a", 0}, {2, "b", 1}, {3, "c", 2}, {4, "d", 3}}},
    {"LastLineWithoutLineFeed", "eth0 mac0\neth1 mac1", {{1, "eth0", 0}, {2, "eth1", 1}}},
    {"BlanksAndTabs", " \teth0 \t  mac1\t \n", {{1, "eth0", 1}}},
    {"CommentAfterFields", "eth0 mac0 # first port\neth1 mac1\t#second\n", {{1, "eth0", 0}, {2, "eth1", 1}}},
    {"LinesCountedPastCommentsAndBlanks", "# ports\n\neth1 mac1\n", {{3, "eth1", 1}}},
    // '#' inside a field is part of it; the kernel allows it in a name.
    {"HashInsideName", "eth#0 mac0\n", {{1, "eth#0", 0}}},
    {"FifteenByteName", "abcdefghijklmno mac0\n", {{1, "abcdefghijklmno", 0}}},
    {"UTF8Name", "n\xC3\xA9t0 mac0\n", {{1, "n\xC3\xA9t0", 0}}},
    // As editors on other systems save it: CR LF line ends, a byte-order
    // mark at the start.
    {"CRLFLineEnds", "# ports\r\neth0 mac0\r\neth1\tmac1 # second\r\n\r\n", {{2, "eth0", 0}, {3, "eth1", 1}}},
    {"ByteOrderMark", "\xEF\xBB\xBF" "eth0 mac0\n", {{1, "eth0", 0}}},
    {"ByteOrderMarkBeforeComment", "\xEF\xBB\xBF# ports\r\neth0 mac0\r\n", {{2, "eth0", 0}}},
};
// clang-format on

class MappingAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(MappingAccepted, Lines)
{
    const AcceptedCase& c = GetParam();
    auto parsed = parseInterfaces(c.text, kPath);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    std::vector<Line> lines;
    for (const InterfaceMAC& l : parsed.value())
        lines.push_back({l.line, l.interface, l.key});
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, MappingAccepted, ::testing::ValuesIn(kAccepted),
                         caseName<AcceptedCase>);

struct RefusedCase {
    std::string name;
    std::string text;
    std::string message; // after "<path>:"
};

// clang-format off
const std::vector<RefusedCase> kRefused = {
    {"InterfaceOnly", "eth0\n", R"(1: expected "INTERFACE KEY", found 1 field)"},
    {"ThreeFields", "eth0 mac0 mac1\n", R"(1: expected "INTERFACE KEY", found 3 fields)"},
    {"CommentWithoutBlank", "eth0 mac0#port\n", R"(1: unknown MAC key "mac0#port" (mac0 to mac3))"},
    {"UnknownKey", "\n\neth0 mac4\n", R"(3: unknown MAC key "mac4" (mac0 to mac3))"},
    {"KeyInCapitals", "eth0 MAC0\n", R"(1: unknown MAC key "MAC0" (mac0 to mac3))"},
    // Only at the end of a line is a carriage return a line end.
    {"CarriageReturnInsideLine", "eth0 mac0\r \n", R"(1: unknown MAC key "mac0\r" (mac0 to mac3))"},
    {"SixteenByteName", "abcdefghijklmnop mac0\n", R"(1: interface name "abcdefghijklmnop" is longer than 15 bytes)"},
    {"Slash", "eth/0 mac0\n", R"(1: interface name "eth/0" holds '/')"},
    {"Colon", "eth0:1 mac0\n", R"(1: interface name "eth0:1" holds ':')"},
    {"Dot", ". mac0\n", R"(1: "." is not an interface name)"},
    {"DotDot", ".. mac0\n", R"(1: ".." is not an interface name)"},
    {"VerticalTab", "eth\v0 mac0\n", R"(1: interface name "eth\v0" holds '\v')"},
    {"ZeroByte", std::string("eth\0000 mac0\n", 11), R"(1: interface name "eth\x000" holds '\x00')"},
    {"NoBreakSpace", "n\xC3\xA0t mac0\n", R"(1: interface name "nàt" holds '\u00a0')"},
    {"NamedTwice", "eth0 mac0\neth1 mac1\n# again\neth0 mac2\n", R"(4: interface "eth0" named twice (first on line 1))"},
    {"KeyGivenTwice", "eth0 mac0\nbr0 mac0\n", R"(2: mac0 given twice (first to "eth0" on line 1))"},
    {"KeyGivenTwiceAfterOthers", "eth0 mac0\r\neth1 mac1\r\n\r\n# bridge\r\nbr0 mac1\r\n",
     R"(5: mac1 given twice (first to "eth1" on line 2))"},
    {"FirstRefusalWins", "eth0\neth1 mac9\n", R"(1: expected "INTERFACE KEY", found 1 field)"},
};
// clang-format on

class MappingRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MappingRefused, NamesFileAndLine)
{
    const RefusedCase& c = GetParam();
    auto parsed = parseInterfaces(c.text, kPath);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), kPath + ":" + c.message);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, MappingRefused, ::testing::ValuesIn(kRefused),
                         caseName<RefusedCase>);

// Documents as the built idplate prints them.
std::string documentOf(const Image& board)
{
    TempDir dir;
    const RunResult r = runIdplate({"-sysfs-path", dir.write("eeprom", board.bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

using MAC = std::array<std::uint8_t, 6>;

struct DocumentCase {
    std::string name;
    Image board;
    std::string variant;
    std::array<std::optional<MAC>, 4> macs;
};

ProductAgnosticEeprom withTexts(std::string_view manufacturer, std::string_view serial)
{
    ProductAgnosticEeprom common = validCommon();
    common.ManufacturerInfo = textField<48>(manufacturer);
    common.SerialNumber = textField<32>(serial);
    return common;
}

std::vector<DocumentCase> documentCases()
{
    const ProductAgnosticEeprom c = validCommon();
    const KyxDuKoSpecificEeprom d = validDuKo();
    const KyxWiZuSpecificEeprom w = validWiZu();
    // Texts that need escapes, of full width (no zero byte), with bytes
    // that are not UTF-8, U+2028 and U+2029, and the characters a document
    // escapes for HTML; a date that is not digits. None may disturb the
    // reading of the MAC addresses.
    const std::string escapes = "KYX DU-KO \"q\" \\ <b>&amp; \xE2\x80\xA8\xE2\x80\xA9\x01\t\xFF";
    const std::string full48 = "KYX DU-KO board with a text of 48 bytes: ABCDEFG";
    ProductAgnosticEeprom oddDate = validCommon();
    oddDate.Date = {0xFF, 0xFF, '1', '2', 0x00, 0x00};
    ProductAgnosticEeprom wiZuEscapes = withTexts("KYX WI-ZU }{\":,[]", "\\u0000 \"}");
    KyxWiZuSpecificEeprom wiZuZeros = w;
    wiZuZeros.MAC3 = {0, 0, 0, 0, 0, 0};
    wiZuZeros.RAMSizeGB = 0;
    return {
        {"DuKo", duKoBoard(), "DU-KO", {c.MAC0, d.MAC1, std::nullopt, std::nullopt}},
        {"WiZu", wiZuBoard(), "WI-ZU", {c.MAC0, w.MAC1, w.MAC2, w.MAC3}},
        {"EscapedTexts",
         duKoBoard(withTexts(escapes, std::string(32, '\xFF'))),
         "DU-KO",
         {c.MAC0, d.MAC1, std::nullopt, std::nullopt}},
        {"FullWidthTexts",
         duKoBoard(withTexts(full48, "SN-0123456789-0123456789-ABCDEFG")),
         "DU-KO",
         {c.MAC0, d.MAC1, std::nullopt, std::nullopt}},
        {"DateNotDigits",
         duKoBoard(oddDate),
         "DU-KO",
         {c.MAC0, d.MAC1, std::nullopt, std::nullopt}},
        {"WiZuTextsLikeSyntax",
         wiZuBoard(wiZuEscapes, wiZuZeros),
         "WI-ZU",
         {c.MAC0, w.MAC1, w.MAC2, MAC{}}},
    };
}

class DocumentRead : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentRead, VariantAndMACs)
{
    const DocumentCase& c = GetParam();
    const std::string document = documentOf(c.board);
    auto board = parseBoardDocument(document);
    ASSERT_TRUE(board.ok()) << board.error().message() << "\n" << document;
    EXPECT_EQ(board.value().variant, c.variant);
    for (unsigned key = 0; key < 4; ++key)
        EXPECT_EQ(board.value().macs[key], c.macs[key]) << "mac" << key;
}

INSTANTIATE_TEST_SUITE_P(Board, DocumentRead, ::testing::ValuesIn(documentCases()),
                         caseName<DocumentCase>);

// The sample DU-KO document, with one change per case.
const std::string kDuKoDocument = R"({
  "common": {
    "crc32": "0x4455d27e",
    "crcValid": true,
    "version": 1,
    "size": 104,
    "manufacturerInfo": "KYX DU-KO rev B",
    "serialNumber": "SN-000123",
    "hwRevisionMajor": 2,
    "hwRevisionMinor": 1,
    "date": "17.05.2024",
    "mac0": "02:1a:2b:3c:4d:5e",
    "productSpecificEepromOffset": 128
  },
  "deviceSpecific": {
    "crc32": "0x251d430e",
    "crcValid": true,
    "version": 1,
    "size": 16,
    "mac1": "02:1a:2b:3c:4d:5f",
    "ramSizeGB": 4
  }
}
)";

const std::string kWiZuDevice = R"("deviceSpecific": {
    "crc32": "0x251d430e",
    "crcValid": true,
    "version": 1,
    "size": 32,
    "mac1": "02:1a:2b:3c:4d:5f",
    "mac2": "02:1a:2b:3c:4d:60",
    "mac3": "02:1a:2b:3c:4d:61",
    "ramSizeGB": 4
  })";

std::string edited(std::string_view from, std::string_view to, std::string doc = kDuKoDocument)
{
    const std::size_t at = doc.find(from);
    if (at == std::string::npos)
        throw std::logic_error("no " + std::string(from) + " in the document");
    return doc.replace(at, from.size(), to);
}

std::string deviceObject()
{
    const std::size_t at = kDuKoDocument.find("\"deviceSpecific\"");
    return kDuKoDocument.substr(at, kDuKoDocument.rfind('}') - 1 - at);
}

struct MalformedCase {
    std::string name;
    std::string document;
    std::string message;
};

std::vector<MalformedCase> malformedCases()
{
    const std::string wiZu = edited(deviceObject(), kWiZuDevice);
    return {
        {"Empty", "", "EOF"},
        {"Blank", "\n", "EOF"},
        {"CutShort", kDuKoDocument.substr(0, 200), "unexpected EOF"},
        {"Twice", kDuKoDocument + kDuKoDocument, "invalid character '{' after top-level value"},
        {"TextAfter", kDuKoDocument + "x", "invalid character 'x' after top-level value"},
        {"SyntaxError", edited("\"size\": 16,", "\"size\": 16,,"),
         "invalid character ',' looking for beginning of object key string"},
        {"TopLevelArray", "[]\n", "the document is an array, not an object"},
        {"TopLevelNull", "null\n", "the document is null, not an object"},
        {"EmptyObject", "{}\n", R"(the document lacks "common")"},
        {"ObjectsSwapped", "{\"deviceSpecific\": {}, \"common\": {}}",
         R"(the document has "deviceSpecific" where "common" belongs)"},
        {"ExtraObject", edited("\n}\n", ",\n  \"extra\": 1\n}\n"),
         R"(the document has an extra member "extra")"},
        {"CommonNotObject", "{\"common\": \"x\", \"deviceSpecific\": {}}",
         ".common is a string, not an object"},
        {"DeviceNull", edited(deviceObject(), "\"deviceSpecific\": null"),
         ".deviceSpecific is null, not an object"},
        {"CommonMemberMissing", edited("    \"date\": \"17.05.2024\",\n", ""),
         R"(.common has "mac0" where "date" belongs)"},
        {"CommonKeyInCapitals", edited("\"mac0\"", "\"MAC0\""),
         R"(.common has "MAC0" where "mac0" belongs)"},
        {"SizeAsText", edited("\"size\": 104", "\"size\": \"104\""),
         ".common.size is a string, not a number"},
        {"CRCValidAsNumber", edited("\"crcValid\": true", "\"crcValid\": 1"),
         ".common.crcValid is a number, not a bool"},
        {"MACAsArray", edited("\"02:1a:2b:3c:4d:5f\"", "[2, 26]"),
         ".deviceSpecific.mac1 is an array, not a string"},
        {"MACInCapitals", edited("02:1a:2b:3c:4d:5e", "02:1A:2B:3C:4D:5E"),
         R"(.common.mac0 is "02:1A:2B:3C:4D:5E", not a MAC address)"},
        {"MACFiveBytes", edited("02:1a:2b:3c:4d:5f", "02:1a:2b:3c:4d"),
         R"(.deviceSpecific.mac1 is "02:1a:2b:3c:4d", not a MAC address)"},
        {"MACDashes", edited("02:1a:2b:3c:4d:5f", "02-1a-2b-3c-4d-5f"),
         R"(.deviceSpecific.mac1 is "02-1a-2b-3c-4d-5f", not a MAC address)"},
        {"DeviceWithoutRAMSize", edited(",\n    \"ramSizeGB\": 4", ""),
         R"(.deviceSpecific lacks "ramSizeGB")"},
        {"DeviceExtraMember", edited("\"ramSizeGB\": 4", "\"ramSizeGB\": 4, \"mac9\": \"x\""),
         R"(.deviceSpecific has an extra member "mac9")"},
        {"WiZuWithoutMAC3", edited("    \"mac3\": \"02:1a:2b:3c:4d:61\",\n", "", wiZu),
         R"(.deviceSpecific has "ramSizeGB" where "mac3" belongs)"},
        {"WiZuMAC3Broken", edited("02:1a:2b:3c:4d:61", "", wiZu),
         R"(.deviceSpecific.mac3 is "", not a MAC address)"},
    };
}

class DocumentRefused : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(DocumentRefused, Message)
{
    const MalformedCase& c = GetParam();
    auto board = parseBoardDocument(c.document);
    ASSERT_FALSE(board.ok()) << c.document;
    EXPECT_EQ(board.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Board, DocumentRefused, ::testing::ValuesIn(malformedCases()),
                         caseName<MalformedCase>);

// The edited documents above start from one that reads.
TEST(Board, SampleDocumentsRead)
{
    auto duKo = parseBoardDocument(kDuKoDocument);
    ASSERT_TRUE(duKo.ok()) << duKo.error().message();
    EXPECT_EQ(duKo.value().variant, "DU-KO");
    auto wiZu = parseBoardDocument(edited(deviceObject(), kWiZuDevice));
    ASSERT_TRUE(wiZu.ok()) << wiZu.error().message();
    EXPECT_EQ(wiZu.value().variant, "WI-ZU");
    EXPECT_EQ(wiZu.value().macs[3], (MAC{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x61}));
}

TEST(Board, KeysTheVariantLacks)
{
    auto duKo = parseBoardDocument(kDuKoDocument);
    ASSERT_TRUE(duKo.ok());
    auto lines = parseInterfaces("eth0 mac0\neth1 mac1\n\neth2 mac3\neth3 mac2\n", kPath);
    ASSERT_TRUE(lines.ok());
    auto err = checkKeys(lines.value(), duKo.value(), kPath);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), kPath + ":4: a DU-KO board has no mac3");

    auto wiZu = parseBoardDocument(edited(deviceObject(), kWiZuDevice));
    ASSERT_TRUE(wiZu.ok());
    EXPECT_FALSE(checkKeys(lines.value(), wiZu.value(), kPath).has_value());
}

} // namespace
