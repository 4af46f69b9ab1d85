// idplate-mkimage as the factory runs it: exit status, standard output (the
// image, byte for byte) and standard error; what becomes of the -o file;
// and the round trip through idplate for thousands of random boards.
#include "board_json.h"
#include "cases.h"
#include "image.h"
#include "loop_device.h"
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

const std::string kUsage =
    "Usage: idplate-mkimage [flags] [FILE]\n\n"
    "Builds the EEPROM image of one board from its description, a JSON document\n"
    "shaped like the report of idplate, and writes it to standard output.\n"
    "The description is read from FILE, or from standard input when FILE is\n"
    "absent or -.\n\n"
    "Image layout:\n"
    "  ProductAgnosticEeprom : 104 bytes at byte 0\n"
    "  erased bytes (0xFF) up to productSpecificEepromOffset\n"
    "  KyxDuKoSpecificEeprom  : 16 bytes at that offset, or\n"
    "  KyxWiZuSpecificEeprom  : 32 bytes at that offset\n\n"
    "A description that is not valid is refused with exit code 2, and nothing\n"
    "is written.\n\n"
    "Examples:\n"
    "  idplate > board.json\n"
    "  idplate-mkimage board.json > /sys/bus/i2c/devices/1-0053/eeprom\n"
    "  idplate-mkimage -chip-size 256 -o board.bin board.json\n\n"
    "Flags:\n"
    "  -chip-size N\n"
    "    \tSize of the EEPROM in bytes: refuse an image that does not fit\n"
    "  -o FILE\n"
    "    \tWrite the image to FILE instead of standard output\n";

std::string textOf(const Bytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

using testing_support::PrintTo;

const std::string kDuKo = BoardJSON::duKo().text();
const std::string kDuKoImage = textOf(imageOf(validCommon(), validDuKo()));

// Outcomes decided by the command line alone; the description on standard
// input is never read.
struct OptionCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, StatusAndMessages)
{
    const OptionCase& c = GetParam();
    const RunResult r = runMkimage(c.args, kDuKo);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

std::string badChipSize(const std::string& value)
{
    return "invalid value " + value + " for flag -chip-size: not a positive number of bytes\n" +
           kUsage;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mkimage, Options,
    ::testing::Values(
        OptionCase{"Help", {"-h"}, 0, kUsage},
        OptionCase{"HelpTwoDashes", {"--help"}, 0, kUsage},
        OptionCase{"HelpAfterOptions", {"-o", "/nonexistent/x", "-help=1"}, 0, kUsage},
        OptionCase{"Undefined", {"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
        OptionCase{"BadSyntax", {"---o"}, 2, "bad flag syntax: ---o\n" + kUsage},
        OptionCase{"OutputWithoutValue", {"-o"}, 2, "flag needs an argument: -o\n" + kUsage},
        OptionCase{"ChipSizeWithoutValue", {"--chip-size"}, 2, "flag needs an argument: -chip-size\n" + kUsage},
        OptionCase{"ChipSizeNotANumber", {"-chip-size", "x"}, 2, badChipSize("\"x\"")},
        OptionCase{"ChipSizeZero", {"-chip-size=0"}, 2, badChipSize("\"0\"")},
        OptionCase{"ChipSizeNegative", {"--chip-size", "-256"}, 2, badChipSize("\"-256\"")},
        OptionCase{"ChipSizeHexadecimal", {"-chip-size=0x100"}, 2, badChipSize("\"0x100\"")},
        OptionCase{"ChipSizeWithUnit", {"-chip-size=2k"}, 2, badChipSize("\"2k\"")},
        OptionCase{"TwoFiles", {"a.json", "b.json"}, 2,
                   "Error: unexpected positional argument(s): [b.json]\n" + kUsage},
        OptionCase{"ThreeFiles", {"--", "-", "-o", "x"}, 2,
                   "Error: unexpected positional argument(s): [-o x]\n" + kUsage}),
    caseName<OptionCase>);
// clang-format on

// Every refusal through the binary: status 2, its message naming the file,
// nothing on standard output, and the -o file left exactly as it was.
class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NothingWritten)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string board = dir.write("board.json", c.description);
    const std::string out = dir.write("out.bin", std::string_view("the previous image"));
    std::vector<std::string> args = {"-o", out, board};
    if (!c.chipSize.empty())
        args.insert(args.begin(), {"-chip-size", c.chipSize});
    const RunResult r = runMkimage(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.messageFor(board) + "\n");
    EXPECT_EQ(readFile(out), "the previous image");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"board.json", "out.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Mkimage, Refusals, ::testing::ValuesIn(refusalCases()),
                         caseName<RefusalCase>);

// Standard input is named /dev/stdin, whether by "-" or by no file at all,
// and a refusal creates no -o file.
TEST(Refusal, FromStandardInput)
{
    TempDir dir;
    const std::string out = dir.path() + "/out.bin";
    const std::string board = BoardJSON::duKo().drop("common", "date").text();
    for (const auto& args : {std::vector<std::string>{"-o", out}, {"-o", out, "-"}}) {
        const RunResult r = runMkimage(args, board);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: /dev/stdin: common.date: missing\n");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
    }
}

TEST(Image, ToStandardOutput)
{
    TempDir dir;
    const std::string wiZu = dir.write("wizu.json", BoardJSON::wiZu().text());
    const std::string wiZuImage = textOf(imageOf(validCommon("KYX WI-ZU"), validWiZu()));
    struct Run {
        std::vector<std::string> args;
        std::string input;
        std::string image;
    };
    // A byte-order mark and CR LF line ends, as other editors save it.
    const std::string edited = "\xEF\xBB\xBF" + withCRLF(kDuKo);
    for (const Run& run : {Run{{}, kDuKo, kDuKoImage}, Run{{"-"}, kDuKo, kDuKoImage},
                           Run{{"-o", "-"}, kDuKo, kDuKoImage}, Run{{"-o="}, kDuKo, kDuKoImage},
                           Run{{wiZu}, "", wiZuImage}, Run{{"--", wiZu}, "", wiZuImage},
                           Run{{}, edited, kDuKoImage}}) {
        const RunResult r = runMkimage(run.args, run.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, run.image);
    }
}

// A new file gets the mode a shell redirection would give it.
TEST(Image, NewOutputFile)
{
    TempDir dir;
    const std::string out = dir.path() + "/board.bin";
    const mode_t previous = ::umask(027);
    const RunResult r = runMkimage({"-o", out}, kDuKo);
    ::umask(previous);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(out), kDuKoImage);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"board.bin"});
}

// An existing file is replaced by a new one, never truncated and written
// in place: a second name for the old file keeps the old bytes.
TEST(Image, ExistingOutputFileReplacedWhole)
{
    TempDir dir;
    const std::string out = dir.write("board.bin", std::string(1000, 'x'));
    const std::string old = dir.path() + "/old.bin";
    ASSERT_EQ(::link(out.c_str(), old.c_str()), 0);
    const RunResult r = runMkimage({"-chip-size", "272", "-o", out}, kDuKo);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(out), kDuKoImage);
    EXPECT_EQ(readFile(old), std::string(1000, 'x'));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"board.bin", "old.bin"}));
}

// Through a symbolic link, as a shell redirection writes: the link stays,
// the file it names gets the image.
TEST(Image, ThroughSymbolicLink)
{
    TempDir dir;
    const std::string target = dir.write("board-1234.bin", std::string_view("old"));
    const std::string link = dir.path() + "/current.bin";
    ASSERT_EQ(::symlink("board-1234.bin", link.c_str()), 0);
    const RunResult r = runMkimage({"-o", link}, kDuKo);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(target), kDuKoImage);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"board-1234.bin", "current.bin"}));
}

// A node that is not a regular file is written where it is: a FIFO stays a
// FIFO and its reader gets the image. The reading end is open before the
// run and read after it, so a run that refuses the image leaves nobody
// waiting, and the deadline ends a run that waits all the same.
TEST(Image, FIFOWrittenInPlace)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunOptions options;
    options.args = {"-o", fifo};
    options.deadlineSeconds = 10;
    const RunResult r = runMkimage(options, kDuKo);
    std::string received;
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
        received.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received, kDuKoImage);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"fifo"});
}

// A write that fails part-way leaves the old file as it was, and no
// temporary file behind.
TEST(Image, FailedWriteLeavesTheFile)
{
    TempDir dir;
    const std::string out = dir.write("board.bin", std::string_view("the previous image"));
    RunOptions options;
    options.args = {"-o", out};
    options.fileSizeLimit = 100;
    const RunResult r = runMkimage(options, kDuKo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: write " + out + ": file too large\n");
    EXPECT_EQ(readFile(out), "the previous image");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"board.bin"});
}

TEST(Image, DeviceWrittenInPlace)
{
    const RunResult r = runMkimage({"-o", "/dev/null"}, kDuKo);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The DU-KO example board with its device record at offset, and its image.
std::string duKoAt(unsigned offset)
{
    return BoardJSON::duKo()
        .set("common", "productSpecificEepromOffset", std::to_string(offset))
        .text();
}

std::string duKoImageAt(unsigned offset)
{
    return textOf(
        imageOf(validCommon("KYX DU-KO", static_cast<std::uint16_t>(offset)), validDuKo()));
}

// A target that says its size takes no image longer than that: refused
// like any other refusal, nothing written; one that fits is written in
// place. The device holds 512 bytes; "{dev}" stands for its path.
struct BlockDeviceCase {
    std::string name;
    unsigned offset; // of the device record; the image ends 16 bytes later
    bool toStandardOutput;
    int status;
    std::string err;
};

class BlockDevice : public ::testing::TestWithParam<BlockDeviceCase> {};

TEST_P(BlockDevice, ImageAgainstItsSize)
{
    const BlockDeviceCase& c = GetParam();
    TempDir dir;
    const LoopDevice device(dir, 512);
    IDPLATE_NEED_LOOP_DEVICE(device);
    RunOptions options;
    if (c.toStandardOutput)
        options.stdoutPath = device.path();
    else
        options.args = {"-o", device.path()};
    const RunResult r = runMkimage(options, duKoAt(c.offset));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withPlaceholder(c.err, "{dev}", device.path()));
    std::string contents(512, '\xA5');
    if (c.status == 0)
        contents.replace(0, c.offset + 16, duKoImageAt(c.offset));
    EXPECT_EQ(readFile(device.path()), contents);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mkimage, BlockDevice,
    ::testing::Values(
        BlockDeviceCase{"LongerThanDevice", 600, false, 2, "Error: the image is 616 bytes long, {dev} holds 512\n"},
        BlockDeviceCase{"LongerByOneByte", 497, false, 2, "Error: the image is 513 bytes long, {dev} holds 512\n"},
        BlockDeviceCase{"LongerThanStandardOutput", 600, true, 2,
                        "Error: the image is 616 bytes long, /dev/stdout holds 512\n"},
        BlockDeviceCase{"FillsDevice", 496, false, 0, ""},
        BlockDeviceCase{"FitsStandardOutput", 256, true, 0, ""}),
    caseName<BlockDeviceCase>);
// clang-format on

// A binary image on a terminal is of no use and can upset it: refused
// before anything is read or written, with the way to do it instead.
TEST(Image, TerminalRefused)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    // Held open, so that the terminal's other end reads "nothing yet", not
    // a hang-up, once the run has closed it.
    const int held = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    for (const auto& args : {std::vector<std::string>{}, {"-o", "-"}}) {
        RunOptions options;
        options.args = args;
        options.stdoutPath = terminal;
        const RunResult r = runMkimage(options, kDuKo);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "Error: will not write the binary image to a terminal: use -o FILE or a "
                  "redirection\n");
    }
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char byte;
    EXPECT_EQ(::read(master, &byte, 1), -1) << "the image reached the terminal";
    EXPECT_EQ(errno, EAGAIN);
    ::close(held);
    ::close(master);
}

// -o does what a shell's redirection would let the user do, and no more.
TEST(OutputFile, ReadOnlyFileRefused)
{
    TempDir dir;
    const std::string out = dir.write("board.bin", std::string_view("the previous image"), 0444);
    RunOptions options;
    options.args = {"-o", out};
    if (canRunAsNobody()) {
        // Root may write anything: the file and its directory become
        // nobody's, who runs the builder.
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
        options.asNobody = true;
    }
    const RunResult r = runMkimage(options, kDuKo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: open " + out + ": permission denied\n");
    EXPECT_EQ(readFile(out), "the previous image");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"board.bin"});
}

// A replaced file keeps its mode, and its owner and group where the user
// may set them (root may); it is a new file all the same.
struct KeptCase {
    std::string name;
    unsigned mode;
    bool nobodys; // owned by user and group nobody, replaced by root
};

class ReplacedFile : public ::testing::TestWithParam<KeptCase> {};

TEST_P(ReplacedFile, KeepsModeOwnerAndGroup)
{
    const KeptCase& c = GetParam();
    if (c.nobodys && !canRunAsNobody())
        GTEST_SKIP() << "a file of another user needs root";
    TempDir dir;
    const std::string out = dir.write("board.bin", std::string_view("the previous image"));
    if (c.nobodys) {
        ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    const RunResult r = runMkimage({"-o", out}, kDuKo);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(out), kDuKoImage);
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"board.bin"});
}

INSTANTIATE_TEST_SUITE_P(Mkimage, ReplacedFile,
                         ::testing::Values(KeptCase{"PrivateFile", 0600, false},
                                           KeptCase{"GroupWritable", 0664, false},
                                           KeptCase{"AnotherUsersFile", 0640, true},
                                           // Set after the owner, which clears it.
                                           KeptCase{"SetGroupID", 02660, true}),
                         caseName<KeptCase>);

// A dangling symbolic link, or a chain of them: the file the last one
// names is created and the links stay, as a redirection does.
struct LinkCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links; // name, target ("{dir}")
    std::string created;
    std::vector<std::string> listing;
};

class DanglingLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DanglingLink, CreatesWhatItNames)
{
    const LinkCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/images").c_str(), 0755), 0);
    for (const auto& [name, target] : c.links)
        ASSERT_EQ(::symlink(withPlaceholder(target, "{dir}", dir.path()).c_str(),
                            (dir.path() + "/" + name).c_str()),
                  0);
    const RunResult r = runMkimage({"-o", dir.path() + "/current.bin"}, kDuKo);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir.path() + "/" + c.created), kDuKoImage);
    for (const auto& link : c.links) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir.path() + "/" + link.first).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first;
    }
    EXPECT_EQ(listing(dir.path()), c.listing);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mkimage, DanglingLink,
    ::testing::Values(
        LinkCase{"Relative", {{"current.bin", "board-1234.bin"}}, "board-1234.bin",
                 {"board-1234.bin", "current.bin", "images"}},
        LinkCase{"Absolute", {{"current.bin", "{dir}/images/board.bin"}}, "images/board.bin",
                 {"current.bin", "images"}},
        LinkCase{"ChainIntoDirectory", {{"current.bin", "latest"}, {"latest", "images/board.bin"}},
                 "images/board.bin", {"current.bin", "images", "latest"}}),
    caseName<LinkCase>);
// clang-format on

// A dangling link in a directory anyone may write, such as /tmp, made by
// another user, is not followed for root: it could point anywhere. The
// kernel refuses a redirection through it the same way.
TEST(OutputFile, PlantedLinkNotFollowed)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "a link of another user needs root";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string link = dir.path() + "/board.bin";
    ASSERT_EQ(::symlink((dir.path() + "/victim").c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const RunResult r = runMkimage({"-o", link}, kDuKo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: open " + link + ": permission denied\n");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"board.bin"});
}

// -o naming the description, by any name, would replace it by its own
// image: refused before anything is written.
struct SelfCase {
    std::string name;
    std::string output; // in the scratch directory
    bool fromStandardInput;
};

class DescriptionAsOutput : public ::testing::TestWithParam<SelfCase> {};

TEST_P(DescriptionAsOutput, Refused)
{
    const SelfCase& c = GetParam();
    TempDir dir;
    const std::string board = dir.write("board.json", kDuKo);
    ASSERT_EQ(::link(board.c_str(), (dir.path() + "/copy.json").c_str()), 0);
    ASSERT_EQ(::symlink("board.json", (dir.path() + "/link.json").c_str()), 0);
    const std::string out = dir.path() + "/" + c.output;
    RunOptions options;
    options.args = {"-o", out};
    if (c.fromStandardInput)
        options.stdinPath = board;
    else
        options.args.push_back(board);
    const RunResult r = runMkimage(options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + out + ": -o names the description file itself\n");
    EXPECT_EQ(readFile(board), kDuKo);
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"board.json", "copy.json", "link.json"}));
}

INSTANTIATE_TEST_SUITE_P(Mkimage, DescriptionAsOutput,
                         ::testing::Values(SelfCase{"SameName", "board.json", false},
                                           SelfCase{"HardLink", "copy.json", false},
                                           SelfCase{"SymbolicLink", "link.json", false},
                                           SelfCase{"StandardInput", "board.json", true}),
                         caseName<SelfCase>);

// The temporary file fits wherever the file's own name fits: names up to
// the 255 bytes a directory takes, new or replaced.
TEST(OutputFile, LongestNames)
{
    std::string accented;
    while (accented.size() < 254)
        accented += "\xC3\xA9";
    for (const std::string& name : {std::string(250, 'b'), std::string(255, 'b'), accented + "b"}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::to_string(name.size()) + "-byte name" +
                         (existing ? ", replaced" : ", new"));
            TempDir dir;
            const std::string out = dir.path() + "/" + name;
            if (existing)
                dir.write(name, std::string_view("the previous image"));
            const RunResult r = runMkimage({"-o", out}, kDuKo);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(readFile(out), kDuKoImage);
            EXPECT_EQ(listing(dir.path()), std::vector<std::string>{name});
        }
    }
}

// In a sticky directory the file may be written by anyone but replaced
// only by its owner: the rename fails, and the message says so.
TEST(OutputFile, FailedRenameNamed)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "another user's file needs root";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string out = dir.write("board.bin", std::string_view("the previous image"), 0666);
    RunOptions options;
    options.args = {"-o", out};
    options.asNobody = true;
    const RunResult r = runMkimage(options, kDuKo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: rename a temporary file to " + out + ": operation not permitted\n");
    EXPECT_EQ(readFile(out), "the previous image");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"board.bin"});
}

// Reading the description or writing the image fails: status 1 and the
// system's text. "{dir}" stands for a scratch directory.
struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    std::optional<std::string> stdoutPath = std::nullopt;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, StatusAndMessage)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(withPlaceholder(arg, "{dir}", dir.path()));
    RunOptions options;
    options.args = args;
    options.stdoutPath = c.stdoutPath;
    const RunResult r = runMkimage(options, kDuKo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withPlaceholder(c.err, "{dir}", dir.path()));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mkimage, Failures,
    ::testing::Values(
        FailureCase{"MissingFile", {"{dir}/board.json"}, "Error: open {dir}/board.json: no such file or directory\n"},
        FailureCase{"DirectoryAsDescription", {"{dir}"}, "Error: read {dir}: is a directory\n"},
        FailureCase{"FullStandardOutput", {}, "Error: write /dev/stdout: no space left on device\n", "/dev/full"},
        FailureCase{"FullDevice", {"-o", "/dev/full"}, "Error: write /dev/full: no space left on device\n"},
        FailureCase{"OutputInMissingDirectory", {"-o", "{dir}/no/board.bin"},
                    "Error: open {dir}/no/board.bin: no such file or directory\n"},
        FailureCase{"DirectoryAsOutput", {"-o", "{dir}"}, "Error: open {dir}: is a directory\n"}),
    caseName<FailureCase>);
// clang-format on

// ---------------------------------------------------------------------------
// The round trip: random boards of both variants through idplate-mkimage
// and then idplate, whose report must give back every value of the
// description byte for byte, and whose image must be the one the tests'
// own builder makes. IDPLATE_ROUNDTRIP_SEED replays a run.

// One character of a random text: its bytes, how the report writes it, and
// the ways a description may spell it.
struct Char {
    std::string bytes;
    std::string report;
    std::vector<std::string> spellings;
};

std::string hex4(unsigned unit, bool upper)
{
    char text[7];
    std::snprintf(text, sizeof text, upper ? "\\u%04X" : "\\u%04x", unit);
    return text;
}

// Every character a text of a description may hold: printable ASCII first,
// then a few beyond it. Control characters and U+FFFD are refused in a text.
std::vector<Char> characters()
{
    std::vector<Char> chars;
    for (unsigned c = 0x20; c < 0x7F; ++c) {
        Char ch{std::string(1, static_cast<char>(c)), "", {}};
        switch (c) {
        case '"': ch.report = "\\\""; break;
        case '\\': ch.report = "\\\\"; break;
        case '<':
        case '>':
        case '&': ch.report = hex4(c, false); break;
        default: ch.report = ch.bytes; break;
        }
        // The plain spelling first: the character itself, or its short
        // escape.
        if (ch.report.size() == 2)
            ch.spellings.push_back(ch.report);
        else if (c != '"' && c != '\\')
            ch.spellings.push_back(ch.bytes);
        ch.spellings.push_back(hex4(c, false));
        ch.spellings.push_back(hex4(c, true));
        if (c == '/')
            ch.spellings.push_back("\\/");
        chars.push_back(ch);
    }
    // Beyond ASCII, U+2028 and U+2029 escaped in the report; a character
    // outside the BMP is spelled as a surrogate pair.
    chars.push_back({"\xC3\xA9", "\xC3\xA9", {"\xC3\xA9", "\\u00e9", "\\u00E9"}});
    chars.push_back({"\xE2\x82\xAC", "\xE2\x82\xAC", {"\xE2\x82\xAC", "\\u20ac"}});
    chars.push_back({"\xE2\x80\xA8", "\\u2028", {"\xE2\x80\xA8", "\\u2028"}});
    chars.push_back({"\xE2\x80\xA9", "\\u2029", {"\xE2\x80\xA9", "\\u2029"}});
    chars.push_back({"\xF0\x9F\x98\x80",
                     "\xF0\x9F\x98\x80",
                     {"\xF0\x9F\x98\x80", "\\ud83d\\ude00", "\\uD83D\\uDE00"}});
    return chars;
}

// Printable ASCII, the first entries of characters().
constexpr unsigned kASCII = 0x7F - 0x20;

// Whether the text is white space alone: blanks, U+2028 and U+2029 are the
// only white space among characters().
bool onlyBlanks(std::string bytes)
{
    for (const char* blank : {" ", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        for (auto at = bytes.find(blank); at != std::string::npos; at = bytes.find(blank))
            bytes.erase(at, std::string_view(blank).size());
    return bytes.empty();
}

struct Text {
    std::string bytes;
    std::string report;      // JSON string as the report writes it
    std::string description; // JSON string as the description spells it
};

class RandomBoards {
public:
    explicit RandomBoards(std::uint64_t seed) : rng_(seed) {}

    struct Board {
        std::string description;
        std::string report;
        Bytes image;
    };
    Board next();

private:
    unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 1; }

    // Mostly the plain spelling, now and then any other.
    void append(Text& t, const Char& c)
    {
        t.bytes += c.bytes;
        t.report += c.report;
        t.description += c.spellings[coin() ? 0 : below(static_cast<unsigned>(c.spellings.size()))];
    }
    // Text of exactly length bytes: mostly printable ASCII, now and then a
    // character beyond ASCII.
    Text text(std::size_t length)
    {
        Text t;
        while (t.bytes.size() < length) {
            const unsigned at = below(8) == 0
                                    ? kASCII + below(static_cast<unsigned>(chars_.size()) - kASCII)
                                    : below(kASCII);
            if (t.bytes.size() + chars_[at].bytes.size() <= length)
                append(t, chars_[at]);
        }
        return t;
    }
    std::array<std::uint8_t, 6> mac(std::vector<std::array<std::uint8_t, 6>>& used,
                                    std::string& spelled, std::string& report);

    std::mt19937_64 rng_;
    const std::vector<Char> chars_ = characters();
};

std::array<std::uint8_t, 6> RandomBoards::mac(std::vector<std::array<std::uint8_t, 6>>& used,
                                              std::string& spelled, std::string& report)
{
    std::array<std::uint8_t, 6> address{};
    do {
        for (auto& b : address)
            b = static_cast<std::uint8_t>(below(256));
        address[0] &= 0xFE;
    } while (address == std::array<std::uint8_t, 6>{} ||
             std::find(used.begin(), used.end(), address) != used.end());
    used.push_back(address);
    static constexpr char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
    spelled = report = "\"";
    for (std::size_t i = 0; i < 6; ++i) {
        for (unsigned nibble : {unsigned{address[i]} >> 4, unsigned{address[i]} & 0xFu}) {
            spelled += (coin() ? upper : lower)[nibble];
            report += lower[nibble];
        }
        spelled += i < 5 ? ":" : "";
        report += i < 5 ? ":" : "";
    }
    spelled += '"';
    report += '"';
    return address;
}

RandomBoards::Board RandomBoards::next()
{
    const bool wiZu = coin();
    const std::size_t deviceSize = wiZu ? 32 : 16;
    // report: every member in the report's order; description: the
    // members a description needs, the computed ones now and then, in any
    // order and spelling.
    std::vector<std::pair<std::string, std::string>> report[2], description[2];
    auto member = [&](int object, const std::string& key, const std::string& reportValue,
                      const std::string& descriptionValue, bool optional = false) {
        report[object].emplace_back(key, reportValue);
        if (!optional || coin())
            description[object].emplace_back(key, descriptionValue);
    };

    ProductAgnosticEeprom common = validCommon();
    Text manufacturer;
    append(manufacturer, chars_[below(kASCII)]); // "KYX", any one byte, variant
    Text maker{"KYX" + manufacturer.bytes + (wiZu ? "WI-ZU" : "DU-KO"),
               "KYX" + manufacturer.report + (wiZu ? "WI-ZU" : "DU-KO"),
               "KYX" + manufacturer.description + (wiZu ? "WI-ZU" : "DU-KO")};
    const Text rest = text(below(40));
    maker = {maker.bytes + rest.bytes, maker.report + rest.report,
             maker.description + rest.description};
    Text serial;
    do
        serial = text(1 + below(32));
    while (onlyBlanks(serial.bytes));
    common.ManufacturerInfo = textField<48>(maker.bytes);
    common.SerialNumber = textField<32>(serial.bytes);
    common.HWRevisionMajor = static_cast<std::uint8_t>(below(256));
    common.HWRevisionMinor = static_cast<std::uint8_t>(below(256));
    const unsigned year = 2000 + below(100), month = 1 + below(12);
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned day = 1 + below(kDays[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0));
    char date[16], stored[16];
    std::snprintf(date, sizeof date, "\"%02u.%02u.%04u\"", day, month, year);
    std::snprintf(stored, sizeof stored, "%02u%02u%02u", year % 100, month, day);
    common.Date = textField<6>(stored);
    // Mostly near the first record; now and then anywhere up to the last
    // offset the record fits at.
    const unsigned last = 65536 - static_cast<unsigned>(deviceSize);
    common.ProductSpecificEepromOffset =
        static_cast<std::uint16_t>(below(4) == 0 ? 104 + below(last - 104 + 1) : 104 + below(400));

    std::vector<std::array<std::uint8_t, 6>> macs;
    std::string macSpelled[4], macReport[4];
    common.MAC0 = mac(macs, macSpelled[0], macReport[0]);
    KyxDuKoSpecificEeprom duKo = validDuKo();
    KyxWiZuSpecificEeprom wiZuRecord = validWiZu();
    const auto ram = static_cast<std::uint8_t>(below(256));
    duKo.MAC1 = wiZuRecord.MAC1 = mac(macs, macSpelled[1], macReport[1]);
    if (wiZu) {
        wiZuRecord.MAC2 = mac(macs, macSpelled[2], macReport[2]);
        wiZuRecord.MAC3 = mac(macs, macSpelled[3], macReport[3]);
    }
    duKo.RAMSizeGB = wiZuRecord.RAMSizeGB = ram;

    auto header = [&](int object, std::uint32_t crc, std::size_t size) {
        member(object, "crc32", "\"" + hexCRC(crc) + "\"", coin() ? "\"0x00000000\"" : "\"stale\"",
               true);
        member(object, "crcValid", "true", coin() ? "true" : "false", true);
        member(object, "version", "1", "1", true);
        member(object, "size", std::to_string(size), std::to_string(size), true);
    };
    auto number = [](unsigned n) { return std::to_string(n); };
    header(0, crcOf(encode(common)), 104);
    member(0, "manufacturerInfo", "\"" + maker.report + "\"", "\"" + maker.description + "\"");
    member(0, "serialNumber", "\"" + serial.report + "\"", "\"" + serial.description + "\"");
    member(0, "hwRevisionMajor", number(common.HWRevisionMajor), number(common.HWRevisionMajor));
    member(0, "hwRevisionMinor", number(common.HWRevisionMinor), number(common.HWRevisionMinor));
    member(0, "date", date, date);
    member(0, "mac0", macReport[0], macSpelled[0]);
    member(0, "productSpecificEepromOffset", number(common.ProductSpecificEepromOffset),
           number(common.ProductSpecificEepromOffset));
    header(1, wiZu ? crcOf(encode(wiZuRecord)) : crcOf(encode(duKo)), deviceSize);
    for (int i = 1; i <= (wiZu ? 3 : 1); ++i)
        member(1, "mac" + std::to_string(i), macReport[i], macSpelled[i]);
    member(1, "ramSizeGB", number(ram), number(ram));

    BoardJSON reportJSON, descriptionJSON;
    for (int object = 0; object < 2; ++object) {
        const std::string name = object == 0 ? "common" : "deviceSpecific";
        for (const auto& [key, value] : report[object])
            reportJSON.add(name, key, value);
        std::shuffle(description[object].begin(), description[object].end(), rng_);
        for (const auto& [key, value] : description[object])
            descriptionJSON.add(name, key, value);
    }
    return {descriptionJSON.text(), reportJSON.text(),
            wiZu ? imageOf(common, wiZuRecord) : imageOf(common, duKo)};
}

std::uint64_t roundTripSeed()
{
    if (const char* seed = std::getenv("IDPLATE_ROUNDTRIP_SEED"))
        return std::strtoull(seed, nullptr, 0);
    return std::random_device{}();
}

TEST(RoundTrip, RandomBoards)
{
    const std::uint64_t seed = roundTripSeed();
    // Each board is two runs; under an emulator a run costs some tens of
    // milliseconds, and the native suite has already covered the values.
    // IDPLATE_ROUNDTRIP_BOARDS sets the count (the sanitizer build, whose
    // runs cost several times a native one, takes fewer).
    int boards = emulated() ? 100 : 2000;
    if (const char* count = std::getenv("IDPLATE_ROUNDTRIP_BOARDS"))
        boards = std::atoi(count);
    ASSERT_GT(boards, 0) << "IDPLATE_ROUNDTRIP_BOARDS";
    RandomBoards random(seed);
    TempDir dir;
    int failures = 0;
    for (int i = 0; i < boards && failures < 3; ++i) {
        const RandomBoards::Board board = random.next();
        SCOPED_TRACE("board " + std::to_string(i) + " of seed " + std::to_string(seed) +
                     " (IDPLATE_ROUNDTRIP_SEED replays it):\n" + board.description);
        // Half from standard input, half from a file.
        const RunResult made = i % 2 ? runMkimage(RunOptions{}, board.description)
                                     : runMkimage({dir.write("board.json", board.description)});
        EXPECT_EQ(made.status, 0);
        EXPECT_EQ(made.err, "");
        EXPECT_EQ(made.out, textOf(board.image));
        const RunResult read =
            runIdplate({"-sysfs-path", dir.write("eeprom", std::string_view(made.out))});
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(read.out, board.report);
        failures += ::testing::Test::HasFailure() ? 1 : 0;
    }
}

} // namespace
