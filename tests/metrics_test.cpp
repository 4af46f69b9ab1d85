// The node exporter's text: label values escaped as the exposition format
// requires, the identity read back from documents the built idplate prints
// (texts full of escapes among them), and the metrics of each outcome.
#include "cases.h"
#include "exposition.h"
#include "image.h"
#include "runner.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

struct LabelCase {
    std::string name;
    std::string text;
    std::string label;
};

// clang-format off
const std::vector<LabelCase> kLabels = {
    {"Plain", "SN-000123", "\"SN-000123\""},
    {"Empty", "", "\"\""},
    {"Backslash", "a\\b", "\"a\\\\b\""},
    {"DoubleQuote", "a\"b", "\"a\\\"b\""},
    {"LineFeed", "a\nb", "\"a\\nb\""},
    {"EveryEscapeInARow", "\\\"\n\\", "\"\\\\\\\"\\n\\\\\""},
    // Everything else is the label's as it is: tab, carriage return, other
    // control characters, UTF-8, the replacement character.
    {"OtherCharacters", "\t\r\x01 <&> \xC3\xA9 \xEF\xBF\xBD", "\"\t\r\x01 <&> \xC3\xA9 \xEF\xBF\xBD\""},
};
// clang-format on

class Label : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Label, Escaped)
{
    EXPECT_EQ(labelValue(GetParam().text), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Label, Label, ::testing::ValuesIn(kLabels), caseName<LabelCase>);

// The document idplate prints for the board.
std::string documentOf(const Image& board)
{
    TempDir dir;
    const RunResult r = runIdplate({"-sysfs-path", dir.write("eeprom", board.bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Identity, OfBothVariants)
{
    auto duKo = readIdentity(documentOf(duKoBoard()));
    ASSERT_TRUE(duKo) << duKo.error().message();
    EXPECT_EQ(duKo.value().serial, "SN-000123");
    EXPECT_EQ(duKo.value().variant, "DU-KO");
    EXPECT_EQ(duKo.value().hwRevision, "2.1");
    EXPECT_EQ(duKo.value().manufactureDate, "17.05.2024");
    const std::vector<std::pair<std::string, std::string>> duKoMACs = {
        {"mac0", "02:1a:2b:3c:4d:5e"}, {"mac1", "02:1a:2b:3c:4d:5f"}};
    EXPECT_EQ(duKo.value().macs, duKoMACs);

    auto wiZu = readIdentity(documentOf(wiZuBoard()));
    ASSERT_TRUE(wiZu) << wiZu.error().message();
    EXPECT_EQ(wiZu.value().variant, "WI-ZU");
    const std::vector<std::pair<std::string, std::string>> wiZuMACs = {
        {"mac0", "02:1a:2b:3c:4d:5e"},
        {"mac1", "02:1a:2b:3c:4d:60"},
        {"mac2", "02:1a:2b:3c:4d:61"},
        {"mac3", "02:1a:2b:3c:4d:62"}};
    EXPECT_EQ(wiZu.value().macs, wiZuMACs);
}

// A serial number of bytes that idplate escapes in its document (quote,
// backslash, line feed, '<', a byte that is not UTF-8) comes back as the
// text it stands for, and goes into the label escaped the exposition
// format's way.
TEST(Identity, SerialWithEscapes)
{
    ProductAgnosticEeprom common = validCommon();
    common.SerialNumber = textField<32>("S\"N\\1\n<\xFF>");
    common.HWRevisionMajor = 10;
    common.HWRevisionMinor = 0;
    auto identity = readIdentity(documentOf(duKoBoard(common)));
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity.value().serial, "S\"N\\1\n<\xEF\xBF\xBD>");
    EXPECT_EQ(identity.value().hwRevision, "10.0");
    EXPECT_EQ(metricsText(0, identity.value()),
              "# HELP idplate_board_info The board's identity, from its identification EEPROM.\n"
              "# TYPE idplate_board_info gauge\n"
              "idplate_board_info{serial=\"S\\\"N\\\\1\\n<\xEF\xBF\xBD>\",variant=\"DU-KO\","
              "hw_revision=\"10.0\",manufacture_date=\"17.05.2024\",mac0=\"02:1a:2b:3c:4d:5e\","
              "mac1=\"02:1a:2b:3c:4d:5f\"} 1\n"
              "# HELP idplate_read_success Whether the last read of the identification EEPROM "
              "succeeded.\n"
              "# TYPE idplate_read_success gauge\n"
              "idplate_read_success 1\n");
}

TEST(Identity, RefusesWhatIdplateNeverPrints)
{
    std::string document = documentOf(duKoBoard());
    document.replace(document.find("\"mac0\""), 6, "\"macX\"");
    auto identity = readIdentity(document);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), ".common has \"macX\" where \"mac0\" belongs");
}

TEST(Metrics, FailedReadHasNoBoard)
{
    EXPECT_EQ(metricsText(1, std::nullopt),
              "# HELP idplate_read_success Whether the last read of the identification EEPROM "
              "succeeded.\n"
              "# TYPE idplate_read_success gauge\n"
              "idplate_read_success 0\n");
}

} // namespace
