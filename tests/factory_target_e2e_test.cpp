// idplate-factory program and station onto a target that says its size, as
// an EEPROM's node does: a file of 512 bytes that the fault shim makes the
// station take for one. The smaller of its size and -chip-size is the
// chip's; an image past it is refused before a serial number is spent, and
// the chip is left as it was.
#include "board_json.h"
#include "cases.h"
#include "ledgers.h"
#include "node.h"

#include "output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

struct TargetCase {
    std::string name;
    std::vector<std::string> chipSize; // the -chip-size flag, if any
    unsigned offset;                   // of the DU-KO record, which is 16 bytes long
    int status;
    std::string err; // {t} for the template's path
    // -chip-size alone refuses the template: a station does not start.
    bool byFlag = false;
};

enum class Command { Program, Station };

class SizedTarget : public ::testing::TestWithParam<std::tuple<TargetCase, Command>> {};

TEST_P(SizedTarget, SmallerOfChipAndFlag)
{
    const auto& [c, command] = GetParam();
    IDPLATE_NEED_FAULT_SHIM();
    TempDir dir;
    const std::string node = dir.write("eeprom", std::string(512, '\xA5'));
    struct stat before {};
    ASSERT_EQ(::stat(node.c_str(), &before), 0);
    const std::string ledger = dir.path() + "/ledger.db";
    const RunResult init = runFactory(
        {"init", "-ledger", ledger, "-serial", "SN-####", "-mac-pool", "02:1a:2b:00:00:00/44"});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string templ = dir.write(
        "t.json", BoardJSON::duKo()
                      .set("common", "productSpecificEepromOffset", std::to_string(c.offset))
                      .text());

    std::vector<std::string> args = {command == Command::Program ? "program" : "station",
                                     "-ledger",
                                     ledger,
                                     "-template",
                                     templ,
                                     "-station",
                                     "s",
                                     "-date",
                                     "01.02.2024"};
    args.insert(args.end(), c.chipSize.begin(), c.chipSize.end());
    RunOptions options;
    if (command == Command::Program)
        args.push_back(node);
    else
        options.stdinPath = dir.write("input", node + "\n");
    const RunResult r = runFactory(args, onNode(node, {}, options));
    const std::string err = withPlaceholder(c.err, "{t}", templ);
    const RunResult pools = runFactory({"pools", "-ledger", ledger});
    const RunResult list = runFactory({"list", "-ledger", ledger});
    if (c.status != 0) {
        if (command == Command::Program || c.byFlag) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: " + err + "\n");
        } else {
            // Refused at its line, as a station refuses a board: nothing spent.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "");
            std::string line = "{\"target\":\"" + node + "\",\"outcome\":\"refused\",\"message\":";
            appendJSONString(line, err);
            EXPECT_EQ(r.out, line + "}\n");
        }
        EXPECT_EQ(pools.out,
                  "serial SN-#### next SN-0001 free 9999\n"
                  "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");
        EXPECT_EQ(list.out.find('\n'), list.out.size() - 1) << list.out; // the header alone
        EXPECT_EQ(readFile(node), std::string(512, '\xA5'));
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (command == Command::Program)
        EXPECT_EQ(r.out, runIdplate({"-sysfs-path", node}).out);
    else
        EXPECT_EQ(r.out, "{\"target\":\"" + node +
                             "\",\"outcome\":\"programmed\",\"serial\":\"SN-0001\",\"variant\":"
                             "\"DU-KO\",\"macs\":[\"02:1a:2b:00:00:00\",\"02:1a:2b:00:00:01\"]}\n");
    EXPECT_NE(runIdplate({"-sysfs-path", node}).out.find("\"serialNumber\": \"SN-0001\""),
              std::string::npos);
    // Written in place: the node is the file it was.
    struct stat after {};
    ASSERT_EQ(::stat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(list.out.find("\nSN-0001,DU-KO,programmed,s,"), std::string::npos) << list.out;
}

std::string caseAndCommand(const ::testing::TestParamInfo<std::tuple<TargetCase, Command>>& info)
{
    return std::get<0>(info.param).name +
           (std::get<1>(info.param) == Command::Program ? "Program" : "Station");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Factory, SizedTarget,
    ::testing::Combine(::testing::Values(
        // The chip is smaller than -chip-size says: the chip's size holds.
        TargetCase{"ChipSmallerThanFlag", {"-chip-size", "4096"}, 512, 2,
                   "{t}: common.productSpecificEepromOffset: 512: the DU-KO record would take "
                   "bytes 512 to 527, past the end of the 512-byte chip"},
        TargetCase{"ChipSmallerThanFlagByOneByte", {"-chip-size", "4096"}, 497, 2,
                   "{t}: common.productSpecificEepromOffset: 497: the DU-KO record would take "
                   "bytes 497 to 512, past the end of the 512-byte chip"},
        TargetCase{"ChipWithoutFlag", {}, 512, 2,
                   "{t}: common.productSpecificEepromOffset: 512: the DU-KO record would take "
                   "bytes 512 to 527, past the end of the 512-byte chip"},
        // -chip-size smaller than the chip: the flag holds.
        TargetCase{"FlagSmallerThanChip", {"-chip-size", "256"}, 256, 2,
                   "{t}: common.productSpecificEepromOffset: 256: the DU-KO record would take "
                   "bytes 256 to 271, past the end of the 256-byte chip", true},
        TargetCase{"FillsTheChip", {"-chip-size", "4096"}, 496, 0, ""}),
        ::testing::Values(Command::Program, Command::Station)),
    caseAndCommand);
// clang-format on

// rework of a board whose image the chip cannot hold is refused, status 2,
// with the chip and the board as they were: nothing was written.
TEST(SizedTargetRework, AnImageThatDoesNotFitLeavesTheBoardAsItWas)
{
    IDPLATE_NEED_FAULT_SHIM();
    TempDir dir;
    const std::string node = dir.write("eeprom", std::string(512, '\xA5'));
    const std::string ledger = dir.path() + "/ledger.db";
    ASSERT_EQ(runFactory({"init", "-ledger", ledger, "-serial", "SN-####", "-mac-pool",
                          "02:1a:2b:00:00:00/44"})
                  .status,
              0);
    const std::string templ = dir.write(
        "t.json", BoardJSON::duKo().set("common", "productSpecificEepromOffset", "512").text());
    const RunResult programmed = runFactory({"program", "-ledger", ledger, "-template", templ,
                                             "-station", "s", dir.path() + "/board.bin"});
    ASSERT_EQ(programmed.status, 0) << programmed.err;
    const std::string before = runFactory({"list", "-ledger", ledger}).out;

    const RunResult r = runFactory(
        {"rework", "-ledger", ledger, "-serial", "SN-0001", "-station", "s", node}, onNode(node));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + templ +
                         ": common.productSpecificEepromOffset: 512: the DU-KO record would take "
                         "bytes 512 to 527, past the end of the 512-byte chip\n");
    EXPECT_EQ(runFactory({"list", "-ledger", ledger}).out, before);
    EXPECT_EQ(readFile(node), std::string(512, '\xA5'));
}

} // namespace
