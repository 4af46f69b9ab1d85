// The command line and configuration outcomes of the built binary: exit
// status, standard output and standard error, byte for byte.
#include "image.h"
#include "runner.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

const std::string kUsage =
    "Usage: idplate [flags]\n\n"
    "Reads and validates I2C EEPROM content via a Linux sysfs node.\n"
    "The sysfs path is derived from the I2C bus and address or explicitly set via the -sysfs-path flag.\n\n"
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

struct OptionCase {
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

INSTANTIATE_TEST_SUITE_P(
    Cli, OptionParsing,
    ::testing::Values(
        OptionCase{{"-h"}, 0, kUsage}, OptionCase{{"-help"}, 0, kUsage},
        OptionCase{{"--h"}, 0, kUsage}, OptionCase{{"--help=yes"}, 0, kUsage},
        OptionCase{{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n" + kUsage},
        OptionCase{{"---x"}, 2, "bad flag syntax: ---x\n" + kUsage},
        OptionCase{{"--sysfs-path"}, 2, "flag needs an argument: -sysfs-path\n" + kUsage},
        OptionCase{{"extra"}, 2, "Error: unexpected positional argument(s): [extra]\n" + kUsage},
        OptionCase{{""}, 2, "Error: unexpected positional argument(s): []\n" + kUsage},
        OptionCase{{"x", "-sysfs-path", "/p"}, 2,
                   "Error: unexpected positional argument(s): [x -sysfs-path /p]\n" + kUsage}));

TEST(Report, ExampleDuKoBoard)
{
    TempDir dir;
    const std::string node = dir.write("eeprom", duKoBoard().bytes());
    const RunResult r = runIdplate({"-sysfs-path", node});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"mac0\": \"02:1a:2b:3c:4d:5e\""), std::string::npos) << r.out;
}

TEST(Config, MissingFileWithoutOption)
{
    const RunResult r = runIdplate(std::vector<std::string>{});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: config file /etc/idplate/config.json not found; use -sysfs-path to "
                     "specify the EEPROM path directly\n");
}

} // namespace
