/*
 * Runs programs in child processes and returns their output and exit status. Both ways in,
 * runPrivately and runWithInput, end in runChild, which forks, lets a function set up the child's
 * descriptors, user and limits, then reads both pipes until they close and waits for the process.
 * runPrivately gives the child its own /etc and an environment of PATH and the options alone;
 * runWithInput keeps the caller's environment and takes input from a temporary file. The binaries
 * under test run as copies that stagedCopy makes once per process and removes at exit.
 */
#include "runner.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef IDPLATE_BINARY
#error "IDPLATE_BINARY must name the binary under test"
#endif
#ifndef IDPLATE_MKIMAGE_BINARY
#error "IDPLATE_MKIMAGE_BINARY must name the image builder under test"
#endif
#ifndef IDPLATE_EMULATOR
// Without an emulator the list is empty. Otherwise its words are separated by semicolons, and
// targetCommand puts them before the program.
#define IDPLATE_EMULATOR ""
#endif

namespace testing_support {

namespace {

[[noreturn]] void childFail(const char* what)
{
    char message[256];
    int n =
        std::snprintf(message, sizeof message, "test runner: %s: %s\n", what, std::strerror(errno));
    if (n > 0)
        (void)!::write(STDERR_FILENO, message, static_cast<size_t>(n));
    // _exit, not exit: the child is a fork of the test process and must not run its exit handlers,
    // such as the one that deletes the staged binaries.
    _exit(127);
}

// The mode given to open is reduced by the umask, so fchmod sets it again at the end and the file
// gets exactly the bits asked for.
void writeFile(const std::string& path, const std::string& data, unsigned mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        childFail("create config");
    std::string_view rest = data;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0)
            childFail("write config");
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

void writeProcFile(const char* path, const std::string& data)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    // The data goes out in a single write because the kernel accepts only one write to a uid_map
    // or gid_map.
    if (fd < 0 || ::write(fd, data.data(), data.size()) < 0)
        childFail(path);
    ::close(fd);
}

// In the child: a mount namespace of its own with /etc overlaid by a tmpfs
// that holds the case's configuration.
void enterPrivateEtc(const RunOptions& options, const std::string& scratch)
{
    // Read before unshare: in a new user namespace without a map, getuid and getgid give only the
    // overflow ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
        // Not root: a user namespace grants the mount rights.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            childFail("unshare");
        // Without privileges the kernel refuses a write to gid_map until setgroups is denied, so
        // this comes first.
        writeProcFile("/proc/self/setgroups", "deny");
        // For user 1000 this is "0 1000 1": id 0 inside stands for 1000 outside, for a range of
        // one id.
        writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Mounts may be shared between namespaces by default; without this step those made below could
    // spread to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        childFail("make / private");
    // An overlay needs its upper and work directories on one file system. The tmpfs is seen only
    // in this namespace and goes with it, so the parent finds scratch empty and can remove it with
    // rmdir.
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
        childFail("mount tmpfs");
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    ::mkdir(upper.c_str(), 0755);
    ::mkdir(work.c_str(), 0755);
    ::mkdir((upper + "/idplate").c_str(), 0755);
    // For a kind that is neither File nor Directory nothing is created here, and the upper layer
    // holds just an empty idplate directory.
    const std::string configPath = upper + "/idplate/config.json";
    if (options.configKind == ConfigKind::File)
        writeFile(configPath, options.config, options.configMode);
    else if (options.configKind == ConfigKind::Directory)
        ::mkdir(configPath.c_str(), 0755);

    // The real /etc stays visible as the lower layer, except where the upper one has an entry of
    // the same name; writes go to the tmpfs.
    const std::string data = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", "/etc", "overlay", 0, data.c_str()) != 0)
        childFail("mount overlay on /etc");
    if (options.runDir && ::mount(options.runDir->c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
        childFail("bind a directory over /run");
    // Bound after the overlay, so that a mount point below /etc lies in the merged tree and is not
    // covered by it.
    for (const auto& [directory, mountPoint] : options.binds)
        if (::mount(directory.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
            childFail("bind a directory");
}

// In the child: standard output goes to the file at path.
void stdoutToFile(const std::string& path)
{
    // The descriptor itself closes at exec, but the copy dup2 makes does not carry that flag and
    // stays open as standard output.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        childFail("open stdout file");
    ::dup2(fd, STDOUT_FILENO);
}

// In the child: files may grow to limit bytes; a write across it is cut
// short, the next one fails with EFBIG instead of raising SIGXFSZ.
void limitFileSize(unsigned long limit)
{
    // The limit and the ignored signal both survive exec and so reach the program. Soft and hard
    // limit are equal, so a program without privileges cannot raise it again.
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
        childFail("setrlimit");
    ::signal(SIGXFSZ, SIG_IGN);
}

void splitInto(std::vector<std::string>& out, std::string_view list)
{
    while (!list.empty()) {
        auto semi = list.find(';');
        auto item = list.substr(0, semi);
        // Empty items are dropped: "a;;b" gives "a" and "b".
        if (!item.empty())
            out.emplace_back(item);
        if (semi == std::string_view::npos)
            break;
        list.remove_prefix(semi + 1);
    }
}

// In the child: from here on it runs as user nobody.
void dropToNobody()
{
    if (::setgroups(0, nullptr) != 0 && errno != EPERM)
        childFail("setgroups");
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        childFail("drop to nobody");
}

// Reads both pipes until the child pid has closed them; closes them. A
// child still running at the deadline is killed.
void collectOutput(int outFd, int errFd, RunResult& result, pid_t pid,
                   std::optional<unsigned> deadlineSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(deadlineSeconds.value_or(0));
    bool killed = false;
    std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // -1 lets poll wait without end: the case without a deadline, and also after the kill,
        // when only the rest of the output and the closing of the pipes are awaited.
        int timeout = -1;
        if (deadlineSeconds && !killed) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0
            // and count as expired too early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                timeout = static_cast<int>(left);
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // After a timeout no revents are set, so both are skipped and the deadline is looked
            // at again. poll ignores a negative descriptor, which is how a closed pipe stays in
            // the array.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            // A hang-up is handled by reading as well: what is still in the pipe comes first, and
            // then 0 marks its end.
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

int waitStatus(pid_t pid)
{
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    // As a shell reports it: a child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Forks a child that sets itself up with setUp(outFd, errFd), the write
// ends of its standard output and error pipes, and then execs (or fails
// with childFail). Collects both streams and the exit status.
template <typename SetUp>
RunResult runChild(SetUp&& setUp, std::optional<unsigned> deadlineSeconds = std::nullopt)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec leaves the program only the copies set up as its standard streams. With a
    // stray write end open in it, a closed stream would not look closed to the reader.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        std::abort();
    const pid_t pid = ::fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        setUp(outPipe[1], errPipe[1]);
        // A successful exec does not return, so coming back from setUp means it failed, with errno
        // still telling why.
        childFail("exec");
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    RunResult result;
    // The parent has closed its write ends by now, or the end of the output would not be seen.
    // Reading comes before waiting, since a child blocked on a full pipe would not exit.
    collectOutput(outPipe[0], errPipe[0], result, pid, deadlineSeconds);
    result.status = waitStatus(pid);
    return result;
}

// The argv or envp form of a list of texts: pointers into it, then null.
std::vector<char*> cStrings(std::vector<std::string>& texts)
{
    // The pointers are good only while texts lives and its strings stay unchanged.
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Copies from to to, mode 0755, or aborts: a run without its binary tests
// nothing.
void copyFile(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (in < 0 || out < 0) {
        std::perror(("test runner: copy " + from).c_str());
        std::abort();
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            std::abort();
        if (n == 0)
            break;
        // A write may take only part of the buffer, so the rest is tried again; an interrupted one
        // counts as zero bytes.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR)
                std::abort();
            done += w > 0 ? w : 0;
        }
    }
    ::fchmod(out, 0755);
    ::close(in);
    // close can still report a failed write. It must also come before the copy is run, as Linux
    // refuses to execute a file that is open for writing.
    if (::close(out) != 0)
        std::abort();
}

} // namespace

const std::string& stagedCopy(const std::string& path)
{
    static std::map<std::string, std::string> copies;
    static std::string dir;
    if (auto it = copies.find(path); it != copies.end())
        return it->second;
    if (dir.empty()) {
        // mkdtemp gives access to its owner alone; the 0755 set after it lets a child running as
        // nobody reach the copies.
        char name[] = "/tmp/idplate-bin-XXXXXX";
        if (!::mkdtemp(name)) {
            std::perror("test runner: mkdtemp");
            std::abort();
        }
        ::chmod(name, 0755);
        dir = name;
        // Depth first, so files go before their directory, and links are not followed. dir was
        // built before this registration and is still alive when the handler runs.
        std::atexit([] {
            ::nftw(
                dir.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
                FTW_DEPTH | FTW_PHYS);
        });
    }
    // The number keeps binaries of the same file name apart: "/build/idplate" copied first becomes
    // "0-idplate". Without a slash, npos + 1 is 0 and the whole path is used.
    const std::string copy =
        dir + "/" + std::to_string(copies.size()) + "-" + path.substr(path.find_last_of('/') + 1);
    copyFile(path, copy);
    // Inserting into a std::map moves no existing element, so references returned earlier stay
    // good.
    return copies.emplace(path, copy).first->second;
}

bool canRunAsNobody()
{
    return ::geteuid() == 0;
}

const std::string& idplateBinary()
{
    static const std::string path = IDPLATE_BINARY;
    return path;
}

const std::string& mkimageBinary()
{
    static const std::string path = IDPLATE_MKIMAGE_BINARY;
    return path;
}

bool emulated()
{
    // A list of nothing but semicolons counts as no emulator, in agreement with splitInto.
    return std::string_view(IDPLATE_EMULATOR).find_first_not_of(';') != std::string_view::npos;
}

RunResult runIdplate(std::vector<std::string> args)
{
    RunOptions options;
    options.args = std::move(args);
    return runIdplate(options);
}

std::vector<std::string> targetCommand(const std::string& program)
{
    std::vector<std::string> argv;
    // A list "emu;-L;/root" gives the command emu -L /root program, to which callers append the
    // program's own arguments.
    splitInto(argv, IDPLATE_EMULATOR);
    argv.push_back(program);
    return argv;
}

RunResult runIdplate(const RunOptions& options)
{
    std::vector<std::string> argv = targetCommand(stagedCopy(idplateBinary()));
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return runPrivately(std::move(argv), options);
}

RunResult runPrivately(std::vector<std::string> argv, const RunOptions& options)
{
    std::vector<std::string> env;
    // The caller's other variables are left out, so that they cannot change a case's outcome.
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : options.env)
        env.push_back(name + "=" + value);

    char scratchTemplate[] = "/tmp/idplate-etc-XXXXXX";
    const char* scratch = ::mkdtemp(scratchTemplate);
    if (!scratch) {
        std::perror("mkdtemp");
        std::abort();
    }

    RunResult result = runChild([&](int outFd, int errFd) {
        // Must come before dropToNobody, which gives up the right to mount. Paths opened after it
        // are looked up as the program will see them.
        enterPrivateEtc(options, scratch);
        const int input =
            ::open(options.stdinPath ? options.stdinPath->c_str() : "/dev/null", O_RDONLY);
        if (input < 0)
            childFail("open standard input");
        ::dup2(input, STDIN_FILENO);
        if (options.closeStdout) {
            ::close(STDOUT_FILENO);
        } else if (options.brokenPipe) {
            // The read end is closed before the program starts, so its first write to standard
            // output meets a pipe without a reader.
            int orphan[2];
            if (::pipe(orphan) != 0)
                childFail("pipe");
            ::close(orphan[0]);
            ::dup2(orphan[1], STDOUT_FILENO);
            ::close(orphan[1]);
        } else if (options.stdoutPath) {
            stdoutToFile(*options.stdoutPath);
        } else {
            ::dup2(outFd, STDOUT_FILENO);
        }
        ::dup2(errFd, STDERR_FILENO);
        // Dropped only after the input and output files are open, so these may be ones nobody
        // could not open; the working directory below, though, must be open to nobody.
        if (options.asNobody)
            dropToNobody();
        // Let the broken-pipe signal take its default course, as it would
        // for a shell pipeline.
        ::signal(SIGPIPE, SIG_DFL);
        if (options.fileSizeLimit)
            limitFileSize(*options.fileSizeLimit);
        if (options.workDir && ::chdir(options.workDir->c_str()) != 0)
            childFail("chdir");

        ::execvpe(argv[0].c_str(), cStrings(argv).data(), cStrings(env).data());
    });
    ::rmdir(scratch);
    return result;
}

RunResult scanQRCode(const std::string& png)
{
    // All symbologies are switched off and then QR alone back on, so another kind of barcode on
    // the label is not reported.
    return runProgram(
        {"zbarimg", "--nodbus", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png}, "");
}

bool labelToolsRequired()
{
    const char* ci = std::getenv("CI");
    const char* required = std::getenv("IDPLATE_LABEL_TOOLS_REQUIRED");
    // CI counts unless it is empty, "false" or "0", while the other variable counts only as
    // exactly "1".
    return (ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 &&
            std::strcmp(ci, "0") != 0) ||
           (required != nullptr && std::strcmp(required, "1") == 0);
}

bool haveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        // Empty entries, which a shell would read as the current directory, are passed over.
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

namespace {

// argv with input on standard input, through an unlinked file, so a large
// document cannot dead-lock against a child that has not started reading
// yet.
RunResult runWithInput(const std::vector<std::string>& argv, std::string_view input,
                       const RunOptions& options)
{
    char inputTemplate[] = "/tmp/idplate-input-XXXXXX";
    const int inputFd = ::mkostemp(inputTemplate, O_CLOEXEC);
    if (inputFd < 0)
        std::abort();
    ::unlink(inputTemplate);
    // Writing leaves the file offset at the end, and the child shares that offset; without the
    // rewind below it would read nothing.
    for (std::string_view rest = input; !rest.empty();) {
        const ssize_t n = ::write(inputFd, rest.data(), rest.size());
        if (n < 0)
            std::abort();
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::lseek(inputFd, 0, SEEK_SET);

    std::vector<std::string> args = argv;
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry)
        env.emplace_back(*entry);
    for (const auto& [name, value] : options.env)
        env.push_back(name + "=" + value);
    RunResult result = runChild(
        [&](int outFd, int errFd) {
            // A stdinPath takes the place of input, which is then written to the temporary file
            // but not read.
            if (options.stdinPath) {
                const int fd = ::open(options.stdinPath->c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    childFail("open stdin file");
                ::dup2(fd, STDIN_FILENO);
            } else {
                ::dup2(inputFd, STDIN_FILENO);
            }
            if (options.stdoutPath)
                stdoutToFile(*options.stdoutPath);
            else
                ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
            if (options.asNobody)
                dropToNobody();
            if (options.fileSizeLimit)
                limitFileSize(*options.fileSizeLimit);
            ::execvpe(args[0].c_str(), cStrings(args).data(), cStrings(env).data());
        },
        options.deadlineSeconds);
    ::close(inputFd);
    return result;
}

} // namespace

RunResult runProgram(const std::vector<std::string>& argv, std::string_view input)
{
    // Default options: no variables are added to the caller's environment.
    return runWithInput(argv, input, {});
}

RunResult runMkimage(const RunOptions& options, std::string_view input)
{
    // Runs with the real /etc, unlike runIdplate, because runWithInput sets up no mount namespace.
    std::vector<std::string> argv = targetCommand(stagedCopy(mkimageBinary()));
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return runWithInput(argv, input, options);
}

RunResult runMkimage(std::vector<std::string> args, std::string_view input)
{
    RunOptions options;
    options.args = std::move(args);
    return runMkimage(options, input);
}

} // namespace testing_support
