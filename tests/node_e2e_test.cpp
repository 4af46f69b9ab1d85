// The built idplate-node as idplate.service runs it before publishing: the
// node it waits for is the one idplate reads, from the configuration file in
// a private /etc (as the runner gives every run), and its status and
// messages come back byte for byte.
#include "cases.h"
#include "image.h"
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#ifndef IDPLATE_NODE_BINARY
#error "IDPLATE_NODE_BINARY must name the binary under test"
#endif

using namespace testing_support;

namespace {

using testing_support::PrintTo;

const std::string kUsage =
    "Usage: idplate-node [flags]\n\n"
    "Waits until the EEPROM node named by /etc/idplate/config.json exists.\n"
    "Status 0 once it does (or when the configuration names no node), 1 "
    "when it\n"
    "has not appeared in time.\n\n"
    "Flags:\n"
    "  -wait seconds\n"
    "    \tHow long to wait for the node (default \"0\": look once)\n";

struct NodeCase {
    std::string name;
    ConfigKind configKind;
    std::string config; // {dir}: a directory of the test's, holding "eeprom"
    std::vector<std::string> args;
    int status;
    std::string err;
};

// clang-format off
const std::vector<NodeCase> kCases = {
    {"NodePresent", ConfigKind::File, R"({"sysfs-path": "{dir}/eeprom"})", {"-wait", "5"}, 0, ""},
    {"NodeAbsent", ConfigKind::File, R"({"sysfs-path": "{dir}/absent"})", {}, 1,
     "{dir}/absent: not present\n"},
    {"NodeAbsentAfterWaiting", ConfigKind::File, R"({"sysfs-path": "{dir}/absent"})", {"-wait", "1"}, 1,
     "{dir}/absent: not present after 1 s\n"},
    {"NodeOfBusAndAddress", ConfigKind::File, R"({"i2c-bus": 97, "i2c-address": "0x53"})", {}, 1,
     "/sys/bus/i2c/devices/97-0053/eeprom: not present\n"},
    // idplate reports a configuration that names no node; it must run.
    {"NoConfiguration", ConfigKind::None, "", {"-wait", "600"}, 0, ""},
    {"ConfigurationIsADirectory", ConfigKind::Directory, "", {"-wait", "600"}, 0, ""},
    {"UnknownKey", ConfigKind::File, R"({"sysfs-path": "{dir}/absent", "bus": 1})", {"-wait", "600"}, 0, ""},
    {"AddressOutOfRange", ConfigKind::File, R"({"i2c-bus": 1, "i2c-address": "0x80"})", {"-wait", "600"}, 0, ""},

    {"WaitNotANumber", ConfigKind::None, "", {"-wait", "5s"}, 2,
     "invalid value \"5s\" for flag -wait: not a number of seconds\n" + kUsage},
    {"PositionalArgument", ConfigKind::None, "", {"eeprom"}, 2,
     "Error: unexpected positional argument(s): [eeprom]\n" + kUsage},
    {"Help", ConfigKind::None, "", {"-h"}, 0, kUsage},
};
// clang-format on

RunResult runNode(const std::vector<std::string>& args, ConfigKind kind, const std::string& config)
{
    std::vector<std::string> argv = targetCommand(IDPLATE_NODE_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.configKind = kind;
    options.config = config;
    return runPrivately(argv, options);
}

class Node : public ::testing::TestWithParam<NodeCase> {};

TEST_P(Node, StatusAndMessages)
{
    const NodeCase& c = GetParam();
    TempDir dir;
    dir.write("eeprom", std::string_view("not read"));
    const RunResult r =
        runNode(c.args, c.configKind, withPlaceholder(c.config, "{dir}", dir.path()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withPlaceholder(c.err, "{dir}", dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Node, Node, ::testing::ValuesIn(kCases), caseName<NodeCase>);

// The node appears while idplate-node waits, and a device event follows, as
// at24 binding its device makes the node and the event together: it ends
// the wait there and then. The events come from a network namespace of the
// test's own (a veth pair added in it), the only place a test can
// make device events without touching the machine's devices. Without the
// event the run would wait its ten minutes: CTest's deadline for this test
// is far shorter.
TEST(NodeWait, EndsWithTheEventThatMadeTheNode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    if (!haveProgram("ip"))
        GTEST_SKIP() << "ip (iproute2) is not installed";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    TempDir dir;
    const std::string config = R"({"sysfs-path": ")" + dir.path() + R"(/eeprom"})";
    auto run = std::async(std::launch::async, [&] {
        return runNode({"-wait", "600"}, ConfigKind::File, config);
    });
    // Give the run time to take its first look and start waiting; were it
    // slower, it would find the node at once and the test would prove less,
    // but still pass.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    dir.write("eeprom", std::string_view("appeared"));
    const RunResult added =
        runProgram({"ip", "link", "add", "idpt0", "type", "veth", "peer", "name", "idpt1"}, "");
    ASSERT_EQ(added.status, 0) << added.err;
    const RunResult r = run.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
