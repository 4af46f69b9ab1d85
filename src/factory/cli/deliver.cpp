// deliver: sends what is due in the outbox, once (for a timer) or, with
// -follow, as a service beside a floor of program runs until SIGTERM or
// SIGINT.
#include "cli.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/ledger_outbox.h"
#include "cli/notify_flags.h"
#include "delivery/sender.h"

#include "clock.h"
#include "fileio.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr FlagHelp kFlags[] = {
    kNotifyFlag,
    kNotifyArgFlag,
    kNotifyCaFlag,
    kNotifyTokenFlag,
    kNotifySecretFlag,
    {"-follow",
     "Stay up and send each event as it comes (every second), until\n"
     "SIGTERM or SIGINT"},
    {"-retry-rejected", "First put the rejected events back, to be sent again"},
};

// SIGTERM and SIGINT, blocked and read from a descriptor: a stop comes
// between two passes, never in the middle of a try.
class StopSignals {
public:
    static Result<StopSignals> open()
    {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
            return Error::fromErrno("block", "SIGTERM and SIGINT", errno);
        const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
        if (fd < 0)
            return Error::fromErrno("open", "a signalfd", errno);
        return StopSignals(fd);
    }
    StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~StopSignals()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Whether a stop came within timeout.
    bool waitFor(std::chrono::milliseconds timeout) const
    {
        pollfd watched{fd_, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

private:
    explicit StopSignals(int fd) : fd_(fd) {}
    int fd_;
};

// The claimer's name of a deliver run: its host's, which tells the senders
// of a floor apart in the outbox's rows.
std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "deliver";
    return std::string(name) + "/deliver";
}

// What is left once the run is over: status 0 when nothing waits, else 1
// with one line on standard error.
int leftOver(Ledger& ledger)
{
    auto summary = ledger.outboxSummary(utcNow());
    if (!summary)
        fail(summary.error());
    const std::uint64_t pending = summary.value().pending, rejected = summary.value().rejected;
    if (pending == 0 && rejected == 0)
        return 0;
    const std::string line = "idplate-factory: left in the outbox: " + std::to_string(pending) +
                             " pending, " + std::to_string(rejected) + " rejected\n";
    (void)writeAll(STDERR_FILENO, line);
    return 1;
}

int run(const Command& command, int argc, const char* const* argv)
{
    NotifyFlags notify;
    bool follow = false, retryRejected = false;
    std::vector<FlagSpec> specs = notify.specs();
    specs.push_back({"follow", nullptr, nullptr, &follow});
    specs.push_back({"retry-rejected", nullptr, nullptr, &retryRejected});
    const CommandLine line(command, argc, argv, std::move(specs), 0);
    auto deliverer = notify.open();
    if (!deliverer)
        fail(deliverer.error());
    // After open, which refuses a -notify-arg and the like without -notify.
    line.require("notify", notify.destination);
    // Blocked before the first claim, so that a stop never lands in a try.
    std::optional<StopSignals> stop;
    if (follow) {
        auto signals = StopSignals::open();
        if (!signals)
            fail(signals.error());
        stop.emplace(std::move(signals).value());
    }
    auto ledger = line.openLedger();
    if (retryRejected)
        if (auto back = ledger->retryRejected(); !back)
            fail(back.error());

    LedgerOutbox outbox(*ledger, claimerName(hostName()));
    Sender sender(outbox, *deliverer.value());
    const auto noDeadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (auto sent = sender.sendDue(std::nullopt, noDeadline); !sent)
            fail(sent.error());
        if (!stop)
            return leftOver(*ledger);
        // Polled every second: an event a program run records, or a retry
        // come due, goes out within about a second.
        if (stop->waitFor(std::chrono::seconds(1)))
            return 0;
    }
}

} // namespace

constexpr Command kDeliverCommand = {
    "deliver",
    "-ledger L -notify DEST [-notify-arg ARG]... [-notify-ca FILE]\n"
    "[-notify-token-file FILE] [-notify-secret-file FILE] [-retry-rejected]\n"
    "[-follow]",
    "Usage: idplate-factory deliver -ledger L -notify DEST [notify flags]\n"
    "                               [-retry-rejected] [-follow]\n\n"
    "Delivers the events that wait in the ledger's outbox to the MES, in\n"
    "order: once, until nothing is due now (for a timer), or with -follow as a\n"
    "service until SIGTERM or SIGINT, looking every second. Status 0 when\n"
    "nothing is left pending or rejected (with -follow: a clean stop), 1 when\n"
    "some is, 2 refused.",
    kFlags,
    run,
};
