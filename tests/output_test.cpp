// The report module on its own: text escaping, the "common" object, the
// indented layout, and the printers' write to standard output.
#include "fileio.h"
#include "image.h"
#include "output.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

using namespace testing_support;

namespace {

struct EscapeCase {
    std::string name;
    std::string text;
    std::string json; // the string as written, quotes included
};

void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string replacements(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\\ufffd";
    return out;
}

std::string inQuotes(const std::string& inner)
{
    std::string out = "\"";
    out.append(inner).append("\"");
    return out;
}

class AppendJSONString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(AppendJSONString, Escapes)
{
    const EscapeCase& c = GetParam();
    std::string out;
    appendJSONString(out, c.text);
    EXPECT_EQ(out, c.json);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Output, AppendJSONString,
    ::testing::Values(
        EscapeCase{"Empty", "", inQuotes("")},
        EscapeCase{"PlainASCII", "SN-000123 rev/2 (a+b=c)", inQuotes("SN-000123 rev/2 (a+b=c)")},
        EscapeCase{"QuoteAndBackslash", "\"\\", inQuotes(R"(\"\\)")},
        EscapeCase{"ShortEscapes", "\b\t\n\f\r", inQuotes(R"(\b\t\n\f\r)")},
        EscapeCase{"ZeroByte", std::string(1, '\0'), inQuotes(R"(\u0000)")},
        EscapeCase{"OtherControls", "\x01\x0B\x0E\x1B\x1F", inQuotes(R"(\u0001\u000b\u000e\u001b\u001f)")},
        EscapeCase{"SpaceAndDelCopied", " \x7F~", inQuotes(" \x7F~")},
        EscapeCase{"HTMLCharacters", "<a href='x'>&amp;</a>", inQuotes(R"(\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e)")},
        EscapeCase{"MixedText", "A<B&\"C\"\\\x01\xFF\xC3\xA9\xE2\x80\xA8",
                   inQuotes(R"(A\u003cB\u0026\"C\"\\\u0001\ufffdé\u2028)")},
        // Two-byte sequences: U+0080 and U+07FF; C0 and C1 only ever start overlongs.
        EscapeCase{"TwoByteSmallest", "\xC2\x80", inQuotes("\xC2\x80")},
        EscapeCase{"TwoByteLargest", "\xDF\xBF", inQuotes("\xDF\xBF")},
        EscapeCase{"TwoByteOverlongC0", "\xC0\x80", inQuotes(replacements(2))},
        EscapeCase{"TwoByteOverlongC1", "\xC1\xBF", inQuotes(replacements(2))},
        // Three-byte sequences: U+0800 to U+FFFF without the surrogates.
        EscapeCase{"ThreeByteSmallest", "\xE0\xA0\x80", inQuotes("\xE0\xA0\x80")},
        EscapeCase{"ThreeByteOverlong", "\xE0\x9F\xBF", inQuotes(replacements(3))},
        EscapeCase{"ThreeByteLargest", "\xEF\xBF\xBF", inQuotes("\xEF\xBF\xBF")},
        EscapeCase{"BeforeSurrogates", "\xED\x9F\xBF", inQuotes("\xED\x9F\xBF")},
        EscapeCase{"FirstSurrogate", "\xED\xA0\x80", inQuotes(replacements(3))},
        EscapeCase{"LastSurrogate", "\xED\xBF\xBF", inQuotes(replacements(3))},
        EscapeCase{"AfterSurrogates", "\xEE\x80\x80", inQuotes("\xEE\x80\x80")},
        EscapeCase{"ReplacementCharacterCopied", "\xEF\xBF\xBD", inQuotes("\xEF\xBF\xBD")},
        EscapeCase{"LineSeparator", "\xE2\x80\xA8", inQuotes(R"(\u2028)")},
        EscapeCase{"ParagraphSeparator", "\xE2\x80\xA9", inQuotes(R"(\u2029)")},
        EscapeCase{"NeighboursOfSeparatorsCopied", "\xE2\x80\xA7\xE2\x80\xAA", inQuotes("\xE2\x80\xA7\xE2\x80\xAA")},
        // Four-byte sequences: U+10000 to U+10FFFF.
        EscapeCase{"FourByteSmallest", "\xF0\x90\x80\x80", inQuotes("\xF0\x90\x80\x80")},
        EscapeCase{"FourByteOverlong", "\xF0\x8F\xBF\xBF", inQuotes(replacements(4))},
        EscapeCase{"FourByteLargest", "\xF4\x8F\xBF\xBF", inQuotes("\xF4\x8F\xBF\xBF")},
        EscapeCase{"AboveLargest", "\xF4\x90\x80\x80", inQuotes(replacements(4))},
        EscapeCase{"LeadByteF5", "\xF5\x80\x80\x80", inQuotes(replacements(4))},
        EscapeCase{"LeadBytesNeverValid", "\xF8\xFC\xFE\xFF", inQuotes(replacements(4))},
        EscapeCase{"LoneContinuation", "a\x80" "b\xBF", inQuotes(R"(a\ufffdb\ufffd)")},
        // A sequence cut short: one replacement per byte, the scan goes on
        // at the next byte.
        EscapeCase{"CutShortBeforeASCII", "\xE2\x82" "A", inQuotes(R"(\ufffd\ufffdA)")},
        EscapeCase{"CutShortBeforeLead", "\xC3\xC3\xA9", inQuotes(R"(\ufffd)" "\xC3\xA9")},
        EscapeCase{"TruncatedTwoAtEnd", "x\xC3", inQuotes(R"(x\ufffd)")},
        EscapeCase{"TruncatedThreeAtEnd", "x\xE2\x82", inQuotes(R"(x\ufffd\ufffd)")},
        EscapeCase{"TruncatedFourAtEnd", "x\xF0\x9F\x94", inQuotes(R"(x\ufffd\ufffd\ufffd)")},
        EscapeCase{"Erased", std::string(32, '\xFF'), inQuotes(replacements(32))}),
    [](const ::testing::TestParamInfo<EscapeCase>& caseInfo) { return caseInfo.param.name; });
// clang-format on

TEST(AppendJSONString, AppendsToWhatIsThere)
{
    std::string out = "x: ";
    appendJSONString(out, "<");
    EXPECT_EQ(out, R"(x: "\u003c")");
}

TEST(GenCommonJSON, FieldsFromTheRecord)
{
    ProductAgnosticEeprom record = validCommon();
    record.CRC32 = 42;
    const commonJSON c = genCommonJSON(record);
    EXPECT_EQ(c.CRC32, "0x0000002a");
    EXPECT_TRUE(c.CRCValid);
    EXPECT_EQ(c.Version, 1);
    EXPECT_EQ(c.Size, 104);
    EXPECT_EQ(c.ManufacturerInfo, "KYX DU-KO");
    EXPECT_EQ(c.SerialNumber, "SN-000123");
    EXPECT_EQ(c.HWRevisionMajor, 2);
    EXPECT_EQ(c.HWRevisionMinor, 1);
    EXPECT_EQ(c.Date, "17.05.2024");
    EXPECT_EQ(c.MAC0, "02:1a:2b:3c:4d:5e");
    EXPECT_EQ(c.ProductSpecificEepromOffset, 256);
}

TEST(GenCommonJSON, TextsAsDecoded)
{
    ProductAgnosticEeprom record = validCommon();
    record.CRC32 = 0xDEADBEEF;
    record.ManufacturerInfo = textField<48>(std::string(48, 'M'));
    record.SerialNumber = textField<32>(std::string("\0SN", 3));
    record.Date = textField<6>("2403A5");
    const commonJSON c = genCommonJSON(record);
    EXPECT_EQ(c.CRC32, "0xdeadbeef");
    EXPECT_EQ(c.ManufacturerInfo, std::string(48, 'M'));
    EXPECT_EQ(c.SerialNumber, "");
    EXPECT_EQ(c.Date, "2403A5");
}

// A record at the limits of its fields.
ProductAgnosticEeprom limitsCommon()
{
    ProductAgnosticEeprom record = validCommon("KYX DU-KO  ", 65535);
    record.CRC32 = 42;
    record.SerialNumber = {};
    record.HWRevisionMajor = 255;
    record.HWRevisionMinor = 0;
    return record;
}

// Every member on its own line, two spaces a level, ", " nowhere, no
// trailing blanks; the final line feed is the printer's.
TEST(MarshalIndent, DuKoLayout)
{
    const eepromKyxDuKoJSON report{
        .Common = genCommonJSON(limitsCommon()),
        .DeviceSpecific = {.CRC32 = "0x00000000",
                           .CRCValid = false,
                           .Version = 65535,
                           .Size = 0,
                           .MAC1 = "a\"b",
                           .RAMSizeGB = 255},
    };
    EXPECT_EQ(marshalIndent(report),
              "{\n"
              "  \"common\": {\n"
              "    \"crc32\": \"0x0000002a\",\n"
              "    \"crcValid\": true,\n"
              "    \"version\": 1,\n"
              "    \"size\": 104,\n"
              "    \"manufacturerInfo\": \"KYX DU-KO  \",\n"
              "    \"serialNumber\": \"\",\n"
              "    \"hwRevisionMajor\": 255,\n"
              "    \"hwRevisionMinor\": 0,\n"
              "    \"date\": \"17.05.2024\",\n"
              "    \"mac0\": \"02:1a:2b:3c:4d:5e\",\n"
              "    \"productSpecificEepromOffset\": 65535\n"
              "  },\n"
              "  \"deviceSpecific\": {\n"
              "    \"crc32\": \"0x00000000\",\n"
              "    \"crcValid\": false,\n"
              "    \"version\": 65535,\n"
              "    \"size\": 0,\n"
              "    \"mac1\": \"a\\\"b\",\n"
              "    \"ramSizeGB\": 255\n"
              "  }\n"
              "}");
}

TEST(MarshalIndent, WiZuLayout)
{
    const eepromKyxWiZuJSON report{
        .Common = genCommonJSON(validCommon("KYX WI-ZU")),
        .DeviceSpecific = {.CRC32 = "0xffffffff",
                           .CRCValid = true,
                           .Version = 1,
                           .Size = 32,
                           .MAC1 = "m1",
                           .MAC2 = "m<2",
                           .MAC3 = "m3",
                           .RAMSizeGB = 0},
    };
    EXPECT_EQ(marshalIndent(report),
              "{\n"
              "  \"common\": {\n"
              "    \"crc32\": \"0x00000000\",\n"
              "    \"crcValid\": true,\n"
              "    \"version\": 1,\n"
              "    \"size\": 104,\n"
              "    \"manufacturerInfo\": \"KYX WI-ZU\",\n"
              "    \"serialNumber\": \"SN-000123\",\n"
              "    \"hwRevisionMajor\": 2,\n"
              "    \"hwRevisionMinor\": 1,\n"
              "    \"date\": \"17.05.2024\",\n"
              "    \"mac0\": \"02:1a:2b:3c:4d:5e\",\n"
              "    \"productSpecificEepromOffset\": 256\n"
              "  },\n"
              "  \"deviceSpecific\": {\n"
              "    \"crc32\": \"0xffffffff\",\n"
              "    \"crcValid\": true,\n"
              "    \"version\": 1,\n"
              "    \"size\": 32,\n"
              "    \"mac1\": \"m1\",\n"
              "    \"mac2\": \"m\\u003c2\",\n"
              "    \"mac3\": \"m3\",\n"
              "    \"ramSizeGB\": 0\n"
              "  }\n"
              "}");
}

TEST(PrintJSON, DuKoDocumentAndLineFeed)
{
    KyxDuKoSpecificEeprom device = validDuKo();
    device.CRC32 = 0x7d2e5a14;
    device.Reserved = 0x99; // shown nowhere
    ::testing::internal::CaptureStdout();
    printJSONDuKo(validCommon(), device);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, marshalIndent(eepromKyxDuKoJSON{.Common = genCommonJSON(validCommon()),
                                                   .DeviceSpecific = {.CRC32 = "0x7d2e5a14",
                                                                      .CRCValid = true,
                                                                      .Version = 1,
                                                                      .Size = 16,
                                                                      .MAC1 = "02:1a:2b:3c:4d:5f",
                                                                      .RAMSizeGB = 4}}) +
                       "\n");
}

TEST(PrintJSON, WiZuDocumentAndLineFeed)
{
    KyxWiZuSpecificEeprom device = validWiZu();
    device.CRC32 = 0x0000abcd;
    ::testing::internal::CaptureStdout();
    printJSONWiZu(validCommon("KYX WI-ZU"), device);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              marshalIndent(eepromKyxWiZuJSON{.Common = genCommonJSON(validCommon("KYX WI-ZU")),
                                              .DeviceSpecific = {.CRC32 = "0x0000abcd",
                                                                 .CRCValid = true,
                                                                 .Version = 1,
                                                                 .Size = 32,
                                                                 .MAC1 = "02:1a:2b:3c:4d:60",
                                                                 .MAC2 = "02:1a:2b:3c:4d:61",
                                                                 .MAC3 = "02:1a:2b:3c:4d:62",
                                                                 .RAMSizeGB = 8}}) +
                  "\n");
}

void printToFullDisk()
{
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
        std::_Exit(99);
    printJSONDuKo(validCommon(), validDuKo());
    std::_Exit(0);
}

TEST(PrintJSONDeathTest, FailedWriteEndsWithStatus1)
{
    EXPECT_EXIT(printToFullDisk(), ::testing::ExitedWithCode(1),
                "^Error: write /dev/stdout: no space left on device\n$");
}

TEST(WriteAll, ReportsTheFailingErrno)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(writeAll(full, "x"), ENOSPC);
    ::close(full);
    EXPECT_EQ(writeAll(full, "x"), EBADF);
}

TEST(WriteAll, DeliversEveryByte)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data(10000, 'd');
    EXPECT_EQ(writeAll(fds[1], data), 0);
    EXPECT_EQ(writeAll(fds[1], ""), 0);
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, data);
}

} // namespace
