// The command line and configuration outcomes of the built binary: exit
// status, standard output and standard error, byte for byte.
#include "cases.h"
#include "image.h"
#include "runner.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

const std::string kUsage =
    "Usage: idplate [flags]\n\n"
    "Reads and validates I2C EEPROM content via a Linux sysfs node.\n"
    "The sysfs path is derived from the I2C bus and address or explicitly set via the -sysfs-path "
    "flag.\n\n"
    "Config file: /etc/idplate/config.json\n"
    "  Set i2c-bus and i2c-address, or sysfs-path directly.\n\n"
    "Expected data sizes:\n"
    "  ProductAgnosticEeprom : 104 bytes\n"
    "  KyxDuKoSpecificEeprom  : 16 bytes\n"
    "  KyxWiZuSpecificEeprom  : 32 bytes\n\n"
    "CRC validation is performed on both sections before any output.\n"
    "On mismatch the tool exits with code 1 and no data is printed.\n\n"
    "Examples:\n"
    "  idplate\n"
    "  idplate -sysfs-path /sys/bus/i2c/devices/1-0053/eeprom\n"
    "  idplate | jq .common.mac0\n"
    "  idplate | jq .common.serialNumber\n\n"
    "Flags:\n"
    "  -sysfs-path string\n"
    "    \tFull sysfs EEPROM path (overrides config file)\n";

const std::string kNotFound =
    "Error: config file /etc/idplate/config.json not found; use -sysfs-path "
    "to specify the EEPROM path directly\n";

std::string positional(const std::string& list)
{
    return "Error: unexpected positional argument(s): " + list + "\n" + kUsage;
}

// A node path that exists nowhere: which of several paths the run used shows
// in the open error.
std::string notThere(const std::string& name)
{
    return "/nonexistent-idplate-node/" + name;
}

std::string openFails(const std::string& path)
{
    return "Error: open " + path + ": no such file or directory\n";
}

// Outcomes decided by the option parser alone.
struct OptionCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

class OptionParsing : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionParsing, StatusAndMessages)
{
    const OptionCase& c = GetParam();
    // A broken configuration file proves that these outcomes come before it is read.
    RunOptions options;
    options.args = c.args;
    options.configKind = ConfigKind::File;
    options.config = "not json";
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cli, OptionParsing,
    ::testing::Values(
        OptionCase{"OneDashH", {"-h"}, 0, kUsage},
        OptionCase{"OneDashHelp", {"-help"}, 0, kUsage},
        OptionCase{"TwoDashH", {"--h"}, 0, kUsage},
        OptionCase{"TwoDashHelp", {"--help"}, 0, kUsage},
        OptionCase{"HelpWithValue", {"--help=yes"}, 0, kUsage},
        OptionCase{"HWithEmptyValue", {"-h="}, 0, kUsage},
        OptionCase{"HelpStopsParsing", {"-h", "-bogus", "extra"}, 0, kUsage},
        OptionCase{"HelpAfterPath", {"-sysfs-path", "/p", "-help"}, 0, kUsage},
        OptionCase{"NameIsCaseSensitive", {"-H"}, 2, "flag provided but not defined: -H\n" + kUsage},
        OptionCase{"UndefinedWithValue", {"--verbose=1"}, 2,
                   "flag provided but not defined: -verbose\n" + kUsage},
        OptionCase{"UndefinedStopsParsing", {"-bogus", "-h"}, 2,
                   "flag provided but not defined: -bogus\n" + kUsage},
        OptionCase{"OptionNameCaseSensitive", {"-Sysfs-Path=/p"}, 2,
                   "flag provided but not defined: -Sysfs-Path\n" + kUsage},
        OptionCase{"ThreeDashes", {"---x"}, 2, "bad flag syntax: ---x\n" + kUsage},
        OptionCase{"OneDashEquals", {"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
        OptionCase{"TwoDashesEquals", {"--=x"}, 2, "bad flag syntax: --=x\n" + kUsage},
        OptionCase{"OneDashMissingValue", {"-sysfs-path"}, 2,
                   "flag needs an argument: -sysfs-path\n" + kUsage},
        OptionCase{"TwoDashMissingValue", {"--sysfs-path"}, 2,
                   "flag needs an argument: -sysfs-path\n" + kUsage},
        OptionCase{"MissingValueAfterOtherValue", {"-sysfs-path=/a", "-sysfs-path"}, 2,
                   "flag needs an argument: -sysfs-path\n" + kUsage},
        OptionCase{"Positional", {"extra"}, 2, positional("[extra]")},
        OptionCase{"TwoPositional", {"a", "b"}, 2, positional("[a b]")},
        OptionCase{"EmptyArgument", {""}, 2, positional("[]")},
        OptionCase{"LoneDash", {"-"}, 2, positional("[-]")},
        OptionCase{"TerminatorThenArgument", {"--", "x"}, 2, positional("[x]")},
        OptionCase{"TerminatorThenOption", {"--", "-h"}, 2, positional("[-h]")},
        OptionCase{"TerminatorTwice", {"--", "--"}, 2, positional("[--]")},
        OptionCase{"PositionalStopsParsing", {"x", "-sysfs-path", "/p"}, 2,
                   positional("[x -sysfs-path /p]")},
        OptionCase{"PositionalAfterPath", {"-sysfs-path", "/p", "extra"}, 2, positional("[extra]")}),
    caseName<OptionCase>);
// clang-format on

// Option outcomes that let the run go on: the path the run opens shows
// which value the parser kept.
struct PathCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

class OptionValue : public ::testing::TestWithParam<PathCase> {};

TEST_P(OptionValue, PathThatIsRead)
{
    const PathCase& c = GetParam();
    const RunResult r = runIdplate(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cli, OptionValue,
    ::testing::Values(
        PathCase{"HAfterOptionIsThePath", {"-sysfs-path", "-h"}, 1, openFails("-h")},
        PathCase{"TerminatorAfterOptionIsThePath", {"-sysfs-path", "--"}, 1, openFails("--")},
        PathCase{"EqualsForm", {"-sysfs-path=" + notThere("a")}, 1, openFails(notThere("a"))},
        PathCase{"ValueHoldsEquals", {"--sysfs-path=" + notThere("a=b")}, 1,
                 openFails(notThere("a=b"))},
        PathCase{"LastOccurrenceWins",
                 {"-sysfs-path", notThere("a"), "-sysfs-path", notThere("b")}, 1,
                 openFails(notThere("b"))},
        PathCase{"LastOccurrenceWinsMixedForms",
                 {"--sysfs-path=" + notThere("a"), "-sysfs-path", notThere("b")}, 1,
                 openFails(notThere("b"))},
        PathCase{"TerminatorAlone", {"-sysfs-path", notThere("a"), "--"}, 1,
                 openFails(notThere("a"))},
        PathCase{"TerminatorAloneNoOption", {"--"}, 2, kNotFound},
        PathCase{"EmptyEqualsValueIsNotGiven", {"-sysfs-path="}, 2, kNotFound},
        PathCase{"EmptyArgumentValueIsNotGiven", {"-sysfs-path", ""}, 2, kNotFound},
        PathCase{"EmptyValueReplacesEarlierOne", {"-sysfs-path", notThere("a"), "-sysfs-path="}, 2,
                 kNotFound},
        PathCase{"NoArguments", {}, 2, kNotFound}),
    caseName<PathCase>);
// clang-format on

// How the configuration file and the option combine, and validateConfig's
// messages. "{node}" in args or config stands for a valid DU-KO chip image.
struct ConfigCase {
    std::string name;
    ConfigKind kind;
    std::string config;
    std::vector<std::string> args;
    int status;
    std::string err;
    bool printsReport = false;
    unsigned mode = 0644;
    bool asNobody = false;
};

class ConfigMerge : public ::testing::TestWithParam<ConfigCase> {};

std::string withNode(const std::string& text, const std::string& node)
{
    return withPlaceholder(text, "{node}", node);
}

TEST_P(ConfigMerge, StatusAndMessages)
{
    const ConfigCase& c = GetParam();
    TempDir dir;
    const std::string node = dir.write("eeprom", duKoBoard().bytes());
    RunOptions options;
    options.configKind = c.kind;
    options.config = withNode(c.config, node);
    options.configMode = c.mode;
    if (c.asNobody && !canRunAsNobody())
        GTEST_SKIP() << "switching to user nobody needs root";
    options.asNobody = c.asNobody;
    for (const auto& arg : c.args)
        options.args.push_back(withNode(arg, node));
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, withNode(c.err, node));
    if (c.printsReport)
        EXPECT_NE(r.out.find("\"mac0\": \"02:1a:2b:3c:4d:5e\""), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out, "");
}

const std::string kParse = "Error: parse config \"/etc/idplate/config.json\": ";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cli, ConfigMerge,
    ::testing::Values(
        ConfigCase{"MissingFileOptionGiven", ConfigKind::None, "", {"-sysfs-path", notThere("p")}, 1,
                   openFails(notThere("p"))},
        ConfigCase{"MissingFileOptionReadsNode", ConfigKind::None, "", {"-sysfs-path", "{node}"}, 0,
                   "", true},
        ConfigCase{"MissingFileEmptyOption", ConfigKind::None, "", {"-sysfs-path="}, 2, kNotFound},
        ConfigCase{"MalformedFileWithOption", ConfigKind::File, "{\"sysfs-path\": ",
                   {"-sysfs-path", "{node}"}, 2, kParse + "unexpected EOF\n"},
        ConfigCase{"SyntaxErrorWithOption", ConfigKind::File, "not json", {"-sysfs-path", "{node}"},
                   2, kParse + "invalid character 'o' in literal null (expecting 'u')\n"},
        ConfigCase{"EmptyFileWithOption", ConfigKind::File, "", {"-sysfs-path", "{node}"}, 2,
                   kParse + "EOF\n"},
        ConfigCase{"UnknownKeyWithOption", ConfigKind::File, R"({"bus": 1})",
                   {"-sysfs-path", "{node}"}, 2, kParse + "json: unknown field \"bus\"\n"},
        ConfigCase{"DirectoryWithOption", ConfigKind::Directory, "", {"-sysfs-path", "{node}"}, 2,
                   kParse + "read /etc/idplate/config.json: is a directory\n"},
        ConfigCase{"DirectoryWithoutOption", ConfigKind::Directory, "", {}, 2,
                   kParse + "read /etc/idplate/config.json: is a directory\n"},
        ConfigCase{"UnreadableWithOption", ConfigKind::File, R"({"sysfs-path": "{node}"})",
                   {"-sysfs-path", "{node}"}, 2,
                   "Error: open /etc/idplate/config.json: permission denied\n", false, 0600, true},
        ConfigCase{"ReadableAsNobody", ConfigKind::File, R"({"sysfs-path": "{node}"})", {}, 0, "",
                   true, 0644, true},
        ConfigCase{"BusAndAddressDerivePath", ConfigKind::File,
                   R"({"i2c-bus": 3, "i2c-address": "0x51"})", {}, 1,
                   openFails("/sys/bus/i2c/devices/3-0051/eeprom")},
        ConfigCase{"AddressTrimmedAndUpperPrefix", ConfigKind::File,
                   "{\"i2c-bus\": 12, \"i2c-address\": \" \\t0X7F\\n\"}", {}, 1,
                   openFails("/sys/bus/i2c/devices/12-007f/eeprom")},
        ConfigCase{"FilePathWinsOverBusAndAddress", ConfigKind::File,
                   R"({"i2c-bus": 1, "i2c-address": "0x53", "sysfs-path": "{node}"})", {}, 0, "",
                   true},
        ConfigCase{"FilePathMakesBadBusIrrelevant", ConfigKind::File,
                   R"({"i2c-bus": -1, "i2c-address": "zz", "sysfs-path": "/nonexistent-idplate-node/f"})",
                   {}, 1, openFails(notThere("f"))},
        // JSON can spell a zero character; the node before it exists but is
        // not the one named, so the open fails as the kernel fails it.
        ConfigCase{"ZeroCharacterInFilePath", ConfigKind::File,
                   R"({"sysfs-path": "{node}\u0000.bak"})", {}, 1,
                   "Error: open {node}" + std::string(1, '\0') + ".bak: invalid argument\n"},
        ConfigCase{"OptionWinsOverFilePath", ConfigKind::File,
                   R"({"i2c-bus": 1, "i2c-address": "0x53", "sysfs-path": "{node}"})",
                   {"-sysfs-path", notThere("option")}, 1, openFails(notThere("option"))},
        ConfigCase{"OptionMakesBadAddressIrrelevant", ConfigKind::File,
                   R"({"i2c-bus": -7, "i2c-address": "nope"})", {"-sysfs-path", "{node}"}, 0, "",
                   true},
        ConfigCase{"EmptyOptionKeepsFilePath", ConfigKind::File,
                   R"({"sysfs-path": "/nonexistent-idplate-node/f"})", {"-sysfs-path="}, 1,
                   openFails(notThere("f"))},
        ConfigCase{"NegativeBus", ConfigKind::File, R"({"i2c-bus": -1, "i2c-address": "0x53"})", {},
                   2, "Error: i2c-bus must be >= 0 (set in config file)\n"},
        ConfigCase{"MissingAddress", ConfigKind::File, R"({"i2c-bus": 1})", {}, 2,
                   "Error: i2c-address is required (set in config file)\n"},
        ConfigCase{"EmptyObject", ConfigKind::File, "{}", {}, 2,
                   "Error: i2c-address is required (set in config file)\n"},
        ConfigCase{"NullDocument", ConfigKind::File, "null", {}, 2,
                   "Error: i2c-address is required (set in config file)\n"},
        ConfigCase{"BadHexAddress", ConfigKind::File, R"({"i2c-bus": 1, "i2c-address": "0xZZ"})", {},
                   2, "Error: i2c-address \"0xZZ\" is not a valid hex value\n"},
        ConfigCase{"BlankAddress", ConfigKind::File, R"({"i2c-bus": 1, "i2c-address": "  "})", {}, 2,
                   "Error: i2c-address \"  \" is not a valid hex value\n"},
        ConfigCase{"AddressAboveSevenBits", ConfigKind::File,
                   R"({"i2c-bus": 1, "i2c-address": "80"})", {}, 2,
                   "Error: i2c-address must be a 7-bit address (0x00\u20130x7F), got 80\n"},
        ConfigCase{"AddressAboveSevenBitsKeptAsWritten", ConfigKind::File,
                   R"({"i2c-bus": 1, "i2c-address": " 0xFFFF"})", {}, 2,
                   "Error: i2c-address must be a 7-bit address (0x00\u20130x7F), got  0xFFFF\n"}),
    caseName<ConfigCase>);
// clang-format on

} // namespace
