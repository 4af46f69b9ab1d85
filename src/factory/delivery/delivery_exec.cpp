// exec:PATH destinations: each event hands its document to a program of
// the factory's on its standard input, the program's exit status 0 meaning
// delivered. The program is run directly (posix_spawn, never a shell),
// with the arguments the command line gave and the event's id in
// IDPLATE_EVENT_ID; the rest of its environment is the station's.
//
// It gets nothing else of the station: its standard output and error go
// to pipes the station reads (the first 4 KiB of each kept, for the
// error's text), never to the station's own streams, and every other
// descriptor is closed in it. It leads a process group of its own, so that
// at its time limit it is killed with whatever it started.
#include "deliverers.h"

#include "fileio.h"
#include "text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What is kept of each of the program's output streams.
constexpr std::size_t kOutputKept = 4096;
// What an error shows of the line the program wrote.
constexpr std::size_t kLineShown = 200;
constexpr std::string_view kEventIdVariable = "IDPLATE_EVENT_ID";

// A pipe's two ends, both close-on-exec. Neither is one of the standard
// descriptors 0, 1 and 2, which a station started with one of them closed
// would get from the kernel: the program's are made from these ends by
// dup2, and one end numbered 1 would be overwritten by another moved to 1
// before it is moved itself.
struct Pipe {
    Descriptor read;
    Descriptor write;
};

Descriptor aboveStandardStreams(int fd)
{
    if (fd > STDERR_FILENO)
        return Descriptor(fd);
    Descriptor low(fd);
    return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Result<Pipe> makePipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Error("make a pipe: " + errnoText(errno));
    Pipe pipe{aboveStandardStreams(ends[0]), aboveStandardStreams(ends[1])};
    if (pipe.read.get() < 0 || pipe.write.get() < 0)
        return Error("make a pipe: " + errnoText(errno));
    return pipe;
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The program, from its start until it is reaped, which happens on every
// path: at the end of deliver, or here, killed first, when deliver leaves
// early.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            killGroup();
            reap();
        }
    }

    pid_t pid() const { return pid_; }

    // SIGKILL to its process group, and to itself should it have left it.
    void killGroup() const
    {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Waits for its end: its wait status. A station that ignored SIGCHLD
    // would have its children reaped by the kernel and never learn how
    // they ended: that is an error, not an exit status 0.
    Result<int> reap()
    {
        int status = 0;
        int result;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        pid_ = -1;
        if (result < 0)
            return Error("learn how it ended: " + errnoText(errno));
        return status;
    }

private:
    pid_t pid_;
};

// SIGPIPE held off this thread while it writes to the program. A program
// that exits without reading its input makes the write fail with EPIPE,
// and the signal the kernel sends with it would end a station that does
// not ignore SIGPIPE. The signal such a write leaves pending on this
// thread is taken before the old mask comes back; one that was pending
// already stays.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
    ~PipeSignalHeld()
    {
        if (!wasPending_) {
            const timespec now{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_;
};

// What posix_spawn does in the program before it starts: the pipes
// become its standard streams, every other descriptor is closed (one the
// station opened without O_CLOEXEC too), it leads a process group of its
// own, and it starts with no signal blocked and every one at its default
// (the sender's thread blocks some, and the station ignores SIGPIPE).
class SpawnSetup {
public:
    SpawnSetup()
    {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }

    // 0, or the errno of the first step that could not be set up.
    int prepare(int input, int output, int errors)
    {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        for (const int error : {
                 ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO),
                 ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO),
                 ::posix_spawn_file_actions_adddup2(&actions_, errors, STDERR_FILENO),
                 ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1),
                 ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP |
                                                              POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF),
                 ::posix_spawnattr_setpgroup(&attributes_, 0),
                 ::posix_spawnattr_setsigmask(&attributes_, &none),
                 ::posix_spawnattr_setsigdefault(&attributes_, &all),
             })
            if (error != 0)
                return error;
        return 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// One of the program's output streams, read as it comes.
struct Output {
    Descriptor fd;
    std::string kept;

    bool open() const { return fd.get() >= 0; }

    // Reads what is there, keeping the first kOutputKept bytes; closed at
    // its end.
    void readSome()
    {
        char buffer[4096];
        ssize_t n;
        do {
            n = ::read(fd.get(), buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            fd.close();
            return;
        }
        const auto length = static_cast<std::size_t>(n);
        if (kept.size() < kOutputKept)
            kept.append(buffer, std::min(length, kOutputKept - kept.size()));
    }
};

// The first line of what the program wrote, quoted for a message and cut
// to kLineShown bytes (at a character's start); nothing when it wrote
// nothing.
std::string firstLineOf(std::string_view text)
{
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    if (text.size() > kLineShown) {
        std::size_t cut = kLineShown;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut);
    }
    return text.empty() ? std::string() : ": " + quote(text);
}

std::string asText(std::chrono::milliseconds duration)
{
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

std::string signalName(int signal)
{
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : std::to_string(signal);
}

Attempt tryAgain(std::string error)
{
    return {AttemptResult::TryAgain, std::move(error), 0, {}};
}

class ExecDeliverer final : public Deliverer {
public:
    ExecDeliverer(std::string path, std::vector<std::string> args,
                  std::chrono::milliseconds timeLimit)
            : path_(std::move(path)), args_(std::move(args)), timeLimit_(timeLimit),
              name_("exec:" + path_)
    {}

    Attempt deliver(const Delivery& delivery) override;
    const std::string& name() const override { return name_; }

private:
    std::string path_;
    std::vector<std::string> args_;
    std::chrono::milliseconds timeLimit_;
    std::string name_;
};

Attempt ExecDeliverer::deliver(const Delivery& delivery)
{
    if (!wellFormedEventId(delivery.eventId))
        return malformedEventId();
    auto input = makePipe();
    auto output = makePipe();
    auto errors = makePipe();
    for (const auto* pipe : {&input, &output, &errors})
        if (!*pipe)
            return tryAgain(pipe->error().wrap("run " + path_).message());

    std::vector<char*> argv{path_.data()};
    for (std::string& arg : args_)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The station's environment, with the event's id in place of any it
    // had there.
    std::string idSetting = std::string(kEventIdVariable) + "=" + delivery.eventId;
    std::vector<char*> environment;
    for (char** setting = environ; setting != nullptr && *setting != nullptr; ++setting)
        if (!(std::string_view(*setting).starts_with(kEventIdVariable) &&
              (*setting)[kEventIdVariable.size()] == '='))
            environment.push_back(*setting);
    environment.push_back(idSetting.data());
    environment.push_back(nullptr);

    SpawnSetup setup;
    if (const int error = setup.prepare(input.value().read.get(), output.value().write.get(),
                                        errors.value().write.get()))
        return tryAgain(Error::fromErrno("run", path_, error).message());
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, path_.c_str(), setup.actions(), setup.attributes(),
                                        argv.data(), environment.data()))
        return tryAgain(Error::fromErrno("run", path_, error).message());
    Child child(pid);
    input.value().read.close();
    output.value().write.close();
    errors.value().write.close();
    // The program's end, seen in the same poll as its pipes: a process it
    // left behind may hold them open long after it has gone.
    Descriptor ended(openProcessDescriptor(pid));
    if (ended.get() < 0)
        return tryAgain("watch " + path_ + ": " + errnoText(errno));
    Output outputs[2] = {{std::move(output.value().read), {}},
                         {std::move(errors.value().read), {}}};
    Descriptor& feed = input.value().write;
    if (!setNonBlocking(feed.get()) || !setNonBlocking(outputs[0].fd.get()) ||
        !setNonBlocking(outputs[1].fd.get()))
        return tryAgain("run " + path_ + ": " + errnoText(errno));

    PipeSignalHeld pipeSignal;
    std::string_view unsent = delivery.document;
    if (unsent.empty())
        feed.close();
    const auto ownLimit = Clock::now() + timeLimit_;
    const auto deadline = std::min(ownLimit, delivery.until);
    // A try that can be given up looks at its stop every tenth of a
    // second; the program's run takes that long anyway.
    const std::int64_t longestWait = delivery.stop.stop_possible() ? 100 : INT_MAX;
    bool exited = false;
    bool givenUp = false;
    while (!exited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        givenUp = delivery.stop.stop_requested();
        if (left.count() <= 0 || givenUp)
            break;
        pollfd watched[4] = {{ended.get(), POLLIN, 0},
                             {feed.get(), POLLOUT, 0},
                             {outputs[0].fd.get(), POLLIN, 0},
                             {outputs[1].fd.get(), POLLIN, 0}};
        // A closed one (-1) is passed over by poll.
        const int ready =
            ::poll(watched, 4, static_cast<int>(std::min<std::int64_t>(left.count(), longestWait)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return tryAgain("watch " + path_ + ": " + errnoText(errno));
        if (watched[1].revents != 0) {
            const ssize_t n = ::write(feed.get(), unsent.data(), unsent.size());
            if (n > 0)
                unsent.remove_prefix(static_cast<std::size_t>(n));
            // A program that stopped reading (EPIPE) has had what it
            // wanted; its exit status says whether it took the event.
            if (unsent.empty() || (n < 0 && errno != EINTR && errno != EAGAIN))
                feed.close();
        }
        // What it wrote before it ended is in its pipes by then, and seen
        // by the same poll: read before its end is taken.
        for (int i = 0; i < 2; ++i)
            if (watched[2 + i].revents != 0)
                outputs[i].readSome();
        exited = watched[0].revents != 0;
    }

    const bool timedOut = !exited;
    if (timedOut)
        child.killGroup();
    const auto reaped = child.reap();
    if (!reaped)
        return tryAgain(reaped.error().wrap("run " + path_).message());
    const int status = reaped.value();
    // What it said about it: its standard error, or else its output.
    const std::string said =
        firstLineOf(outputs[1].kept.empty() ? outputs[0].kept : outputs[1].kept);
    if (timedOut && givenUp)
        return tryAgain("killed as the sender stopped" + said);
    if (timedOut && deadline < ownLimit)
        return tryAgain("killed at the end of the sender's time" + said);
    if (timedOut)
        return tryAgain("killed at its time limit of " + asText(timeLimit_) + said);
    if (WIFSIGNALED(status))
        return tryAgain("killed by signal " + signalName(WTERMSIG(status)) + said);
    if (WEXITSTATUS(status) != 0)
        return tryAgain("exited with status " + std::to_string(WEXITSTATUS(status)) + said);
    return {AttemptResult::Delivered, {}, 0, {}};
}

} // namespace

Result<std::unique_ptr<Deliverer>> openExecDeliverer(const std::string& path,
                                                     const DeliveryOptions& options)
{
    if (path.empty())
        return refusal("-notify exec: names no program");
    const std::string name = "exec:" + path;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return refusal("-notify " + name + ": " + errnoText(errno));
    if (!S_ISREG(status.st_mode))
        return refusal("-notify " + name + ": not a regular file");
    // As the kernel decides at exec: for root too, which may run only
    // what has an execute bit.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
        return refusal("-notify " + name + ": not executable");
    return std::unique_ptr<Deliverer>(
        std::make_unique<ExecDeliverer>(path, options.args, options.timeLimit));
}
