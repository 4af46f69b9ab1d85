// Chip contents as they turn up on real boards - erased or zeroed parts,
// dumps cut short, text fields padded with 0xFF by the programming tool,
// device records that share bytes with the first record - and exactly what
// idplate makes of each.
#include "image.h"
#include "runner.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>

using namespace testing_support;

namespace {

struct FixtureCase {
    std::string name;
    Bytes node;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const FixtureCase& c, std::ostream* os)
{
    *os << c.name;
}

// The DU-KO document for validCommon() with the given differences; texts
// are given as they appear between the quotes.
struct DuKoDocument {
    std::uint32_t commonCRC;
    std::string manufacturer = "KYX DU-KO";
    std::string serial = "SN-000123";
    std::string mac0 = "02:1a:2b:3c:4d:5e";
    unsigned offset = 256;
    std::uint32_t deviceCRC;
    std::string mac1 = "02:1a:2b:3c:4d:5f";
    unsigned ramSizeGB = 4;

    std::string text() const
    {
        return "{\n"
               "  \"common\": {\n"
               "    \"crc32\": \"" +
               hexCRC(commonCRC) +
               "\",\n"
               "    \"crcValid\": true,\n"
               "    \"version\": 1,\n"
               "    \"size\": 104,\n"
               "    \"manufacturerInfo\": \"" +
               manufacturer +
               "\",\n"
               "    \"serialNumber\": \"" +
               serial +
               "\",\n"
               "    \"hwRevisionMajor\": 2,\n"
               "    \"hwRevisionMinor\": 1,\n"
               "    \"date\": \"17.05.2024\",\n"
               "    \"mac0\": \"" +
               mac0 +
               "\",\n"
               "    \"productSpecificEepromOffset\": " +
               std::to_string(offset) +
               "\n"
               "  },\n"
               "  \"deviceSpecific\": {\n"
               "    \"crc32\": \"" +
               hexCRC(deviceCRC) +
               "\",\n"
               "    \"crcValid\": true,\n"
               "    \"version\": 1,\n"
               "    \"size\": 16,\n"
               "    \"mac1\": \"" +
               mac1 +
               "\",\n"
               "    \"ramSizeGB\": " +
               std::to_string(ramSizeGB) +
               "\n"
               "  }\n"
               "}\n";
    }
};

Bytes prefix(const Bytes& raw, std::size_t length)
{
    return Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
}

std::string repeat(std::string_view text, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += text;
    return out;
}

// A 24C02 dump (256 bytes) of a DU-KO board whose device record fills the
// last 16 bytes, cut to the node sizes a truncated dump or a smaller part
// gives.
std::vector<FixtureCase> truncatedDumps()
{
    const ProductAgnosticEeprom common = validCommon("KYX DU-KO", 240);
    const Bytes commonRaw = encodeWithCRC(common);
    const Bytes deviceRaw = encodeWithCRC(validDuKo());
    const Bytes full = Image(256).put(0, commonRaw).put(240, deviceRaw).bytes();
    DuKoDocument document{
        .commonCRC = crcOf(commonRaw), .offset = 240, .deviceCRC = crcOf(deviceRaw)};
    const std::string deviceEOF = "Error: read device-specific EEPROM at offset 240: EOF\n";
    // clang-format off
    return {
        {"Node0Bytes", {}, 1, "", "Error: read ProductAgnosticEeprom: EOF\n"},
        {"Node50Bytes", prefix(full, 50), 1, "", "Error: read ProductAgnosticEeprom: unexpected EOF\n"},
        {"Node104Bytes", prefix(full, 104), 1, "", deviceEOF},
        {"Node255Bytes", prefix(full, 255), 1, "", deviceEOF},
        {"Node256Bytes", full, 0, document.text(), ""},
    };
    // clang-format on
}

std::vector<FixtureCase> blankParts()
{
    // clang-format off
    return {
        // A new 24C32 straight from the reel: every cell erased.
        {"Erased24C32", Image(4096, 0xFF).bytes(), 1, "",
         "Error: unsupported ProductAgnosticEeprom version 65535 (expected 1)\n"},
        {"AllZeros24C02", Image(256, 0x00).bytes(), 1, "",
         "Error: unsupported ProductAgnosticEeprom version 0 (expected 1)\n"},
    };
    // clang-format on
}

// Text fields filled to their width with 0xFF instead of zeros: no zero
// byte ends the text, so every pad byte is part of it and is written as
// U+FFFD. The variant is still found, since only bytes 0 to 8 count.
FixtureCase paddedWithFF()
{
    ProductAgnosticEeprom common = validCommon();
    for (std::size_t i = 9; i < common.ManufacturerInfo.size(); ++i)
        common.ManufacturerInfo[i] = 0xFF;
    for (std::size_t i = 9; i < common.SerialNumber.size(); ++i)
        common.SerialNumber[i] = 0xFF;
    const Bytes commonRaw = encodeWithCRC(common);
    const Bytes deviceRaw = encodeWithCRC(validDuKo());
    DuKoDocument document{.commonCRC = crcOf(commonRaw), .deviceCRC = crcOf(deviceRaw)};
    document.manufacturer += repeat("\\ufffd", 48 - 9);
    document.serial += repeat("\\ufffd", 32 - 9);
    return {"TextPaddedWithFF", Image(256).put(0, commonRaw).put(256, deviceRaw).bytes(), 0,
            document.text(), ""};
}

// A DU-KO record at offset 100, straddling the end of the first record:
// its CRC field is the last two bytes of MAC0 and the offset field itself
// (bc 9f 64 00), and the rest of it was chosen so that its CRC-32 over
// bytes 104 to 115 is exactly that value. The node ends with the record.
FixtureCase overlappingValidRecord(KyxDuKoSpecificEeprom& device, Bytes& node)
{
    ProductAgnosticEeprom common = validCommon("KYX DU-KO", 100);
    common.MAC0 = {0x02, 0x1a, 0x2b, 0x3c, 0xbc, 0x9f};
    device = validDuKo();
    device.MAC1 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x03};
    device.RAMSizeGB = 4;
    device.Reserved = 0xEA;
    const Bytes commonRaw = encodeWithCRC(common);
    const Bytes deviceRaw = encode(device);
    node = Image(116)
               .put(0, commonRaw)
               .put(104, Bytes(deviceRaw.begin() + 4, deviceRaw.end()))
               .bytes();
    DuKoDocument document{.commonCRC = crcOf(commonRaw),
                          .mac0 = "02:1a:2b:3c:bc:9f",
                          .offset = 100,
                          .deviceCRC = 0x00649fbc,
                          .mac1 = "02:1a:2b:3c:4d:03"};
    return {"DeviceRecordStraddlesFirstRecord", node, 0, document.text(), ""};
}

class ChipContents : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ChipContents, ExactOutcome)
{
    const FixtureCase& c = GetParam();
    TempDir dir;
    const std::string node = dir.write("eeprom", c.node);
    const RunResult r = runIdplate({"-sysfs-path", node});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

std::vector<FixtureCase> allCases()
{
    std::vector<FixtureCase> cases = truncatedDumps();
    for (auto& c : blankParts())
        cases.push_back(std::move(c));
    cases.push_back(paddedWithFF());
    KyxDuKoSpecificEeprom device;
    Bytes node;
    cases.push_back(overlappingValidRecord(device, node));
    // At offset 8 the WI-ZU header lies inside the manufacturer text: its
    // version is the bytes "WI" (0x57 0x49).
    cases.push_back({"DeviceRecordInsideManufacturerText",
                     Image(256).put(0, encodeWithCRC(validCommon("KYX WI-ZU", 8))).bytes(), 1, "",
                     "Error: unsupported KyxWiZuSpecificEeprom version 18775 (expected 1)\n"});
    return cases;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Fixtures, ChipContents, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& param) { return param.param.name; });
// clang-format on

// The straddling record is only a fixture if its stored CRC really is the
// CRC-32 of its body, with bytes 100 to 103 shared with the first record.
TEST(ChipContentsFixture, StraddlingRecordCarriesItsOwnCRC)
{
    KyxDuKoSpecificEeprom device;
    Bytes node;
    overlappingValidRecord(device, node);
    ASSERT_EQ(node.size(), 116u);
    const Bytes atOffset(node.begin() + 100, node.end());
    EXPECT_EQ(atOffset, encodeWithCRC(device));
    EXPECT_EQ(crcOf(atOffset), 0x00649fbcu);
}

} // namespace
