// idplate-mkimage against targets that misbehave through the LD_PRELOAD
// shim (tests/faults/shim.c): a target that takes part of the image and
// refuses the rest, interrupted and one-byte writes; and the order of the
// calls that keep a replaced file whole across a power cut.
#include "board_json.h"
#include "cases.h"
#include "image.h"
#include "runner.h"

#include <cstdio>
#include <gtest/gtest.h>

#ifndef IDPLATE_FAULT_SHIM
#error "IDPLATE_FAULT_SHIM must name the fault-injection shim"
#endif

using namespace testing_support;

namespace {

using testing_support::PrintTo;

std::string textOf(const Bytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The DU-KO example board: 272 bytes, the device record at 256.
const std::string kDuKo = BoardJSON::duKo().text();
const std::string kDuKoImage = textOf(imageOf(validCommon(), validDuKo()));

RunOptions withShim(std::vector<std::string> args, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> faults, const std::string& log)
{
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"LD_PRELOAD", stagedCopy(IDPLATE_FAULT_SHIM)},
                   {"IDPLATE_FAULT_PATH", target},
                   {"IDPLATE_FAULT_LOG", log}};
    options.env.insert(options.env.end(), faults.begin(), faults.end());
    return options;
}

// Whether the shim's log says it ran and saw writes to the target.
bool shimWrote(const std::string& log)
{
    unsigned long reads = 0, preads = 0, injected = 0, writes = 0;
    return std::sscanf(readFile(log).c_str(), "reads=%lu preads=%lu injected=%lu writes=%lu",
                       &reads, &preads, &injected, &writes) == 4 &&
           writes > 0;
}

// The image goes to -o /dev/stdout, the runner's pipe: a target written in
// place whose size nobody can know, so what arrived shows on standard
// output.
struct TargetCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> faults;
    int status;
    std::string out; // the bytes that reached the target
    std::string err;
};

class TargetOfUnknownSize : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetOfUnknownSize, StatusAndMessage)
{
    const TargetCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.path() + "/shim.log";
    const RunResult r =
        runMkimage(withShim({"-o", "/dev/stdout"}, "/dev/stdout", c.faults, log), kDuKo);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(shimWrote(log)) << "the fault shim did not see the write (static binary?)";
}

const std::string kStdout = "Error: write /dev/stdout: ";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mkimage, TargetOfUnknownSize,
    ::testing::Values(
        // A driver's right: the whole image arrives all the same.
        TargetCase{"InterruptedWrites", {{"IDPLATE_FAULT_EINTR", "1"}}, 0, kDuKoImage, ""},
        TargetCase{"OneByteWrites", {{"IDPLATE_FAULT_ONE_BYTE", "1"}}, 0, kDuKoImage, ""},
        // Takes the first part, refuses the rest: the user is told what the
        // target now holds.
        TargetCase{"FullAfter100Bytes", {{"IDPLATE_FAULT_AFTER", "100"}, {"IDPLATE_FAULT_WRITE", "ENOSPC"}}, 1,
                   kDuKoImage.substr(0, 100),
                   kStdout + "no space left on device: the target now holds a partial image, "
                             "100 of 272 bytes written\n"},
        TargetCase{"OneByteWritesThenTooLarge",
                   {{"IDPLATE_FAULT_ONE_BYTE", "1"}, {"IDPLATE_FAULT_EINTR", "1"},
                    {"IDPLATE_FAULT_AFTER", "256"}, {"IDPLATE_FAULT_WRITE", "EFBIG"}}, 1,
                   kDuKoImage.substr(0, 256),
                   kStdout + "file too large: the target now holds a partial image, "
                             "256 of 272 bytes written\n"},
        // Nothing went out: no partial image to speak of.
        TargetCase{"RefusesTheFirstByte", {{"IDPLATE_FAULT_WRITE", "EIO"}}, 1, "",
                   kStdout + "input/output error\n"}),
    caseName<TargetCase>);
// clang-format on

// A replaced file reaches the disk before it takes the target's name: the
// temporary file is flushed, then renamed, once each and in that order.
TEST(ReplacedFile, FlushedBeforeRename)
{
    TempDir dir;
    const std::string out = dir.path() + "/board.bin";
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a file" : "a new file");
        if (existing)
            dir.write("board.bin", std::string_view("the previous image"));
        const std::string trace = dir.path() + "/trace";
        std::remove(trace.c_str());
        RunOptions options =
            withShim({"-o", out}, out, {{"IDPLATE_FAULT_TRACE", trace}}, dir.path() + "/log");
        const RunResult r = runMkimage(options, kDuKo);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFile(out), kDuKoImage);

        const std::string calls = readFile(trace);
        ASSERT_EQ(calls.rfind("fsync " + out + ".tmp", 0), 0u) << calls;
        const std::string temp = calls.substr(6, calls.find('\n') - 6);
        // The name is synced too, in the directory that holds it.
        EXPECT_EQ(calls, "fsync " + temp + "\nrename " + temp + " " + out + "\nfsync " +
                             dir.path() + "/\n");
    }
}

// A name of 255 bytes leaves no room for the temporary file's suffix: the
// temporary name is the name cut short, and cut between two characters,
// never inside one, so it is still UTF-8 as the name is. The names differ
// in where their two-byte characters start, so that one of them has a
// character across the cut whatever the length of the process ID in the
// suffix.
TEST(ReplacedFile, LongNameCutBetweenCharacters)
{
    std::string accented;
    while (accented.size() < 254)
        accented += "\xC3\xA9";
    for (const std::string& name : {accented + "b", "b" + accented}) {
        ASSERT_EQ(name.size(), 255u);
        TempDir dir;
        const std::string out = dir.path() + "/" + name;
        const std::string trace = dir.path() + "/trace";
        const RunResult r = runMkimage(
            withShim({"-o", out}, out, {{"IDPLATE_FAULT_TRACE", trace}}, dir.path() + "/log"),
            kDuKo);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(out), kDuKoImage);

        const std::string calls = readFile(trace);
        const std::string prefix = "fsync " + dir.path() + "/";
        ASSERT_EQ(calls.rfind(prefix, 0), 0u) << calls;
        const std::string temp = calls.substr(prefix.size(), calls.find('\n') - prefix.size());
        SCOPED_TRACE(temp);
        EXPECT_LE(temp.size(), 255u);
        const std::size_t cut = temp.find(".tmp");
        ASSERT_NE(cut, std::string::npos);
        EXPECT_EQ(temp.substr(0, cut), name.substr(0, cut));
        // The first byte left out starts a character.
        ASSERT_LT(cut, name.size());
        EXPECT_NE(static_cast<unsigned char>(name[cut]) & 0xC0, 0x80) << "cut at byte " << cut;
    }
}

} // namespace
