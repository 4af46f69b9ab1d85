#include "cups_queue.h"

#include "deadline.h"
#include "fileio.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// What of lp's output is kept for a message; its own messages are a line.
constexpr std::size_t kOutputKept = 4096;
// And how much of it a message shows.
constexpr std::size_t kOutputShown = 200;

// PATH, or the system's default that posix_spawnp takes without one.
std::string searchPath()
{
    if (const char* path = std::getenv("PATH"))
        return path;
    std::string path(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (path.empty())
        return "/bin:/usr/bin";
    ::confstr(_CS_PATH, path.data(), path.size());
    path.pop_back(); // its terminating NUL
    return path;
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// lp while it runs. It runs in a process group of its own, which goes
// with it: killed and reaped when this goes, on every path, so that
// neither lp nor anything it started outlives the print.
class LpProcess {
public:
    LpProcess() = default;
    LpProcess(const LpProcess&) = delete;
    LpProcess& operator=(const LpProcess&) = delete;
    ~LpProcess()
    {
        if (pid_ > 0)
            reap();
    }

    // Starts program (lp, lpstat: looked up in PATH) with arguments.
    std::optional<Error> start(const std::string& program, std::vector<std::string> arguments);

    int ended() const { return ended_.get(); } // readable once lp has ended
    Descriptor& input() { return input_; }     // its standard input
    int output() const { return output_.get(); }

    // Kills what is left of lp's process group and waits for lp: its
    // status as waitpid gives it.
    int reap();

private:
    pid_t pid_ = 0;
    Descriptor ended_;
    Descriptor input_;
    Descriptor output_;
};

std::optional<Error> LpProcess::start(const std::string& program,
                                      std::vector<std::string> arguments)
{
    // The label goes to lp on a socket, not a pipe: send's MSG_NOSIGNAL
    // makes an lp that ends before it has read all of it a failed print,
    // where a pipe would raise SIGPIPE in the station.
    int input[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return Error("run " + program + ": socketpair: " + errnoText(errno), errno);
    input_ = Descriptor(input[0]);
    const Descriptor lpInput(input[1]);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return Error("run " + program + ": pipe: " + errnoText(errno), errno);
    output_ = Descriptor(output[0]);
    const Descriptor lpOutput(output[1]);
    if (!setNonBlocking(input_.get()) || !setNonBlocking(output_.get()))
        return Error("run " + program + ": fcntl: " + errnoText(errno), errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, lpInput.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, lpOutput.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, lpOutput.get(), STDERR_FILENO);
    // Whatever another part of the station left open without O_CLOEXEC
    // (a ledger, a chip) stays out of lp's hands.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // lp starts as from a shell: no signal blocked, none ignored (the
    // station ignores SIGPIPE, its threads block others).
    sigset_t none;
    sigset_t every;
    ::sigemptyset(&none);
    ::sigfillset(&every);
    ::sigdelset(&every, SIGKILL);
    ::sigdelset(&every, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &every);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                POSIX_SPAWN_SETPGROUP);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return Error("run " + program + ": " + errnoText(error), error);
    pid_ = pid;
    ended_ = Descriptor(openProcessDescriptor(pid_));
    if (ended_.get() < 0)
        return Error("run " + program + ": pidfd_open: " + errnoText(errno), errno);
    return std::nullopt;
}

int LpProcess::reap()
{
    // lp, ended or not, is not reaped yet, so its process group is still
    // its own to kill.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = 0;
    return status;
}

// lp's output as one line of a message: its lines joined by blanks, what
// does not print taken for a blank, at most kOutputShown bytes.
std::string oneLine(std::string_view output)
{
    std::string line;
    bool blank = false;
    while (!output.empty()) {
        const DecodedRune decoded = decodeRune(output);
        const std::string_view character = output.substr(0, decoded.width);
        output.remove_prefix(decoded.width);
        const bool malformed = decoded.rune == kReplacementChar && decoded.width == 1;
        if (malformed || !isPrint(decoded.rune) || isWhiteSpace(decoded.rune)) {
            blank = !line.empty();
            continue;
        }
        if (line.size() + blank + character.size() > kOutputShown) {
            line += "...";
            break;
        }
        if (blank)
            line += ' ';
        blank = false;
        line += character;
    }
    return line;
}

// Reads what lp has written so far, keeping the first kOutputKept bytes:
// false once its output has ended.
bool readOutput(int fd, std::string& kept)
{
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            kept.append(buffer, std::min(static_cast<std::size_t>(n), kOutputKept - kept.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: all there is for now. A failed read ends the output as
        // its end does: what was kept is all the message gets.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Sends lp what it takes now of the label from sent on: false once lp
// takes no more, having closed its standard input.
bool writeInput(int fd, std::string_view label, std::size_t& sent)
{
    return sendWhatItTakes(fd, label, sent) == 0;
}

std::string withOutput(std::string message, const std::string& output)
{
    const std::string shown = oneLine(output);
    return shown.empty() ? message : message + ": " + shown;
}

std::string signalText(int signal)
{
    const char* description = ::sigdescr_np(signal);
    std::string text = description ? description : "";
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "signal " + std::to_string(signal) + (text.empty() ? "" : " (" + text + ")");
}

} // namespace

CupsQueuePrinter::CupsQueuePrinter(std::string queue, const PrinterOptions& options)
        : queue_(std::move(queue)), options_(options), name_("lp:" + queue_)
{}

PrintResult CupsQueuePrinter::print(std::string_view zpl)
{
    const auto deadline = PrintClock::now() + options_.lpTimeout;
    LpProcess lp;
    if (auto err = lp.start("lp", {"-d", queue_, "-o", "raw"}))
        return {false, err->message()};
    std::size_t sent = 0;
    bool writing = true;
    bool reading = true;
    std::string output;
    for (bool ended = false; !ended;) {
        if (writing && sent == zpl.size()) {
            // Its end: lp reads its standard input to the end.
            lp.input().close();
            writing = false;
        }
        pollfd ready[] = {{lp.ended(), POLLIN, 0},
                          {reading ? lp.output() : -1, POLLIN, 0},
                          {writing ? lp.input().get() : -1, POLLOUT, 0}};
        const int n = pollUntil(ready, 3, deadline);
        if (n == 0) {
            if (reading)
                readOutput(lp.output(), output);
            return {false, withOutput("lp did not end within " + timeoutText(options_.lpTimeout) +
                                          " and was killed",
                                      output)};
        }
        if (n < 0)
            return {false, "wait for lp: poll: " + errnoText(errno)};
        if (ready[2].revents && !writeInput(lp.input().get(), zpl, sent)) {
            lp.input().close();
            writing = false;
        }
        if (ready[1].revents)
            reading = readOutput(lp.output(), output);
        ended = ready[0].revents != 0;
    }
    // What lp wrote before it ended is in the pipe, whoever else holds it.
    if (reading)
        readOutput(lp.output(), output);
    const int status = lp.reap();
    if (WIFSIGNALED(status))
        return {false, withOutput("lp was ended by " + signalText(WTERMSIG(status)), output)};
    if (WEXITSTATUS(status) != 0)
        return {false,
                withOutput("lp ended with status " + std::to_string(WEXITSTATUS(status)), output)};
    if (sent < zpl.size())
        return {false, "lp ended before it read the whole label (" + std::to_string(sent) + " of " +
                           std::to_string(zpl.size()) + " bytes)"};
    return {true, {}};
}

std::optional<Error> CupsQueuePrinter::probe()
{
    const auto deadline = PrintClock::now() + options_.lpTimeout;
    LpProcess lpstat;
    if (auto err = lpstat.start("lpstat", {"-a", queue_}))
        return err;
    lpstat.input().close();
    std::string output;
    for (bool reading = true;;) {
        pollfd ready[] = {{lpstat.ended(), POLLIN, 0}, {reading ? lpstat.output() : -1, POLLIN, 0}};
        const int n = pollUntil(ready, 2, deadline);
        if (n == 0)
            return Error("lpstat did not end within " + timeoutText(options_.lpTimeout) +
                         " and was killed");
        if (n < 0)
            return Error("wait for lpstat: poll: " + errnoText(errno), errno);
        if (ready[1].revents)
            reading = readOutput(lpstat.output(), output);
        if (ready[0].revents) {
            if (reading)
                readOutput(lpstat.output(), output);
            break;
        }
    }
    const int status = lpstat.reap();
    if (WIFSIGNALED(status))
        return Error(withOutput("lpstat was ended by " + signalText(WTERMSIG(status)), output));
    if (WEXITSTATUS(status) != 0)
        return Error(
            withOutput("lpstat ended with status " + std::to_string(WEXITSTATUS(status)), output));
    return std::nullopt;
}

bool lpInPath()
{
    const std::string path = searchPath();
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find(':', start), path.size());
        // An empty entry is the working directory, as for a shell.
        const std::string directory = end == start ? "." : path.substr(start, end - start);
        const std::string candidate = directory + "/lp";
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}
