// The node exporter's text: label values escaped as the exposition format
// requires, the identity read back from documents the built idplate prints
// (texts full of escapes among them), and the metrics of each outcome.
#include "cases.h"
#include "exposition.h"
#include "image.h"
#include "runner.h"
#include "text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#ifndef IDPLATE_METRICS_BINARY
#error "IDPLATE_METRICS_BINARY must name the binary under test"
#endif

using namespace testing_support;

namespace {

using testing_support::PrintTo;

// Checks the metrics code at two levels: the functions metricLabelValue, readIdentity and
// metricsText are called in the test's own process, and the finished program is run as a child
// with its exit status and output compared. The identity tests feed readIdentity no hand-written
// document: documentOf stores a board image in a scratch directory, runs idplate on it and hands
// over what it printed, so a change in idplate's output that the reader does not follow shows up
// here. The tests share constant tables and the usage text but no changing state, so they can run
// in any order.
struct LabelCase {
    std::string name;
    std::string text;
    // The expected value includes the enclosing quotes, so an empty text gives two quote
    // characters, and the three characters a\b give six: quote, a, two backslashes, b, quote.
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
    EXPECT_EQ(metricLabelValue(GetParam().text), GetParam().label);
}

// GoogleTest needs the names of the cases to be unique within the table and made of letters,
// digits or underscores, which binds new rows too.
INSTANTIATE_TEST_SUITE_P(Label, Label, ::testing::ValuesIn(kLabels), caseName<LabelCase>);

// The document idplate prints for the board.
std::string documentOf(const Image& board)
{
    // Must stay in scope until the run has returned, since the child opens the image by its path.
    TempDir dir;
    const RunResult r = runIdplate({"-sysfs-path", dir.write("eeprom", board.bytes())});
    // An ASSERT macro returns without a value and does not compile in a function that returns a
    // string. A failed run is therefore recorded here, and the caller goes on with whatever was
    // printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Identity, OfBothVariants)
{
    auto duKo = readIdentity(documentOf(duKoBoard()));
    // Stops the test before value() is called on a result that holds an error.
    ASSERT_TRUE(duKo) << duKo.error().message();
    EXPECT_EQ(duKo.value().serial, "SN-000123");
    EXPECT_EQ(duKo.value().variant, "DU-KO");
    EXPECT_EQ(duKo.value().hwRevision, "2.1");
    EXPECT_EQ(duKo.value().manufactureDate, "17.05.2024");
    // Pairs in a vector, so the comparison covers order and count as well: a missing, extra or
    // swapped address fails.
    const std::vector<std::pair<std::string, std::string>> duKoMACs = {
        {"mac0", "02:1a:2b:3c:4d:5e"}, {"mac1", "02:1a:2b:3c:4d:5f"}};
    EXPECT_EQ(duKo.value().macs, duKoMACs);

    auto wiZu = readIdentity(documentOf(wiZuBoard()));
    ASSERT_TRUE(wiZu) << wiZu.error().message();
    EXPECT_EQ(wiZu.value().variant, "WI-ZU");
    // mac1 ends in 60 here but in 5f on the DU-KO board, so mixing up the two variants' records
    // cannot pass unnoticed.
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
    // Nine bytes. The hexadecimal escape ends at '>', which is not a hexadecimal digit, so 0xFF
    // stays a byte of its own.
    common.SerialNumber = textField<32>("S\"N\\1\n<\xFF>");
    common.HWRevisionMajor = 10;
    common.HWRevisionMinor = 0;
    auto identity = readIdentity(documentOf(duKoBoard(common)));
    ASSERT_TRUE(identity) << identity.error().message();
    // 0xFF cannot occur in UTF-8 and comes back as U+FFFD, three bytes long: the nine bytes stored
    // are read back as eleven.
    EXPECT_EQ(identity.value().serial, "S\"N\\1\n<\xEF\xBF\xBD>");
    EXPECT_EQ(identity.value().hwRevision, "10.0");
    // The first argument is idplate's exit status, the reverse of the metric: 0 in gives
    // idplate_read_success 1 out.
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
    // The 6 counts the quotes around the key. The replacement is as long, and the document stays
    // well-formed JSON, so the refusal can only come from the key's name.
    document.replace(document.find("\"mac0\""), 6, "\"macX\"");
    auto identity = readIdentity(document);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), ".common has \"macX\" where \"mac0\" belongs");
}

TEST(Metrics, FailedReadHasNoBoard)
{
    // The whole text is compared, so even a HELP or TYPE line for idplate_board_info without its
    // sample would fail.
    EXPECT_EQ(metricsText(1, std::nullopt),
              "# HELP idplate_read_success Whether the last read of the identification EEPROM "
              "succeeded.\n"
              "# TYPE idplate_read_success gauge\n"
              "idplate_read_success 0\n");
}

// Must stay above kRefusals, which appends it to its messages while being initialised:
// namespace-scope variables of one source file are initialised in the order they are defined.
const std::string kUsage =
    "Usage: idplate-metrics [flags] -status N -o FILE\n\n"
    "Writes the board's identity and the outcome of idplate's read of its EEPROM\n"
    "for the textfile collector of Prometheus' node exporter.\n\n"
    "Flags:\n"
    "  -board string\n"
    "    \tThe document idplate published, for idplate_board_info (none: no board)\n"
    "  -o string\n"
    "    \tThe file to write, replaced in one rename\n"
    "  -status N\n"
    "    \tidplate's exit status: idplate_read_success is 1 for 0, else 0\n";

// The program's refusals, each with nothing written. {dir} is a directory
// of the test's holding "board.json" (a document of idplate's) and
// "broken.json" (one cut short).
struct RefusalCase {
    std::string name;
    std::vector<std::string> args;
    // 2 for a command line that is refused, with the usage text after the message; 1 for a file
    // that cannot be read, parsed or written, with the message alone.
    int status;
    std::string err;
};

// clang-format off
const std::vector<RefusalCase> kRefusals = {
    {"NoStatus", {"-o", "{dir}/idplate.prom"}, 2, "flags -status and -o are required\n" + kUsage},
    {"NoOutput", {"-status", "0"}, 2, "flags -status and -o are required\n" + kUsage},
    {"StatusNotANumber", {"-status", "ok", "-o", "{dir}/idplate.prom"}, 2,
     "invalid value \"ok\" for flag -status: not an exit status\n" + kUsage},
    {"StatusOutOfRange", {"-status", "256", "-o", "{dir}/idplate.prom"}, 2,
     "invalid value \"256\" for flag -status: not an exit status\n" + kUsage},
    {"NegativeStatus", {"-status", "-1", "-o", "{dir}/idplate.prom"}, 2,
     "invalid value \"-1\" for flag -status: not an exit status\n" + kUsage},
    {"PositionalArgument", {"-status", "0", "-o", "{dir}/idplate.prom", "x"}, 2,
     "Error: unexpected positional argument(s): [x]\n" + kUsage},
    {"NoDocument", {"-status", "0", "-board", "{dir}/absent.json", "-o", "{dir}/idplate.prom"}, 1,
     "Error: open {dir}/absent.json: no such file or directory\n"},
    {"BrokenDocument", {"-status", "0", "-board", "{dir}/broken.json", "-o", "{dir}/idplate.prom"}, 1,
     "Error: {dir}/broken.json: unexpected EOF\n"},
    {"OutputInNoDirectory", {"-status", "0", "-o", "{dir}/absent/idplate.prom"}, 1,
     "Error: open {dir}/absent/idplate.prom: no such file or directory\n"},
};
// clang-format on

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NothingWritten)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string document = documentOf(duKoBoard());
    dir.write("board.json", document);
    // The first 40 bytes end inside the document, so the parser meets the end of its input where
    // more must follow.
    dir.write("broken.json", std::string_view(document).substr(0, 40));
    std::vector<std::string> argv = targetCommand(IDPLATE_METRICS_BINARY);
    for (const std::string& arg : c.args)
        argv.push_back(withPlaceholder(arg, "{dir}", dir.path()));
    const RunResult r = runProgram(argv, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // The scratch directory's path is known only at run time, so the expected message gets the
    // same substitution as the arguments.
    EXPECT_EQ(r.err, withPlaceholder(c.err, "{dir}", dir.path()));
    // access returns 0 when the path exists, so even an empty or partly written file fails the
    // test.
    EXPECT_NE(::access((dir.path() + "/idplate.prom").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Metrics, Refusal, ::testing::ValuesIn(kRefusals), caseName<RefusalCase>);

} // namespace
