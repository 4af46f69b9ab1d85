// Runs the built idplate the way a board runs it, but in a private mount
// namespace whose /etc is an overlay, so each case brings its own
// /etc/idplate/config.json (or none) without touching the machine's /etc;
// and the built idplate-mkimage with its input on standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

enum class ConfigKind {
    None,      // no /etc/idplate/config.json
    File,      // a file holding RunOptions::config
    Directory, // a directory in its place
};

struct RunOptions {
    std::vector<std::string> args;
    ConfigKind configKind = ConfigKind::None;
    std::string config;                                   // contents, for ConfigKind::File
    unsigned configMode = 0644;                           // permissions of the file
    bool asNobody = false;                                // drop to uid/gid 65534 before exec
    std::vector<std::pair<std::string, std::string>> env; // extra environment
    std::optional<std::string> stdoutPath; // send stdout to this file (e.g. /dev/full)
    bool closeStdout = false;              // start with standard output closed
    bool brokenPipe = false;               // standard output a pipe nobody reads
    // Limit on the size of files the run writes (RLIMIT_FSIZE), with
    // SIGXFSZ ignored: a write across it is cut short, the next one fails
    // with EFBIG.
    std::optional<unsigned long> fileSizeLimit;
    // A directory mounted over /run in the private namespace: what the run
    // leaves in /run stays there for the test to look at, and the
    // machine's /run is never touched.
    std::optional<std::string> runDir;
    // Further directories mounted over existing ones in the private
    // namespace, the same way: {directory of the test's, mount point}.
    std::vector<std::pair<std::string, std::string>> binds;
    // Standard input from this file: instead of the input text (runMkimage),
    // or of /dev/null (runPrivately).
    std::optional<std::string> stdinPath;
    // A run still going after this many seconds is killed (status 128 + 9),
    // so a test whose program waits for something that never comes fails
    // at once instead of at CTest's timeout.
    std::optional<unsigned> deadlineSeconds;
    // The working directory of the run, for paths given relative to it.
    std::optional<std::string> workDir;
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

RunResult runIdplate(const RunOptions& options);

// Shorthand: arguments only, no configuration file.
RunResult runIdplate(std::vector<std::string> args);

// Runs another program the way runIdplate runs idplate (options.args aside):
// argv[0] is a path, or a name looked up in PATH.
RunResult runPrivately(std::vector<std::string> argv, const RunOptions& options);

// The command that runs a program built for the target: the emulator and
// its options, if the build has one, then the program.
std::vector<std::string> targetCommand(const std::string& program);

// Runs another program (argv[0] looked up in PATH) with input on its
// standard input, outside any namespace; for checking documents with a
// real client such as jq. Status 127 when the program cannot be run.
RunResult runProgram(const std::vector<std::string>& argv, std::string_view input);

// Runs the built idplate-mkimage the same way, with options.args and input
// on its standard input; of the other options, env (added to the test's
// own environment), asNobody, stdoutPath, fileSizeLimit, stdinPath and
// deadlineSeconds apply. It reads no
// configuration, so it needs no namespace.
RunResult runMkimage(const RunOptions& options, std::string_view input = {});
// Shorthand: arguments and input only.
RunResult runMkimage(std::vector<std::string> args, std::string_view input = {});

// Whether the binaries under test run under an emulator (a cross build).
bool emulated();

// Whether name is an executable file in one of the PATH directories.
bool haveProgram(const std::string& name);

// Whether the outside tools that read the station's labels back (zbarimg,
// rsvg-convert) must be there: in CI (CI set) or when
// IDPLATE_LABEL_TOOLS_REQUIRED=1. Elsewhere a missing tool skips the case
// with the reason.
bool labelToolsRequired();

// What zbarimg reads from the QR code in the PNG file: its status, the
// code's text and its errors.
RunResult scanQRCode(const std::string& png);

// Skips the test (fails it where the tools are required) when program, from
// the named Debian package, is not installed.
#define NEED_LABEL_TOOL(program, package)                                                          \
    if (!testing_support::haveProgram(program)) {                                                  \
        if (testing_support::labelToolsRequired()) {                                               \
            FAIL() << program << " (Debian package " package ") is not installed";                 \
        }                                                                                          \
        GTEST_SKIP() << program << " (Debian package " package ") is not installed";               \
    }

// Whether runs asNobody are possible: only root can switch to another user.
// As a normal user the runner works in a user namespace that maps just one
// user, so cases that need a second one are skipped.
bool canRunAsNobody();

// Paths of the binaries under test, as built.
const std::string& idplateBinary();
const std::string& mkimageBinary();

// A copy of the file at path in a directory of the runner's own under /tmp,
// made once per process and removed at its exit. The checkout may sit where
// user nobody cannot reach it (a home directory of mode 0700) or under a
// name with blanks, which LD_PRELOAD cannot carry: runs use the copies.
const std::string& stagedCopy(const std::string& path);

} // namespace testing_support
