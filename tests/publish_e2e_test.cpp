// idplate-publish, the boot-time helper, under each shell a board may have
// (dash, BusyBox sh), running the built idplate. Every run has a private
// mount namespace whose /run is a directory of the test's, so what the helper
// leaves in /run/idplate can be looked at afterwards and the machine's /run
// is never touched.
#include "image.h"
#include "runner.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef IDPLATE_PUBLISH_SCRIPT
#error "IDPLATE_PUBLISH_SCRIPT must name the helper under test"
#endif
#ifndef IDPLATE_METRICS_BINARY
#error "IDPLATE_METRICS_BINARY must name the metrics writer the helper runs"
#endif

using namespace testing_support;

namespace {

// The shells, as the words that start them.
using Shell = std::vector<std::string>;

std::string shellName(const ::testing::TestParamInfo<Shell>& info)
{
    return info.param[0] == "busybox" ? "BusyBoxSh" : "Dash";
}

// What /run/idplate holds: every name in it.
std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return {"(cannot open " + dir + ")"};
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(d);
    return names;
}

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The whole file in one open, or nothing if it cannot be opened.
std::optional<std::string> readWhole(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            data.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return data;
}

class Publish : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override
    {
        if (!haveProgram(GetParam()[0]))
            GTEST_SKIP() << GetParam()[0] << " is not installed";
    }

    // Runs the helper with args, idplate's flags, in the private namespace.
    RunResult publish(const std::vector<std::string>& args,
                      const std::string& idplate = idplateBinary()) const
    {
        std::vector<std::string> argv = GetParam();
        argv.push_back(IDPLATE_PUBLISH_SCRIPT);
        argv.insert(argv.end(), args.begin(), args.end());
        return runPrivately(argv, options(idplate));
    }

    RunOptions options(const std::string& idplate) const
    {
        RunOptions o;
        o.env = {{"IDPLATE", idplate}, {"IDPLATE_METRICS", IDPLATE_METRICS_BINARY}};
        o.runDir = run_.path();
        // /var/lib/prometheus/node-exporter exists only where a test makes it.
        o.binds = {{varLib_.path(), "/var/lib"}};
        return o;
    }

    std::string published() const { return run_.path() + "/idplate/board.json"; }
    std::set<std::string> left() const { return namesIn(run_.path() + "/idplate"); }

    // Board images, under names with a blank in them.
    std::string image(const std::string& name, const Image& board) const
    {
        return images_.write(name + " board.bin", board.bytes());
    }
    // The document idplate prints for the image.
    static std::string documentOf(const std::string& image)
    {
        const RunResult r = runIdplate({"-sysfs-path", image});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The node exporter's textfile directory, made in the namespace's
    // /var/lib.
    std::string textfiles() const
    {
        const std::string dir = varLib_.path() + "/prometheus/node-exporter";
        ::mkdir((varLib_.path() + "/prometheus").c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        return dir;
    }

    TempDir images_;
    TempDir run_;    // the namespace's /run
    TempDir varLib_; // the namespace's /var/lib
};

TEST_P(Publish, DocumentAtMode0644)
{
    const std::string duKo = image("duko", duKoBoard());
    const RunResult r = publish({"-sysfs-path", duKo});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readWhole(published()), documentOf(duKo));
    EXPECT_EQ(modeOf(published()), 0644u);
    EXPECT_EQ(modeOf(run_.path() + "/idplate"), 0755u);
    EXPECT_EQ(left(), std::set<std::string>{"board.json"});
    // No node exporter here: nothing for it.
    EXPECT_EQ(namesIn(varLib_.path()), std::set<std::string>{});
}

TEST_P(Publish, ReplacesOlderDocument)
{
    const std::string duKo = image("duko", duKoBoard());
    const std::string wiZu = image("wizu", wiZuBoard());
    ASSERT_EQ(publish({"-sysfs-path", duKo}).status, 0);
    const RunResult r = publish({"-sysfs-path", wiZu});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readWhole(published()), documentOf(wiZu));
    EXPECT_EQ(modeOf(published()), 0644u);
    EXPECT_EQ(left(), std::set<std::string>{"board.json"});
}

// idplate fails: its status and its own message, no document, not even the
// one an earlier run published.
struct Failure {
    std::string name;
    int status;
    std::vector<std::string> args; // @IMAGE@: a DU-KO image with a broken CRC
};

const std::vector<Failure> kFailures = {
    {"CRCMismatch", 1, {"-sysfs-path", "@IMAGE@"}},
    {"NoNode", 1, {"-sysfs-path", "/nonexistent-idplate-node/eeprom"}},
    {"UnknownFlag", 2, {"-bus", "1"}},
    {"PositionalArgument", 2, {"@IMAGE@"}},
};

TEST_P(Publish, FailureLeavesNoDocument)
{
    const std::string duKo = image("duko", duKoBoard());
    KyxDuKoSpecificEeprom device = validDuKo();
    Bytes broken = encodeWithCRC(device);
    broken[15] ^= std::byte{0x01}; // Reserved, after the CRC was computed
    const std::string bad = images_.write(
        "bad board.bin", Image().put(0, encodeWithCRC(validCommon())).put(256, broken).bytes());

    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(publish({"-sysfs-path", duKo}).status, 0);
        ASSERT_EQ(left(), std::set<std::string>{"board.json"});
        std::vector<std::string> args = f.args;
        for (std::string& arg : args)
            if (arg == "@IMAGE@")
                arg = bad;
        const RunResult own = runIdplate(args);
        ASSERT_EQ(own.status, f.status) << own.err;
        const RunResult r = publish(args);
        EXPECT_EQ(r.status, f.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, own.err);
        EXPECT_EQ(left(), std::set<std::string>{});
    }
}

TEST_P(Publish, UnknownVariantPublishesNothing)
{
    ASSERT_EQ(publish({"-sysfs-path", image("duko", duKoBoard())}).status, 0);
    const RunResult r =
        publish({"-sysfs-path", image("other", duKoBoard(validCommon("KYX XY-ZW")))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(left(), std::set<std::string>{});
}

// Stopped while idplate runs: the temporary file goes, the published
// document stays as it was.
TEST_P(Publish, TerminatedRunLeavesNoTemporaryFile)
{
    const std::string duKo = image("duko", duKoBoard());
    ASSERT_EQ(publish({"-sysfs-path", duKo}).status, 0);
    // An idplate that has written part of a document when the service
    // manager stops the helper.
    const std::string stopped = images_.write("stopped idplate",
                                              std::string_view("#!/bin/sh\n"
                                                               "printf '{\\n  \"common\": {'\n"
                                                               "kill -TERM \"$PPID\"\n"),
                                              0755);
    const RunResult r = publish({"-sysfs-path", duKo}, stopped);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readWhole(published()), documentOf(duKo));
    EXPECT_EQ(left(), std::set<std::string>{"board.json"});
}

// A reader that keeps reading while the helper republishes, alternating
// two boards, sees one of the two complete documents every time.
TEST_P(Publish, ConcurrentReaderSeesOnlyWholeDocuments)
{
    const std::string duKo = image("duko", duKoBoard());
    const std::string wiZu = image("wizu", wiZuBoard());
    const std::string first = documentOf(duKo);
    const std::string second = documentOf(wiZu);
    ASSERT_EQ(publish({"-sysfs-path", duKo}).status, 0);

    std::atomic<bool> done{false};
    std::size_t reads[2] = {0, 0};
    std::optional<std::string> wrong;
    std::thread reader([&] {
        while (!done && !wrong) {
            const std::optional<std::string> seen = readWhole(published());
            if (seen == first)
                ++reads[0];
            else if (seen == second)
                ++reads[1];
            else
                wrong = seen ? "\"" + *seen + "\"" : "no document";
        }
    });

    std::string shell;
    for (const std::string& word : GetParam())
        shell += word + " ";
    const std::string loop =
        "i=0\n"
        "while [ \"$i\" -lt 100 ]; do\n"
        "    $0 \"$1\" -sysfs-path \"$3\" || exit\n"
        "    $0 \"$1\" -sysfs-path \"$2\" || exit\n"
        "    i=$((i + 1))\n"
        "done\n";
    std::vector<std::string> argv = GetParam();
    argv.insert(argv.end(), {"-c", loop, shell, IDPLATE_PUBLISH_SCRIPT, duKo, wiZu});
    const RunResult r = runPrivately(argv, options(idplateBinary()));
    done = true;
    reader.join();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wrong, std::nullopt);
    // Both documents were seen, so the reads overlapped the republishing.
    EXPECT_GT(reads[0], 0u);
    EXPECT_GT(reads[1], 0u);
    EXPECT_EQ(readWhole(published()), first);
    EXPECT_EQ(left(), std::set<std::string>{"board.json"});
}

// With the node exporter's textfile directory, each run leaves its metrics
// there, replaced whole: the identity of the board just published and a
// successful read; after a failed read, the failure alone; after a board of
// a variant idplate does not know, a successful read and no board.
TEST_P(Publish, MetricsForTheNodeExporter)
{
    const std::string dir = textfiles();
    const std::string prom = dir + "/idplate.prom";
    const std::string success =
        "# HELP idplate_read_success Whether the last read of the "
        "identification EEPROM succeeded.\n"
        "# TYPE idplate_read_success gauge\n"
        "idplate_read_success 1\n";
    const std::string failure = success.substr(0, success.size() - 2) + "0\n";

    RunResult r = publish({"-sysfs-path", image("wizu", wiZuBoard())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readWhole(prom),
              "# HELP idplate_board_info The board's identity, from its identification EEPROM.\n"
              "# TYPE idplate_board_info gauge\n"
              "idplate_board_info{serial=\"SN-000123\",variant=\"WI-ZU\",hw_revision=\"2.1\","
              "manufacture_date=\"17.05.2024\",mac0=\"02:1a:2b:3c:4d:5e\","
              "mac1=\"02:1a:2b:3c:4d:60\",mac2=\"02:1a:2b:3c:4d:61\","
              "mac3=\"02:1a:2b:3c:4d:62\"} 1\n" +
                  success);
    EXPECT_EQ(modeOf(prom), 0644u);

    r = publish({"-sysfs-path", "/nonexistent-idplate-node/eeprom"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: open /nonexistent-idplate-node/eeprom: no such file or directory\n");
    EXPECT_EQ(readWhole(prom), failure);

    r = publish({"-sysfs-path", image("other", duKoBoard(validCommon("KYX XY-ZW")))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readWhole(prom), success);
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"idplate.prom"});
}

// A metrics writer that fails: its message, and the run fails after a
// successful read (the document is published all the same), but keeps
// idplate's status after a failed one.
TEST_P(Publish, FailedMetricsWrite)
{
    const std::string dir = textfiles();
    ASSERT_EQ(::mkdir((dir + "/idplate.prom").c_str(), 0755), 0);
    const std::string duKo = image("duko", duKoBoard());
    const std::string message =
        "Error: open /var/lib/prometheus/node-exporter/idplate.prom: is a directory\n";
    RunResult r = publish({"-sysfs-path", duKo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(readWhole(published()), documentOf(duKo));

    r = publish({"-bus", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, runIdplate({"-bus", "1"}).err + message);
}

// A /run/idplate that anyone but root could change is refused before
// anything is written into it: there another user could swap the temporary
// file for a link between its creation and the write.
struct UnsafeDirectory {
    std::string name;
    unsigned mode;
    uid_t owner;
    bool symlink;
    std::string err;
};

const std::vector<UnsafeDirectory> kUnsafeDirectories = {
    {"GroupWritable", 0775, 0, false,
     "Error: /run/idplate is writable by group or others (drwxrwxr-x); refusing to publish "
     "there\n"},
    {"OthersWritable", 01757, 0, false,
     "Error: /run/idplate is writable by group or others (drwxr-xrwt); refusing to publish "
     "there\n"},
    {"OwnedByNobody", 0755, 65534, false,
     "Error: /run/idplate is owned by uid 65534, not root; refusing to publish there\n"},
    {"SymbolicLink", 0755, 0, true,
     "Error: /run/idplate is a symbolic link; refusing to publish there\n"},
};

TEST_P(Publish, UnsafeRunDirectoryRefused)
{
    const std::string duKo = image("duko", duKoBoard());
    for (const UnsafeDirectory& c : kUnsafeDirectories) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && !canRunAsNobody()) {
            std::cout << "skipped " << c.name << ": only root can give a directory away\n";
            continue;
        }
        TempDir run;
        const std::string real = run.path() + (c.symlink ? "/elsewhere" : "/idplate");
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
        }
        if (c.symlink) {
            ASSERT_EQ(::symlink("elsewhere", (run.path() + "/idplate").c_str()), 0);
        }

        std::vector<std::string> argv = GetParam();
        argv.insert(argv.end(), {IDPLATE_PUBLISH_SCRIPT, "-sysfs-path", duKo});
        RunOptions o = options(idplateBinary());
        o.runDir = run.path();
        const RunResult r = runPrivately(argv, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(namesIn(real), std::set<std::string>{});
        EXPECT_EQ(modeOf(real), c.mode);
    }
}

TEST_P(Publish, DocumentThatIsADirectoryFails)
{
    ASSERT_EQ(::mkdir((run_.path() + "/idplate").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(published().c_str(), 0755), 0);
    const RunResult r = publish({"-sysfs-path", image("duko", duKoBoard())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: /run/idplate/board.json is a directory\n");
    EXPECT_EQ(left(), std::set<std::string>{"board.json"});
    EXPECT_EQ(namesIn(published()), std::set<std::string>{});
}

// A full /run, here a file size limit that cuts idplate's write short: the
// message names the document, where idplate itself can only name its
// standard output, and no document is left, neither old nor partial.
TEST_P(Publish, FailedWriteNamesTheDocument)
{
    const std::string duKo = image("duko", duKoBoard());
    ASSERT_EQ(publish({"-sysfs-path", duKo}).status, 0);
    std::vector<std::string> argv = GetParam();
    argv.insert(argv.end(), {IDPLATE_PUBLISH_SCRIPT, "-sysfs-path", duKo});
    RunOptions o = options(idplateBinary());
    o.fileSizeLimit = 100;
    const RunResult r = runPrivately(argv, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: write /run/idplate/board.json: file too large\n");
    EXPECT_EQ(left(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Shells, Publish, ::testing::Values(Shell{"dash"}, Shell{"busybox", "sh"}),
                         shellName);

} // namespace
