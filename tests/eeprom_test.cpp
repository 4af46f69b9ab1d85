// The eeprom module on its own: decoding and checking records, the CRC
// rule, the field decoders, and reading records from files.
#include "eeprom.h"
#include "image.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Values are narrowed to one byte, so anything above 0xFF would lose its upper bits. Character
// literals can be mixed in with numbers.
Bytes bytesOf(std::initializer_list<unsigned> values)
{
    Bytes out;
    for (unsigned v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// A plain literal ends at its first zero byte. Text with zero bytes inside has to be passed as a
// string_view with an explicit length.
Bytes bytesOf(std::string_view text)
{
    Bytes out;
    for (char c : text)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

// Cuts or extends a copy; fill is used just for added bytes. Extending with 0xEE puts bytes after
// the record that the parse must ignore, and cutting 104 to 103 makes an input one byte short.
Bytes resized(Bytes raw, std::size_t size, std::uint8_t fill = 0)
{
    raw.resize(size, static_cast<std::byte>(fill));
    return raw;
}

// The change has to take the record by reference. Each row edits a fresh valid record, so the
// fields it does not mention stay valid and cannot cause the error.
template <typename Record, typename Change>
Record changed(Record record, Change change)
{
    change(record);
    return record;
}

// One decode-and-check case for any of the three records; error empty
// means the parse succeeds.
enum class Kind { Common, DuKo, WiZu };

// The rows give raw bytes and not a record, so inputs that are too short, too long or erased can
// be written as well.
struct ParseCase {
    std::string name;
    Kind kind;
    Bytes raw;
    std::string error;
};

// GoogleTest finds this by the type of its argument and uses it for the parameter in failure
// output, in place of a dump of the members.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// Brings the three parsers, whose results have different types, down to one comparable value: no
// string on success, the message on failure.
std::optional<std::string> parseError(Kind kind, const Bytes& raw)
{
    // Generic because each parser returns its own result type. The error is asked for just after a
    // failed check, as a successful result has none to give.
    auto message = [](const auto& result) -> std::optional<std::string> {
        if (result)
            return std::nullopt;
        return result.error().message();
    };
    switch (kind) {
    case Kind::Common: return message(ParseProductAgnostic(raw));
    case Kind::DuKo: return message(ParseKyxDuKoSpecific(raw));
    case Kind::WiZu: return message(ParseKyxWiZuSpecific(raw));
    }
    // All three kinds return inside the switch, so this is reached just by a value outside the
    // enumerators. Its text matches no expected message and fails the test.
    return "no such record";
}

// These three must stay above kParseCases. Objects in one source file are initialised in the order
// they are written, so the table would otherwise copy them before they are filled.
const Bytes kCommon = encodeWithCRC(validCommon());
const Bytes kDuKo = encodeWithCRC(validDuKo());
const Bytes kWiZu = encodeWithCRC(validWiZu());

// clang-format off
const std::vector<ParseCase> kParseCases = {
    {"CommonValid", Kind::Common, kCommon, ""},
    {"CommonLongerInputIgnoredBeyond104", Kind::Common, resized(kCommon, 200, 0xEE), ""},
    {"CommonEmpty", Kind::Common, {}, "need 104 bytes for ProductAgnosticEeprom, got 0"},
    {"CommonOneShort", Kind::Common, resized(kCommon, 103), "need 104 bytes for ProductAgnosticEeprom, got 103"},
    {"CommonErased", Kind::Common, Bytes(104, std::byte{0xFF}),
     "unsupported ProductAgnosticEeprom version 65535 (expected 1)"},
    {"CommonZeros", Kind::Common, Bytes(104), "unsupported ProductAgnosticEeprom version 0 (expected 1)"},
    {"CommonVersionAndSizeWrong", Kind::Common, encode(changed(validCommon(), [](auto& r) { r.Version = 7; r.Size = 1; })),
     "unsupported ProductAgnosticEeprom version 7 (expected 1)"},
    {"CommonSizeBigEndian", Kind::Common, encode(changed(validCommon(), [](auto& r) { r.Size = 0x6800; })),
     "unexpected ProductAgnosticEeprom size 26624 (expected 104)"},
    // The parse never looks at the CRC.
    {"CommonWrongCRCStillParses", Kind::Common, withStoredCRC(kCommon, 0), ""},
    {"DuKoValid", Kind::DuKo, kDuKo, ""},
    {"DuKoLongerInput", Kind::DuKo, resized(kDuKo, 32), ""},
    {"DuKoEmpty", Kind::DuKo, {}, "need 16 bytes for KyxDuKoSpecificEeprom, got 0"},
    {"DuKoOneShort", Kind::DuKo, resized(kDuKo, 15), "need 16 bytes for KyxDuKoSpecificEeprom, got 15"},
    {"DuKoVersion2", Kind::DuKo, encode(changed(validDuKo(), [](auto& r) { r.Version = 2; })),
     "unsupported KyxDuKoSpecificEeprom version 2 (expected 1)"},
    {"DuKoSize32", Kind::DuKo, encode(changed(validDuKo(), [](auto& r) { r.Size = 32; })),
     "unexpected KyxDuKoSpecificEeprom size 32 (expected 16)"},
    {"DuKoReservedIgnored", Kind::DuKo, encode(changed(validDuKo(), [](auto& r) { r.Reserved = 0xFF; })), ""},
    {"WiZuValid", Kind::WiZu, kWiZu, ""},
    {"WiZuEmpty", Kind::WiZu, {}, "need 32 bytes for KyxWiZuSpecificEeprom, got 0"},
    {"WiZuOneShort", Kind::WiZu, resized(kWiZu, 31), "need 32 bytes for KyxWiZuSpecificEeprom, got 31"},
    {"WiZuGivenDuKoRecord", Kind::WiZu, kDuKo, "need 32 bytes for KyxWiZuSpecificEeprom, got 16"},
    {"WiZuVersion65535", Kind::WiZu, encode(changed(validWiZu(), [](auto& r) { r.Version = 0xFFFF; })),
     "unsupported KyxWiZuSpecificEeprom version 65535 (expected 1)"},
    {"WiZuSize16", Kind::WiZu, encode(changed(validWiZu(), [](auto& r) { r.Size = 16; })),
     "unexpected KyxWiZuSpecificEeprom size 16 (expected 32)"},
    {"WiZuSize104", Kind::WiZu, encode(changed(validWiZu(), [](auto& r) { r.Size = 104; })),
     "unexpected KyxWiZuSpecificEeprom size 104 (expected 32)"},
};
// clang-format on

class Parse : public ::testing::TestWithParam<ParseCase> {};

// A successful parse counts as an empty message, which is how a single comparison covers both
// outcomes.
TEST_P(Parse, ErrorMessage)
{
    const ParseCase& c = GetParam();
    EXPECT_EQ(parseError(c.kind, c.raw).value_or(""), c.error);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Eeprom, Parse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& caseInfo) { return caseInfo.param.name; });
// clang-format on

// The layouts written out by hand, so that they are checked independently
// of the layout table the decoder, the encoder and the image builder share.
// A common record with its stored CRC 0x12345678.
Bytes handPlacedCommon()
{
    // Starts as 104 zero bytes, so the gaps between the pieces placed below are the zero padding
    // of the text fields.
    Bytes raw(104);
    // The position is the lambda's own copy and moves on with each byte, so one call fills
    // consecutive bytes.
    auto put = [&](std::size_t at, std::initializer_list<unsigned> values) {
        for (unsigned v : values)
            raw[at++] = static_cast<std::byte>(v);
    };
    // Numbers are stored low byte first, so 0x12345678 begins with 0x78.
    put(0, {0x78, 0x56, 0x34, 0x12});
    put(4, {0x01, 0x00, 0x68, 0x00});
    put(8, {'K', 'Y', 'X', ' ', 'D', 'U', '-', 'K', 'O'});
    // The manufacturer text covers bytes 8 to 55, so this marks its last byte, index 47. The '#'
    // at 87 does the same for the serial number at 56 to 87. A field read one byte off would miss
    // its mark.
    put(55, {'!'});
    put(56, {'S', 'N'});
    put(87, {'#'});
    // Two revision bytes, major at 88 and minor at 89, then the six date characters at 90 to 95.
    put(88, {0x02, 0x01, '2', '4', '0', '5', '1', '7'});
    // The MAC takes 96 to 101 and the offset the last two bytes, where 0x34, 0x12 stands for
    // 0x1234.
    put(96, {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x34, 0x12});
    return raw;
}

// A WI-ZU record with its stored CRC 0x80000001.
Bytes handPlacedWiZu()
{
    // Eight bytes of header: the CRC, version 1 and size 0x20, which is 32.
    Bytes raw = bytesOf({0x01, 0x00, 0x00, 0x80, 0x01, 0x00, 0x20, 0x00});
    // Eighteen rising bytes, 0x10 to 0x21, cover the three MACs at 8 to 25. As no value repeats, a
    // MAC taken from the wrong place is noticed.
    for (unsigned i = 0; i < 18; ++i)
        raw.push_back(static_cast<std::byte>(0x10 + i));
    // RAMSizeGB at 26 and the five reserved bytes at 27 to 31 bring the record to its 32 bytes.
    for (unsigned v : {0xFFu, 9u, 8u, 7u, 6u, 5u})
        raw.push_back(static_cast<std::byte>(v));
    return raw;
}

// The parameterised cases run as suite Eeprom/Parse because of their instantiation prefix, so a
// plain TEST may use the name Parse without mixing two fixture classes in one suite. The stored
// CRC is made up, which the parse accepts.
TEST(Parse, CommonFieldsAtTheirOffsets)
{
    const auto parsed = ParseProductAgnostic(handPlacedCommon());
    // Has to stop the test on failure, since value() below needs a successful result.
    ASSERT_TRUE(parsed) << parsed.error().message();
    const ProductAgnosticEeprom& r = parsed.value();
    EXPECT_EQ(r.CRC32, 0x12345678u);
    EXPECT_EQ(r.Version, 1);
    EXPECT_EQ(r.Size, 104);
    EXPECT_EQ(r.ManufacturerInfo[0], 'K');
    EXPECT_EQ(r.ManufacturerInfo[8], 'O');
    EXPECT_EQ(r.ManufacturerInfo[47], '!');
    EXPECT_EQ(r.SerialNumber[0], 'S');
    EXPECT_EQ(r.SerialNumber[31], '#');
    EXPECT_EQ(r.HWRevisionMajor, 2);
    EXPECT_EQ(r.HWRevisionMinor, 1);
    EXPECT_EQ(cutString(r.Date), "240517");
    EXPECT_EQ(fmtMAC(r.MAC0), "02:1a:2b:3c:4d:5e");
    // Different high and low bytes show the byte order: read the other way round, this would be
    // 0x3412.
    EXPECT_EQ(r.ProductSpecificEepromOffset, 0x1234);
}

TEST(Parse, DuKoFieldsAtTheirOffsets)
{
    const auto parsed = ParseKyxDuKoSpecific(
        bytesOf({0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 0x80, 0xA5}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed.value().CRC32, 0xDEADBEEFu);
    EXPECT_EQ(fmtMAC(parsed.value().MAC1), "01:02:03:04:05:06");
    // A value with the top bit set shows that the byte is taken as unsigned, 128 and not -128.
    EXPECT_EQ(parsed.value().RAMSizeGB, 0x80);
    EXPECT_EQ(parsed.value().Reserved, 0xA5);
}

TEST(Parse, WiZuFieldsAtTheirOffsets)
{
    const auto parsed = ParseKyxWiZuSpecific(handPlacedWiZu());
    ASSERT_TRUE(parsed) << parsed.error().message();
    const KyxWiZuSpecificEeprom& r = parsed.value();
    EXPECT_EQ(r.CRC32, 0x80000001u);
    EXPECT_EQ(fmtMAC(r.MAC1), "10:11:12:13:14:15");
    EXPECT_EQ(fmtMAC(r.MAC2), "16:17:18:19:1a:1b");
    EXPECT_EQ(fmtMAC(r.MAC3), "1c:1d:1e:1f:20:21");
    EXPECT_EQ(r.RAMSizeGB, 0xFF);
    // The extra parentheses keep the commas in the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(r.Reserved, (std::array<std::uint8_t, 5>{9, 8, 7, 6, 5}));
}

// The encoder against the bytes placed by hand, so that a mistake shared
// with the layout table or the decoder still shows. The CRC32 field must
// hold zlib's CRC-32 of bytes 4 to the end, whatever the record's own CRC32
// member says.
Bytes withCRCOfRest(const Bytes& raw)
{
    // Swaps the made-up CRC of the hand-placed bytes for the one the encoder has to compute. As
    // the CRC leaves out its own field, the value standing there before makes no difference.
    return withStoredCRC(raw, crcOf(raw));
}

TEST(Encode, CommonFieldsAtTheirOffsets)
{
    ProductAgnosticEeprom r;
    // A wrong value on purpose: if the encoder copied this member into the output, the comparison
    // at the end would fail.
    r.CRC32 = 0xDEADBEEF;
    r.Version = 1;
    r.Size = 104;
    r.ManufacturerInfo = textField<48>("KYX DU-KO");
    // Set after textField, which fills the whole array and would overwrite it. The mark checks
    // that the encoder writes the field to its last byte and does not stop at the first zero.
    r.ManufacturerInfo[47] = '!';
    r.SerialNumber = textField<32>("SN");
    r.SerialNumber[31] = '#';
    r.HWRevisionMajor = 2;
    r.HWRevisionMinor = 1;
    r.Date = textField<6>("240517");
    r.MAC0 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    r.ProductSpecificEepromOffset = 0x1234;
    EXPECT_EQ(EncodeProductAgnostic(r), withCRCOfRest(handPlacedCommon()));
}

TEST(Encode, DuKoFieldsAtTheirOffsets)
{
    KyxDuKoSpecificEeprom r;
    // Neither this version nor the size below would pass the parser. The encoder does not check
    // them, and two different bytes per number show their order: 0x0201 becomes 01 02.
    r.Version = 0x0201; // written as given, low byte first
    r.Size = 0x0403;
    r.MAC1 = {1, 2, 3, 4, 5, 6};
    r.RAMSizeGB = 0x80;
    r.Reserved = 0xA5;
    // The four leading zeros hold the place of the CRC until withCRCOfRest fills it in.
    EXPECT_EQ(EncodeKyxDuKoSpecific(r), withCRCOfRest(bytesOf({0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04,
                                                               1, 2, 3, 4, 5, 6, 0x80, 0xA5})));
}

TEST(Encode, WiZuFieldsAtTheirOffsets)
{
    KyxWiZuSpecificEeprom r;
    // Must not reach the output either; the expected bytes carry the computed CRC.
    r.CRC32 = 0xFFFFFFFF;
    r.Version = 1;
    r.Size = 32;
    r.MAC1 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    r.MAC2 = {0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
    r.MAC3 = {0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21};
    r.RAMSizeGB = 0xFF;
    r.Reserved = {9, 8, 7, 6, 5};
    EXPECT_EQ(EncodeKyxWiZuSpecific(r), withCRCOfRest(handPlacedWiZu()));
}

// What the encoder writes, the decoder reads back field for field, and the
// CRC rule accepts.
TEST(Encode, DecoderReadsItBack)
{
    // 0xFFFF is the largest offset the 16-bit field can hold, so both of its bytes have to survive
    // the round trip.
    ProductAgnosticEeprom common = validCommon("KYX WI-ZU", 0xFFFF);
    const Bytes rawCommon = EncodeProductAgnostic(common);
    const auto readCommon = ParseProductAgnostic(rawCommon);
    ASSERT_TRUE(readCommon) << readCommon.error().message();
    EXPECT_TRUE(validateCRC32(rawCommon).valid);
    // The decoded record holds the CRC that the encoder wrote, while common still has its own. It
    // is copied over so that the comparison does not fail on this one field.
    common.CRC32 = validateCRC32(rawCommon).stored;
    // Comparing the encoded bytes checks the fields together, with no need for an equality
    // operator on the record.
    EXPECT_EQ(encode(readCommon.value()), encode(common));

    KyxWiZuSpecificEeprom device = validWiZu();
    // Nonzero and all different, so that dropped or reordered reserved bytes would show.
    device.Reserved = {1, 2, 3, 4, 5};
    const Bytes rawDevice = EncodeKyxWiZuSpecific(device);
    const auto readDevice = ParseKyxWiZuSpecific(rawDevice);
    ASSERT_TRUE(readDevice) << readDevice.error().message();
    EXPECT_TRUE(validateCRC32(rawDevice).valid);
    device.CRC32 = validateCRC32(rawDevice).stored;
    EXPECT_EQ(encode(readDevice.value()), encode(device));
}

// "123456789" is the usual check input of CRC-32; its CRC is 0xcbf43926.
TEST(ValidateCRC32, CheckValue)
{
    // The first four bytes are the stored CRC, low byte first. The literal is split after \xCB
    // because a hex escape takes in all the hex digits that follow, and the 1 would become part of
    // it.
    const CRCCheck crc =
        validateCRC32(bytesOf("\x26\x39\xF4\xCB"
                              "123456789"));
    EXPECT_EQ(crc.stored, 0xCBF43926u);
    EXPECT_EQ(crc.computed, 0xCBF43926u);
    EXPECT_TRUE(crc.valid);
}

TEST(ValidateCRC32, MismatchGivesBothValues)
{
    // The length 13 is 4 bytes of CRC plus 9 digits. Without it the text would end at the first
    // zero byte, after just one byte.
    const CRCCheck crc =
        validateCRC32(bytesOf(std::string_view("\x2a\x00\x00\x00"
                                               "123456789",
                                               13)));
    EXPECT_EQ(crc.stored, 0x0000002Au);
    EXPECT_EQ(crc.computed, 0xCBF43926u);
    EXPECT_FALSE(crc.valid);
}

TEST(ValidateCRC32, CoversEverythingAfterTheCRCField)
{
    // Runs over all three record sizes, 104, 16 and 32 bytes, as the covered range is set by the
    // input's length and not by a fixed size.
    for (const Bytes& valid : {kCommon, kDuKo, kWiZu}) {
        EXPECT_TRUE(validateCRC32(valid).valid);
        // Any byte after the CRC field changes the computed value, the
        // last one (Reserved in the device records) included.
        for (std::size_t at : {std::size_t{4}, std::size_t{6}, valid.size() - 1}) {
            // A fresh copy for each position, so that exactly one byte differs from the valid
            // record. The name hides the changed() template inside this loop.
            Bytes changed = valid;
            // Flips a single bit. CRC-32 detects any one-bit change, so the mismatch below is
            // certain and does not depend on the data.
            changed[at] ^= std::byte{0x01};
            const CRCCheck crc = validateCRC32(changed);
            EXPECT_FALSE(crc.valid) << "byte " << at << " of " << valid.size();
            // The changed positions start at 4, behind the CRC field, so the stored value has to
            // stay the same.
            EXPECT_EQ(crc.stored, validateCRC32(valid).stored);
            EXPECT_EQ(crc.computed, crcOf(changed));
        }
    }
}

TEST(ValidateCRC32, HeaderOnly)
{
    // The CRC-32 of no bytes is 0.
    EXPECT_TRUE(validateCRC32(Bytes(4)).valid);
    // With the stored value 1 the computed one is still 0, so it comes from the empty rest and not
    // from the header.
    EXPECT_EQ(validateCRC32(bytesOf({1, 0, 0, 0})).computed, 0u);
}

// Shared by the cutString and fmtDate cases. The input is a std::string so that it can carry zero
// bytes, which the rows do by giving a length.
struct TextCase {
    std::string name;
    std::string bytes;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

// One function serves both instantiations that use TextCase; the names must be unique within each
// of them.
std::string caseName(const ::testing::TestParamInfo<TextCase>& caseInfo)
{
    return caseInfo.param.name;
}

// An empty class, needed so that TEST_P has a suite of its own with TextCase parameters.
class CutString : public ::testing::TestWithParam<TextCase> {};

TEST_P(CutString, TextBeforeFirstZero)
{
    const TextCase& c = GetParam();
    // The function takes unsigned bytes while the string holds char; viewing the same memory as
    // unsigned char is allowed by the language.
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // The length goes in with the pointer, so an input without a zero byte ends at its own size.
    EXPECT_EQ(cutString(data, c.bytes.size()), c.text);
}

// 9 + 36 + 3 = 48 characters, a full field without a zero byte. The spaces and 0xFF bytes at the
// end must come back untrimmed.
const std::string k48 = "KYX DU-KO" + std::string(36, ' ') + "\xFF\xFF\xFF";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Eeprom, CutString,
    ::testing::Values(TextCase{"NoZeroByteKeepsAll48", k48, k48},
                      TextCase{"BeginsWithZero", std::string("\0KYX", 4), ""},
                      TextCase{"CutAtFirstZero", std::string("AB\0CD", 5), "AB"},
                      TextCase{"TrailingSpacesKept", std::string("ab  \0\0", 6), "ab  "},
                      TextCase{"ErasedKept", "\xFF\xFF\xFF", "\xFF\xFF\xFF"},
                      TextCase{"ControlBytesKept", std::string("\x01\x7F\n\0", 4), "\x01\x7F\n"},
                      TextCase{"Empty", "", ""}),
    caseName);
// clang-format on

TEST(CutString, WholeField)
{
    // These use the overload for arrays, which takes the length from the type. In the second check
    // three bytes hold just "KYX" with no zero byte, so the array's size must end the text.
    EXPECT_EQ(cutString(textField<48>("KYX WI-ZU")), "KYX WI-ZU");
    EXPECT_EQ(cutString(textField<3>("KYX DU-KO")), "KYX");
}

// Six digits become day, month and year with 20 put before the year, so 240315 gives 15.03.2024;
// the digits are not checked against a calendar. Anything else comes back as text up to the first
// zero byte. The rows with '/' and ':' use the characters right next to '0' and '9', the edges of
// the digit test.
class FmtDate : public ::testing::TestWithParam<TextCase> {};

TEST_P(FmtDate, Text)
{
    const TextCase& c = GetParam();
    // Guards the memcpy below, which reads six bytes; a row of another length stops here.
    ASSERT_EQ(c.bytes.size(), 6u);
    std::array<std::uint8_t, 6> date{};
    std::memcpy(date.data(), c.bytes.data(), 6);
    EXPECT_EQ(fmtDate(date), c.text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Eeprom, FmtDate,
    ::testing::Values(TextCase{"YYMMDD", "240315", "15.03.2024"},
                      TextCase{"NotRangeChecked", "991399", "99.13.2099"},
                      TextCase{"AllZeroDigits", "000000", "00.00.2000"},
                      TextCase{"FiveDigits", std::string("24031\0", 6), "24031"},
                      TextCase{"ZeroInside", std::string("24\0" "315", 6), "24"},
                      TextCase{"Letter", "2403A5", "2403A5"},
                      TextCase{"CharBeforeZero", "2403/5", "2403/5"},
                      TextCase{"CharAfterNine", "24:315", "24:315"},
                      TextCase{"HighByte", "24031\xB9", "24031\xB9"},
                      TextCase{"ZeroBytes", std::string(6, '\0'), ""},
                      TextCase{"Erased", std::string(6, '\xFF'), std::string(6, '\xFF')}),
    caseName);
// clang-format on

TEST(FmtMAC, TwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(fmtMAC({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(fmtMAC({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(fmtMAC({0, 0, 0, 0, 0, 0}), "00:00:00:00:00:00");
    // 0x0A beside 0xA0 checks both the leading zero and the order of the two digits.
    EXPECT_EQ(fmtMAC({0x01, 0x10, 0x0A, 0xA0, 0x09, 0x90}), "01:10:0a:a0:09:90");
}

TEST(ParseMACText, EitherCaseBackToTheBytes)
{
    using MAC = std::array<std::uint8_t, 6>;
    EXPECT_EQ(parseMACText("01:10:0a:a0:09:90"), (MAC{0x01, 0x10, 0x0A, 0xA0, 0x09, 0x90}));
    // Mixes cases even within one byte, as in fF, while fmtMAC writes lower case.
    EXPECT_EQ(parseMACText("FF:fF:00:Ab:cD:eF"), (MAC{0xFF, 0xFF, 0x00, 0xAB, 0xCD, 0xEF}));
    // Near misses: one digit too few or too many, wrong separators, a letter beyond f, and a
    // trailing colon. "0:110:..." and the text with a leading space have the right length of 17,
    // so checking the length alone would let them through.
    for (const char* text :
         {"", "01:10:0a:a0:09:9", "01:10:0a:a0:09:900", "01-10-0a-a0-09-90", "01:10:0a:a0:09:9g",
          "0:110:0a:a0:09:90", " 1:10:0a:a0:09:90", "01:10:0a:a0:09:90:"})
        EXPECT_FALSE(parseMACText(text)) << text;
}

// Descriptors open in this process: every read must close the node again.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    // The listing holds its own descriptor while it counts. That adds one both before and after a
    // test, so the comparison is not affected.
    DIR* dir = ::opendir("/proc/self/fd");
    // Without a readable /proc both counts are 0 and the comparison passes without telling
    // anything.
    if (!dir)
        return 0;
    // Skips "." and "..", as the other entries are named by descriptor numbers.
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

// Gives an empty string for a successful read, so a test that expects a failure message then fails
// with a readable difference.
std::string messageOf(const Result<Bytes>& result)
{
    return result ? "" : result.error().message();
}

// Counts the open descriptors around each test, on success and failure paths alike. A test with a
// writer thread has to join it before it ends, or the writer's descriptor could still be counted.
class ReadRecords : public ::testing::Test {
protected:
    // Runs after dir_ is constructed, and TearDown runs before it is destroyed, so whatever the
    // directory holds open is in both counts.
    void SetUp() override { descriptorsBefore_ = openDescriptors(); }
    void TearDown() override
    {
        EXPECT_EQ(openDescriptors(), descriptorsBefore_) << "a node was left open";
    }

    TempDir dir_;
    std::size_t descriptorsBefore_ = 0;
};

TEST_F(ReadRecords, ProductAgnosticReadsFirst104Bytes)
{
    // 300 bytes, more than the record needs: the result must be the first 104 and nothing after
    // them. The second file ends right after the record, which must not be taken for a short read.
    Bytes chip = Image(300).put(0, kCommon).bytes();
    const auto raw = ReadProductAgnostic(dir_.write("eeprom", chip));
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw.value(), kCommon);
    const auto exact = ReadProductAgnostic(dir_.write("exact", kCommon));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact.value(), kCommon);
}

TEST_F(ReadRecords, ProductAgnosticFailures)
{
    // No bytes at all is a plain EOF; from 1 up to 103 bytes it is an unexpected EOF.
    EXPECT_EQ(messageOf(ReadProductAgnostic(dir_.write("empty", Bytes{}))),
              "read ProductAgnosticEeprom: EOF");
    EXPECT_EQ(messageOf(ReadProductAgnostic(dir_.write("one", Bytes(1)))),
              "read ProductAgnosticEeprom: unexpected EOF");
    EXPECT_EQ(messageOf(ReadProductAgnostic(dir_.write("short", resized(kCommon, 103)))),
              "read ProductAgnosticEeprom: unexpected EOF");

    const std::string missing = dir_.path() + "/missing";
    const auto notThere = ReadProductAgnostic(missing);
    ASSERT_FALSE(notThere);
    EXPECT_EQ(notThere.error().message(), "open " + missing + ": no such file or directory");
    // Lets a caller tell a missing node from other failures without comparing text; the directory
    // below must answer false.
    EXPECT_TRUE(notThere.error().notExist());

    // Opening a directory for reading succeeds on Linux and the read then fails, so the message
    // names the record being read and not a failed open.
    EXPECT_EQ(messageOf(ReadProductAgnostic(dir_.path())),
              "read ProductAgnosticEeprom: read " + dir_.path() + ": is a directory");
    EXPECT_FALSE(ReadProductAgnostic(dir_.path()).error().notExist());
}

// A node that delivers its bytes a few at a time, as a pipe does: the read
// goes on until all 104 have arrived.
TEST_F(ReadRecords, ProductAgnosticContinuesShortReads)
{
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Needs a thread of its own: opening a pipe for writing waits for a reader and opening it for
    // reading waits for a writer, so a single thread would hang on the first open.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // 104 bytes go out as ten writes of 10 and a last one of 4.
        for (std::size_t at = 0; at < kCommon.size(); at += 10) {
            const std::size_t n = std::min<std::size_t>(10, kCommon.size() - at);
            EXPECT_EQ(::write(fd, kCommon.data() + at, n), static_cast<ssize_t>(n));
            // Gives the reader time to take one piece before the next arrives, so that it really
            // meets short reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    });
    const auto raw = ReadProductAgnostic(fifo);
    // Comes before the assertions, since one that fails leaves the test, and destroying a thread
    // that is still joinable ends the whole process.
    writer.join();
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw.value(), kCommon);
}

TEST_F(ReadRecords, DeviceSpecificReadsAtOffset)
{
    // The device record covers bytes 200 to 215, which leaves the end of the node erased for the
    // last check.
    const std::string node = dir_.write("eeprom", duKoBoard(validCommon("KYX DU-KO", 200)).bytes());
    const auto raw = ReadDeviceSpecific(node, 200, 16);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw.value(), kDuKo);

    // Offset 8 lies inside the first record; that is not refused.
    const auto inside = ReadDeviceSpecific(node, 8, 16);
    ASSERT_TRUE(inside);
    // 16 bytes from position 8 are bytes 8 to 23 of the common record.
    EXPECT_EQ(inside.value(), Bytes(kCommon.begin() + 8, kCommon.begin() + 24));

    // Up to the last byte of the node.
    const auto last = ReadDeviceSpecific(node, 240, 16);
    // 240 + 16 = 256, so the read ends exactly at the node's end and must not be reported as EOF.
    ASSERT_TRUE(last);
    EXPECT_EQ(last.value(), Bytes(16, std::byte{0xFF}));
}

TEST_F(ReadRecords, DeviceSpecificLargestOffset)
{
    // 65535 is the largest value of the record's 16-bit offset. The read needs 65535 + 32 = 65567
    // bytes in the node, so positions beyond 16 bits must work.
    const std::string node = dir_.write("eeprom", Image(65535).put(65535, kWiZu).bytes());
    const auto raw = ReadDeviceSpecific(node, 65535, 32);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw.value(), kWiZu);
}

TEST_F(ReadRecords, DeviceSpecificFailures)
{
    const std::string node = dir_.write("eeprom", Image(256).bytes());
    // From offset 256 no byte is left, from 250 six and from 241 fifteen of the 16. All of them
    // give plain EOF, with no separate text for a partial record.
    EXPECT_EQ(messageOf(ReadDeviceSpecific(node, 256, 16)),
              "read device-specific EEPROM at offset 256: EOF");
    EXPECT_EQ(messageOf(ReadDeviceSpecific(node, 250, 16)),
              "read device-specific EEPROM at offset 250: EOF");
    EXPECT_EQ(messageOf(ReadDeviceSpecific(node, 241, 16)),
              "read device-specific EEPROM at offset 241: EOF");
    EXPECT_EQ(messageOf(ReadDeviceSpecific(node, 65535, 32)),
              "read device-specific EEPROM at offset 65535: EOF");

    const std::string missing = dir_.path() + "/missing";
    const auto notThere = ReadDeviceSpecific(missing, 256, 16);
    ASSERT_FALSE(notThere);
    EXPECT_EQ(notThere.error().message(), "open " + missing + ": no such file or directory");
    EXPECT_TRUE(notThere.error().notExist());

    // Names both the offset and the path: the open succeeds, and it is the read at that position
    // that fails.
    EXPECT_EQ(messageOf(ReadDeviceSpecific(dir_.path(), 8, 16)),
              "read device-specific EEPROM at offset 8: read " + dir_.path() + ": is a directory");
}

// A path with a zero byte in it is not shortened to the file before the
// zero byte, which exists here: both reads refuse it as the kernel would.
TEST_F(ReadRecords, ZeroByteInPathIsRefused)
{
    const std::string node = dir_.write("eeprom", duKoBoard().bytes());
    // The zero byte is added as a std::string of length 1, because a literal beginning with \0
    // would count as empty text.
    const std::string path = node + std::string(1, '\0') + ".bak";
    // Holds the whole path with the zero byte and what follows it. As std::string compares by
    // length, a message cut at the zero byte would not match.
    const std::string message = "open " + path + ": invalid argument";

    const auto common = ReadProductAgnostic(path);
    ASSERT_FALSE(common);
    EXPECT_EQ(common.error().message(), message);
    EXPECT_EQ(common.error().code(), EINVAL);
    // The offset and length are ordinary ones, so the path is the sole reason for refusal here as
    // well.
    const auto device = ReadDeviceSpecific(path, 256, 16);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), message);
    EXPECT_EQ(device.error().code(), EINVAL);
}

// A pipe has no positions: the positioned read fails with the system's text.
TEST_F(ReadRecords, DeviceSpecificNeedsPositionedReads)
{
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Writes nothing; it opens the pipe so that the reader's open can return. Ordinary reading
    // would then find the end of the data, so the expected error shows that the read was a
    // positioned one.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    });
    const auto raw = ReadDeviceSpecific(fifo, 8, 16);
    // Joined before the check, so the writer's descriptor is closed by the time TearDown counts.
    writer.join();
    EXPECT_EQ(messageOf(raw),
              "read device-specific EEPROM at offset 8: read " + fifo + ": illegal seek");
}

} // namespace
