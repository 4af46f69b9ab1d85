// What the driver's read failures look like to the user: the EEPROM node
// misbehaves through an LD_PRELOAD shim (tests/faults/shim.c) while every
// other file reads normally. The configuration file names the node in every
// case, so the shim is shown to leave the configuration read alone.
#include "image.h"
#include "runner.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

#ifndef IDPLATE_FAULT_SHIM
#error "IDPLATE_FAULT_SHIM must name the fault-injection shim"
#endif

using namespace testing_support;

namespace {

enum class Board { DuKo, WiZu };

struct FaultCase {
    std::string name;
    Board board;
    std::vector<std::pair<std::string, std::string>> faults; // IDPLATE_FAULT_* settings
    int status;
    std::string err; // "{node}" stands for the node's path
    bool sameReport; // the run must print what it prints without faults
    unsigned mode = 0644;
    bool asNobody = false;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string withNode(std::string text, const std::string& node)
{
    for (auto at = text.find("{node}"); at != std::string::npos;
         at = text.find("{node}", at + node.size()))
        text.replace(at, 6, node);
    return text;
}

struct ShimCounts {
    bool loaded = false;
    unsigned long reads = 0, preads = 0, injected = 0;
};

ShimCounts readLog(const std::string& path)
{
    ShimCounts counts;
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line))
        counts.loaded = std::sscanf(line.c_str(), "reads=%lu preads=%lu injected=%lu",
                                    &counts.reads, &counts.preads, &counts.injected) == 3;
    return counts;
}

RunResult run(const std::string& node, const FaultCase& c, const std::string& log, bool withFaults)
{
    RunOptions options;
    options.configKind = ConfigKind::File;
    options.config = "{\"sysfs-path\": \"" + node + "\"}";
    options.asNobody = c.asNobody;
    if (withFaults) {
        options.env = {{"LD_PRELOAD", stagedCopy(IDPLATE_FAULT_SHIM)},
                       {"IDPLATE_FAULT_PATH", node},
                       {"IDPLATE_FAULT_LOG", log}};
        options.env.insert(options.env.end(), c.faults.begin(), c.faults.end());
    }
    return runIdplate(options);
}

class InjectedFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFault, StatusAndMessages)
{
    const FaultCase& c = GetParam();
    if (c.asNobody && !canRunAsNobody())
        GTEST_SKIP() << "switching to user nobody needs root";
    TempDir dir;
    const Bytes image = c.board == Board::DuKo ? duKoBoard().bytes() : wiZuBoard().bytes();
    const std::string node = dir.write("eeprom", image, c.mode);
    // The shim writes its log as whoever runs idplate, nobody included.
    const std::string logDir = dir.path() + "/log";
    ASSERT_EQ(::mkdir(logDir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(logDir.c_str(), 0777), 0);
    const std::string log = logDir + "/shim.log";

    const RunResult r = run(node, c, log, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, withNode(c.err, node));
    if (c.sameReport) {
        const RunResult clean = run(node, c, log + ".unused", false);
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_NE(clean.out, "");
        EXPECT_EQ(r.out, clean.out);
    } else {
        EXPECT_EQ(r.out, "");
    }

    // The shim must have been in the path, or a passing case proves nothing.
    const ShimCounts counts = readLog(log);
    ASSERT_TRUE(counts.loaded) << "the fault shim did not run (static binary?)";
    if (!c.faults.empty()) {
        EXPECT_GT(counts.injected, 0u);
    }
    auto setting = [&](const std::string& name) -> std::string {
        for (const auto& [key, value] : c.faults)
            if (key == name)
                return value;
        return "";
    };
    if (setting("IDPLATE_FAULT_ONE_BYTE") == "1") {
        const unsigned long deviceBytes = c.board == Board::DuKo ? 16 : 32;
        if (const std::string after = setting("IDPLATE_FAULT_AFTER"); !after.empty()) {
            // The bytes before the fault came one read each, then the failing read.
            const unsigned long n = std::stoul(after) + 1;
            if (!setting("IDPLATE_FAULT_READ").empty())
                EXPECT_EQ(counts.reads, n);
            else
                EXPECT_EQ(counts.preads, n);
        } else {
            // Every byte of both records took a read of its own.
            EXPECT_GE(counts.reads, 104u);
            EXPECT_GE(counts.preads, deviceBytes);
        }
    }
}

const std::string kReadError = "Error: read ProductAgnosticEeprom: read {node}: ";

std::string preadError(const std::string& text)
{
    return "Error: read device-specific EEPROM at offset 256: read {node}: " + text + "\n";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFault,
    ::testing::Values(
        // The first record is read with read(2), the device record with pread(2).
        FaultCase{"ReadEIO", Board::DuKo, {{"IDPLATE_FAULT_READ", "EIO"}}, 1,
                  kReadError + "input/output error\n", false},
        FaultCase{"ReadChipDoesNotAnswer", Board::DuKo, {{"IDPLATE_FAULT_READ", "ETIMEDOUT"}}, 1,
                  kReadError + "connection timed out\n", false},
        FaultCase{"ReadNoDevice", Board::WiZu, {{"IDPLATE_FAULT_READ", "ENXIO"}}, 1,
                  kReadError + "no such device or address\n", false},
        FaultCase{"PreadEIO", Board::DuKo, {{"IDPLATE_FAULT_PREAD", "EIO"}}, 1,
                  preadError("input/output error"), false},
        FaultCase{"PreadChipDoesNotAnswer", Board::WiZu, {{"IDPLATE_FAULT_PREAD", "ETIMEDOUT"}}, 1,
                  preadError("connection timed out"), false},
        FaultCase{"PreadNoDevice", Board::DuKo, {{"IDPLATE_FAULT_PREAD", "ENXIO"}}, 1,
                  preadError("no such device or address"), false},
        // A bus error part-way through a record: what arrived before it is
        // dropped, and the message still names the record's own offset.
        FaultCase{"ReadFailsAfter50Bytes", Board::DuKo,
                  {{"IDPLATE_FAULT_ONE_BYTE", "1"}, {"IDPLATE_FAULT_AFTER", "50"}, {"IDPLATE_FAULT_READ", "EIO"}},
                  1, kReadError + "input/output error\n", false},
        FaultCase{"PreadFailsAfter20Bytes", Board::WiZu,
                  {{"IDPLATE_FAULT_ONE_BYTE", "1"}, {"IDPLATE_FAULT_AFTER", "20"}, {"IDPLATE_FAULT_PREAD", "EIO"}},
                  1, preadError("input/output error"), false},
        // Interrupted and short reads are the driver's right; the run must
        // not notice them.
        FaultCase{"InterruptedReadsDuKo", Board::DuKo, {{"IDPLATE_FAULT_EINTR", "1"}}, 0, "", true},
        FaultCase{"InterruptedReadsWiZu", Board::WiZu, {{"IDPLATE_FAULT_EINTR", "1"}}, 0, "", true},
        FaultCase{"OneByteReadsDuKo", Board::DuKo, {{"IDPLATE_FAULT_ONE_BYTE", "1"}}, 0, "", true},
        FaultCase{"OneByteReadsWiZu", Board::WiZu, {{"IDPLATE_FAULT_ONE_BYTE", "1"}}, 0, "", true},
        FaultCase{"InterruptedOneByteReads", Board::WiZu,
                  {{"IDPLATE_FAULT_EINTR", "1"}, {"IDPLATE_FAULT_ONE_BYTE", "1"}}, 0, "", true},
        // A node only root may read, opened by a normal user.
        FaultCase{"NodeNotReadableByUser", Board::DuKo, {}, 1, "Error: open {node}: permission denied\n",
                  false, 0600, true}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });
// clang-format on

} // namespace
