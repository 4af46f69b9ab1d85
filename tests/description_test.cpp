// The description reader on its own: every refusal with its message, the
// images it builds against the tests' own image builder, and the chip size
// option's value.
#include "board_json.h"
#include "cases.h"
#include "description.h"
#include "image.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

ImageOptions optionsOf(const std::string& chipSize)
{
    ImageOptions options;
    if (!chipSize.empty())
        options.chipSize = parseChipSize(chipSize).value();
    return options;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, Message)
{
    const RefusalCase& c = GetParam();
    const auto image = buildImage(c.description, "board.json", optionsOf(c.chipSize));
    ASSERT_FALSE(image) << "an image of " << image.value().size() << " bytes";
    EXPECT_EQ(image.error().message(), c.messageFor("board.json"));
}

INSTANTIATE_TEST_SUITE_P(Description, Refusal, ::testing::ValuesIn(refusalCases()),
                         caseName<RefusalCase>);

template <typename Record, typename Change>
Record changed(Record record, Change change)
{
    change(record);
    return record;
}

struct ImageCase {
    std::string name;
    std::string description;
    Bytes image;
    std::string chipSize = "";
};

BoardJSON duKo()
{
    return BoardJSON::duKo();
}

ProductAgnosticEeprom commonAt(std::uint16_t offset, std::string_view manufacturer = "KYX DU-KO")
{
    return validCommon(manufacturer, offset);
}

// clang-format off
const std::vector<ImageCase> kImageCases = {
    {"DuKo", duKo().text(), imageOf(validCommon(), validDuKo())},
    {"WiZu", BoardJSON::wiZu().text(), imageOf(validCommon("KYX WI-ZU"), validWiZu())},
    // A report, stale checksums and all, is a template.
    {"ReportAsTemplate",
     duKo().set("common", "crc32", "\"0xdeadbeef\"").set("common", "crcValid", "false")
           .set("common", "version", "1").set("common", "size", "104")
           .set("deviceSpecific", "crc32", "\"\"").set("deviceSpecific", "crcValid", "true")
           .set("deviceSpecific", "version", "1").set("deviceSpecific", "size", "16").text(),
     imageOf(validCommon(), validDuKo())},
    {"MACInUpperCase", duKo().set("common", "mac0", "\"02:1A:2B:3C:4D:5E\"").text(),
     imageOf(validCommon(), validDuKo())},
    {"MembersInAnyOrder", duKo().drop("common", "manufacturerInfo").add("common", "manufacturerInfo", "\"KYX DU-KO\"").text(),
     imageOf(validCommon(), validDuKo())},
    {"WhiteSpaceAround", " \t\r\n" + duKo().text() + "\r\n\t ", imageOf(validCommon(), validDuKo())},
    // As other editors save it.
    {"ByteOrderMark", "\xEF\xBB\xBF" + duKo().text(), imageOf(validCommon(), validDuKo())},
    {"CRLF", withCRLF(duKo().text()), imageOf(validCommon(), validDuKo())},
    {"FullTextFields",
     duKo().set("common", "manufacturerInfo", "\"KYX DU-KO " + std::string(38, 'x') + "\"")
           .set("common", "serialNumber", "\"" + std::string(30, '9') + "\\u00e9\"").text(),
     imageOf(changed(validCommon(), [](auto& r) {
                 r.ManufacturerInfo = textField<48>("KYX DU-KO " + std::string(38, 'x'));
                 r.SerialNumber = textField<32>(std::string(30, '9') + "\xC3\xA9");
             }), validDuKo())},
    {"TextEscapes", duKo().set("common", "serialNumber", "\"\\\"\\\\\\/<>&\\u2028\\ud83d\\ude00\\u00A0\"").text(),
     imageOf(changed(validCommon(), [](auto& r) {
                 r.SerialNumber = textField<32>("\"\\/<>&\xE2\x80\xA8\xF0\x9F\x98\x80\xC2\xA0");
             }), validDuKo())},
    // Only a serial number made of blanks alone is refused.
    {"BlanksAroundSerial", duKo().set("common", "serialNumber", "\" SN 1 \"").text(),
     imageOf(changed(validCommon(), [](auto& r) { r.SerialNumber = textField<32>(" SN 1 "); }), validDuKo())},
    {"AnyByteAfterKYX", duKo().set("common", "manufacturerInfo", "\"KYX_DU-KO\"").text(),
     imageOf(validCommon("KYX_DU-KO"), validDuKo())},
    {"NumbersAtTheirLimits",
     duKo().set("common", "hwRevisionMajor", "255").set("common", "hwRevisionMinor", "0")
           .set("deviceSpecific", "ramSizeGB", "255").text(),
     imageOf(changed(validCommon(), [](auto& r) { r.HWRevisionMajor = 255; r.HWRevisionMinor = 0; }),
             changed(validDuKo(), [](auto& r) { r.RAMSizeGB = 255; }))},
    {"LeapDay", duKo().set("common", "date", "\"29.02.2024\"").text(),
     imageOf(changed(validCommon(), [](auto& r) { r.Date = textField<6>("240229"); }), validDuKo())},
    // Every hundredth year is no leap year, but every four hundredth is.
    {"LeapDay2000", duKo().set("common", "date", "\"29.02.2000\"").text(),
     imageOf(changed(validCommon(), [](auto& r) { r.Date = textField<6>("000229"); }), validDuKo())},
    {"FirstDay", duKo().set("common", "date", "\"01.01.2000\"").text(),
     imageOf(changed(validCommon(), [](auto& r) { r.Date = textField<6>("000101"); }), validDuKo())},
    {"LastDay", duKo().set("common", "date", "\"31.12.2099\"").text(),
     imageOf(changed(validCommon(), [](auto& r) { r.Date = textField<6>("991231"); }), validDuKo())},
    // No erased bytes between the records.
    {"RightAfterFirstRecord", duKo().set("common", "productSpecificEepromOffset", "104").text(),
     imageOf(commonAt(104), validDuKo())},
    {"DuKoAtTheLastOffset", duKo().set("common", "productSpecificEepromOffset", "65520").text(),
     imageOf(commonAt(65520), validDuKo())},
    {"WiZuAtTheLastOffset", BoardJSON::wiZu().set("common", "productSpecificEepromOffset", "65504").text(),
     imageOf(commonAt(65504, "KYX WI-ZU"), validWiZu())},
    {"EndsAtTheEndOfTheChip", duKo().set("common", "productSpecificEepromOffset", "240").text(),
     imageOf(commonAt(240), validDuKo()), "256"},
};
// clang-format on

class BuiltImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(BuiltImage, BytesOfTheTestsOwnBuilder)
{
    const ImageCase& c = GetParam();
    const auto image = buildImage(c.description, "board.json", optionsOf(c.chipSize));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image.value(), c.image);
}

INSTANTIATE_TEST_SUITE_P(Description, BuiltImage, ::testing::ValuesIn(kImageCases),
                         caseName<ImageCase>);

TEST(ChipSize, PositiveDecimalNumber)
{
    EXPECT_EQ(parseChipSize("256"), 256u);
    EXPECT_EQ(parseChipSize("1"), 1u);
    EXPECT_EQ(parseChipSize("0256"), 256u);
    EXPECT_EQ(parseChipSize("65536"), 65536u);
    // Larger than any chip a 16-bit offset addresses: no limit at all.
    EXPECT_EQ(parseChipSize("99999999999999999999999"), kMaxImageSize + 1);
    for (const char* bad : {"", "0", "000", "-1", "+1", "0x100", "1k", " 256", "256 ", "2.5"})
        EXPECT_EQ(parseChipSize(bad), std::nullopt) << bad;
}

} // namespace
