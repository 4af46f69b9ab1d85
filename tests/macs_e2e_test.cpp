// The built idplate-macs as a board runs it, in a private network namespace
// with virtual Ethernet interfaces: which interfaces get which address, exit
// status and standard error byte for byte. Documents come from the built
// idplate.
#include "cases.h"
#include "image.h"
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef IDPLATE_MACS_BINARY
#error "IDPLATE_MACS_BINARY must name the binary under test"
#endif

using namespace testing_support;

namespace {

using testing_support::PrintTo;

const std::string kUsage =
    "Usage: idplate-macs [flags]\n\n"
    "Gives network interfaces the factory MAC addresses of the board, as published\n"
    "by idplate at boot.\n\n"
    "Mapping file: one \"INTERFACE KEY\" line per interface, KEY one of mac0 to mac3;\n"
    "'#' starts a comment. Without the file nothing is set.\n\n"
    "Flags:\n"
    "  -board string\n"
    "    \tBoard document (default \"/run/idplate/board.json\")\n"
    "  -ifindex N\n"
    "    \tOnly the interface with this kernel index, as udev adds it; nothing to\n"
    "    \tdo while the document is not published yet\n"
    "  -interfaces string\n"
    "    \tMapping file (default \"/etc/idplate/interfaces\")\n";

// The two veth pairs every case starts with, and the loopback device, which
// takes no Ethernet address.
const std::vector<std::string> kInterfaces = {"d0", "d0p", "d1", "d1p", "lo"};

// The boards' addresses (image.h): mac0 of both, mac1 of DU-KO, then
// mac1 to mac3 of WI-ZU.
const std::string kMAC0 = "02:1a:2b:3c:4d:5e";
const std::string kDuKoMAC1 = "02:1a:2b:3c:4d:5f";
const std::string kWiZuMAC1 = "02:1a:2b:3c:4d:60";
const std::string kWiZuMAC2 = "02:1a:2b:3c:4d:61";
const std::string kWiZuMAC3 = "02:1a:2b:3c:4d:62";

enum class Document { None, DuKo, WiZu, DuKoErasedMAC1, Empty };
enum class Mapping { None, File, Directory };

struct MacsCase {
    std::string name;
    Document document;
    Mapping mapping;
    std::string mappingText;
    int status;
    std::string err;                        // @MAP@ and @DOC@ stand for the two paths
    std::map<std::string, std::string> set; // interfaces given a new address
    // Instead of -board and -interfaces; @MAP@ and @DOC@ as above, and
    // @INDEX:name@ stands for the interface's index.
    std::vector<std::string> args = {};
};

// clang-format off
const std::vector<MacsCase> kCases = {
    {"EveryLineKind", Document::DuKo, Mapping::File,
     "# factory addresses\n\n  d0\tmac0   # first port\n\td0p  mac1\n#d1 mac0\n", 0, "",
     {{"d0", kMAC0}, {"d0p", kDuKoMAC1}}},
    {"WiZuEveryKey", Document::WiZu, Mapping::File, "d0 mac0\nd0p mac1\nd1 mac2\nd1p mac3", 0, "",
     {{"d0", kMAC0}, {"d0p", kWiZuMAC1}, {"d1", kWiZuMAC2}, {"d1p", kWiZuMAC3}}},
    {"SavedByAnotherEditor", Document::DuKo, Mapping::File,
     "\xEF\xBB\xBF# factory addresses\r\nd0 mac0\r\nd0p mac1\r\n", 0, "",
     {{"d0", kMAC0}, {"d0p", kDuKoMAC1}}},
    // Not there yet: udev's run sets it when the interface appears.
    {"MissingInterfaceAmongGoodOnes", Document::WiZu, Mapping::File, "d0 mac0\neth9 mac1\nd0p mac2\n", 0,
     "eth9 (mac1 " + kWiZuMAC1 + "): not present yet; set when it appears\n",
     {{"d0", kMAC0}, {"d0p", kWiZuMAC2}}},
    {"InterfaceRefusesAddress", Document::WiZu, Mapping::File, "lo mac0\nd1 mac3\n", 1,
     "Error: lo (mac0 " + kMAC0 + "): invalid argument\n", {{"d1", kWiZuMAC3}}},
    {"ErasedAddressRefused", Document::DuKoErasedMAC1, Mapping::File, "d0 mac1\nd0p mac0\n", 1,
     "Error: d0 (mac1 ff:ff:ff:ff:ff:ff): cannot assign requested address\n", {{"d0p", kMAC0}}},

    // A refused mapping sets nothing.
    {"MalformedLine", Document::DuKo, Mapping::File, "d0 mac0\nd0p\n", 2,
     "Error: @MAP@:2: expected \"INTERFACE KEY\", found 1 field\n", {}},
    {"UnknownKey", Document::DuKo, Mapping::File, "d0 mac0\nd0p mac4\n", 2,
     "Error: @MAP@:2: unknown MAC key \"mac4\" (mac0 to mac3)\n", {}},
    {"KeyTheVariantLacks", Document::DuKo, Mapping::File, "d0 mac0\n\nd0p mac2\n", 2,
     "Error: @MAP@:3: a DU-KO board has no mac2\n", {}},
    {"InterfaceNamedTwice", Document::WiZu, Mapping::File, "d0 mac0\nd1 mac1\nd0 mac2\n", 2,
     "Error: @MAP@:3: interface \"d0\" named twice (first on line 1)\n", {}},
    {"KeyGivenTwice", Document::WiZu, Mapping::File, "d0 mac0\nd1 mac1\nd0p mac0\n", 2,
     "Error: @MAP@:3: mac0 given twice (first to \"d0\" on line 1)\n", {}},
    {"NotAnInterfaceName", Document::DuKo, Mapping::File, "d0 mac0\nd0:1 mac1\n", 2,
     "Error: @MAP@:2: interface name \"d0:1\" holds ':'\n", {}},
    {"MappingUnreadable", Document::DuKo, Mapping::Directory, "", 2,
     "Error: read @MAP@: is a directory\n", {}},

    // Nothing to do needs no document.
    {"NoMapping", Document::None, Mapping::None, "", 0, "", {}},
    {"MappingWithoutLines", Document::None, Mapping::File, "# nothing here\n\n", 0, "", {}},
    {"NoDocument", Document::None, Mapping::File, "d0 mac0\n", 1,
     "Error: open @DOC@: no such file or directory\n", {}},
    {"EmptyDocument", Document::Empty, Mapping::File, "d0 mac0\n", 1, "Error: @DOC@: EOF\n", {}},

    // One interface, as udev runs it when the kernel adds one.
    {"IndexSetsThatInterfaceOnly", Document::WiZu, Mapping::File, "d0 mac0\nd1 mac2\nd0p mac1\n", 0, "",
     {{"d1", kWiZuMAC2}}, {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "@INDEX:d1@"}},
    {"IndexNotMappedNeedsNoDocument", Document::None, Mapping::File, "d0 mac0\n", 0, "", {},
     {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "@INDEX:d1p@"}},
    {"IndexBeforePublication", Document::None, Mapping::File, "d0 mac0\nd1 mac1\n", 0, "", {},
     {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "@INDEX:d1@"}},
    {"IndexWithBrokenDocument", Document::Empty, Mapping::File, "d1 mac0\n", 1, "Error: @DOC@: EOF\n", {},
     {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "@INDEX:d1@"}},
    {"IndexRefusesAddress", Document::DuKo, Mapping::File, "lo mac0\nd0 mac1\n", 1,
     "Error: lo (mac0 " + kMAC0 + "): invalid argument\n", {},
     {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "@INDEX:lo@"}},
    {"IndexOfNoInterface", Document::DuKo, Mapping::File, "d0 mac0\n", 1,
     "Error: interface index 99999: no such device\n", {},
     {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "99999"}},
    {"IndexWithoutMapping", Document::None, Mapping::None, "", 0, "", {},
     {"-board", "@DOC@", "-interfaces", "@MAP@", "-ifindex", "99999"}},
    {"IndexNotANumber", Document::DuKo, Mapping::File, "d0 mac0\n", 2,
     "invalid value \"eth0\" for flag -ifindex: not an interface index\n" + kUsage, {},
     {"-ifindex", "eth0"}},
    {"IndexZero", Document::DuKo, Mapping::File, "d0 mac0\n", 2,
     "invalid value \"0\" for flag -ifindex: not an interface index\n" + kUsage, {},
     {"-ifindex", "0"}},

    {"Help", Document::DuKo, Mapping::File, "d0 mac0\n", 0, kUsage, {}, {"-h"}},
    {"PositionalArgument", Document::DuKo, Mapping::File, "d0 mac0\n", 2,
     "Error: unexpected positional argument(s): [d0]\n" + kUsage, {}, {"d0"}},
    {"UnknownFlag", Document::DuKo, Mapping::File, "d0 mac0\n", 2,
     "flag provided but not defined: -mapping\n" + kUsage, {}, {"-mapping", "x"}},
};
// clang-format on

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// arg with "@INDEX:name@" replaced by the index of the interface name.
std::string withIndex(const std::string& arg)
{
    if (!arg.starts_with("@INDEX:"))
        return arg;
    const std::string name = arg.substr(7, arg.size() - 8);
    return std::to_string(::if_nametoindex(name.c_str()));
}

// The interface's address as ip(8) shows it.
std::string addressOf(const std::string& interface)
{
    const RunResult r = runProgram({"ip", "-o", "link", "show", "dev", interface}, "");
    const std::size_t at = r.out.find("link/");
    if (r.status != 0 || at == std::string::npos)
        return "ip: " + r.err;
    const std::size_t start = r.out.find(' ', at) + 1;
    return r.out.substr(start, r.out.find(' ', start) - start);
}

Image boardOf(Document document)
{
    if (document == Document::WiZu)
        return wiZuBoard();
    KyxDuKoSpecificEeprom device = validDuKo();
    if (document == Document::DuKoErasedMAC1)
        device.MAC1 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return duKoBoard(validCommon(), device);
}

// A network namespace of the test's own with two veth pairs.
class VethPairs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a private network namespace needs root";
        if (!haveProgram("ip"))
            GTEST_SKIP() << "ip (iproute2) is not installed";
        // A namespace of the test's own: only these interfaces, gone with it.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        for (const char* pair : {"d0", "d1"}) {
            const RunResult r = runProgram({"ip", "link", "add", pair, "type", "veth", "peer",
                                            "name", std::string(pair) + "p"},
                                           "");
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    // The WI-ZU board's document in dir, as the built idplate publishes it.
    static std::string wiZuDocument(const TempDir& dir)
    {
        const RunResult published =
            runIdplate({"-sysfs-path", dir.write("eeprom", wiZuBoard().bytes())});
        EXPECT_EQ(published.status, 0) << published.err;
        return dir.write("board.json", published.out);
    }
};

class Macs : public VethPairs, public ::testing::WithParamInterface<MacsCase> {};

TEST_P(Macs, AddressesStatusAndMessages)
{
    const MacsCase& c = GetParam();
    TempDir dir;
    const std::string map = dir.path() + "/interfaces";
    const std::string doc = dir.path() + "/board.json";
    if (c.mapping == Mapping::File) {
        dir.write("interfaces", c.mappingText);
    } else if (c.mapping == Mapping::Directory) {
        ASSERT_EQ(::mkdir(map.c_str(), 0755), 0);
    }
    if (c.document == Document::Empty) {
        dir.write("board.json", "");
    } else if (c.document != Document::None) {
        const RunResult published =
            runIdplate({"-sysfs-path", dir.write("eeprom", boardOf(c.document).bytes())});
        ASSERT_EQ(published.status, 0) << published.err;
        dir.write("board.json", published.out);
    }

    std::map<std::string, std::string> before;
    for (const std::string& interface : kInterfaces)
        before[interface] = addressOf(interface);

    std::vector<std::string> argv = targetCommand(IDPLATE_MACS_BINARY);
    const std::vector<std::string> args =
        c.args.empty() ? std::vector<std::string>{"-board", doc, "-interfaces", map} : c.args;
    for (const std::string& arg : args)
        argv.push_back(withIndex(replaced(replaced(arg, "@MAP@", map), "@DOC@", doc)));
    const RunResult r = runProgram(argv, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, replaced(replaced(c.err, "@MAP@", map), "@DOC@", doc));

    for (const std::string& interface : kInterfaces) {
        const auto it = c.set.find(interface);
        EXPECT_EQ(addressOf(interface), it != c.set.end() ? it->second : before[interface])
            << interface;
    }
}

// udev runs the helper once it has named the interface: the index leads to
// the interface's current name, which is the one the mapping uses.
TEST_F(VethPairs, IndexFollowsARenamedInterface)
{
    TempDir dir;
    const std::string map = dir.write("interfaces", std::string_view("lan1 mac1\n"));
    const std::string doc = wiZuDocument(dir);
    const unsigned index = ::if_nametoindex("d1");
    ASSERT_NE(index, 0u);
    const RunResult renamed = runProgram({"ip", "link", "set", "dev", "d1", "name", "lan1"}, "");
    ASSERT_EQ(renamed.status, 0) << renamed.err;

    std::vector<std::string> argv = targetCommand(IDPLATE_MACS_BINARY);
    argv.insert(argv.end(), {"-board", doc, "-interfaces", map, "-ifindex", std::to_string(index)});
    const RunResult r = runProgram(argv, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(addressOf("lan1"), kWiZuMAC1);
}

#ifdef IDPLATE_FAULT_SHIM
// The interface udev has just added is renamed (or gone) between the run's
// finding it by its index and its setting the address: the kernel knows no
// interface by that name any more. At publication that is an interface
// still to come; for the interface udev reports it is a failure, or udev
// would take the interface for set up.
TEST_F(VethPairs, IndexInterfaceRenamedBeforeItsAddressIsSet)
{
    TempDir dir;
    const std::string map = dir.write("interfaces", std::string_view("d0 mac0\nd1 mac2\n"));
    const std::string doc = wiZuDocument(dir);
    const unsigned index = ::if_nametoindex("d1");
    ASSERT_NE(index, 0u);
    const std::string before = addressOf("d1");

    std::vector<std::string> argv = {"env", "LD_PRELOAD=" + stagedCopy(IDPLATE_FAULT_SHIM),
                                     "IDPLATE_FAULT_RENAME_INTERFACE=moved", IDPLATE_MACS_BINARY};
    argv.insert(argv.end(), {"-board", doc, "-interfaces", map, "-ifindex", std::to_string(index)});
    const RunResult r = runProgram(argv, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: d1 (mac2 " + kWiZuMAC2 + "): no such device\n");
    EXPECT_EQ(::if_nametoindex("moved"), index) << "the shim did not rename the interface";
    EXPECT_EQ(addressOf("moved"), before);
}
#endif

INSTANTIATE_TEST_SUITE_P(Macs, Macs, ::testing::ValuesIn(kCases), caseName<MacsCase>);

} // namespace
