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
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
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

// SIGTERM and SIGINT, blocked and read from a descriptor by a thread of
// their own, which requests the stop of the run's pass: a receiver that
// hangs, or a program that does, is given up at once, not a try (or a
// batch of them) later, so that a service manager's stop does not wait
// on it.
class StopSignals {
public:
    static Result<std::unique_ptr<StopSignals>> open()
    {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // Blocked in this thread before any other starts (libcurl's
        // resolver threads too): every thread leaves them to the signalfd.
        if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0)
            return Error::fromErrno("block", "SIGTERM and SIGINT", errno);
        const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
        if (signals < 0)
            return Error::fromErrno("open", "a signalfd", errno);
        const int over = ::eventfd(0, EFD_CLOEXEC);
        if (over < 0) {
            const int code = errno;
            ::close(signals);
            return Error::fromErrno("open", "an eventfd", code);
        }
        return std::unique_ptr<StopSignals>(new StopSignals(signals, over));
    }
    ~StopSignals()
    {
        const std::uint64_t one = 1;
        while (::write(over_, &one, sizeof one) < 0 && errno == EINTR) {}
        watcher_.join();
        ::close(over_);
        ::close(signals_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Requested once SIGTERM or SIGINT has come.
    std::stop_token token() const { return stop_.get_token(); }

    // Whether a stop came, or comes within timeout.
    bool waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return came_.wait_for(lock, timeout, [this] { return stop_.stop_requested(); });
    }

private:
    StopSignals(int signals, int over)
            : signals_(signals), over_(over), watcher_([this] { watch(); })
    {}

    // Until a signal comes or the run is over.
    void watch()
    {
        pollfd watched[2] = {{signals_, POLLIN, 0}, {over_, POLLIN, 0}};
        int ready;
        do
            ready = ::poll(watched, 2, -1);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0 || (watched[0].revents & POLLIN) == 0)
            return;
        {
            const std::lock_guard lock(mutex_);
            stop_.request_stop();
        }
        came_.notify_all();
    }

    int signals_;
    int over_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable came_;
    std::thread watcher_;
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
    // Watched before the first claim: a stop that comes in a try ends it,
    // its event put back unmarked.
    std::unique_ptr<StopSignals> stop;
    if (follow) {
        auto signals = StopSignals::open();
        if (!signals)
            fail(signals.error());
        stop = std::move(signals).value();
    }
    auto ledger = line.openLedger();
    if (retryRejected)
        if (auto back = ledger->retryRejected(); !back)
            fail(back.error());

    LedgerOutbox outbox(*ledger, claimerName(hostName()));
    Sender sender(outbox, *deliverer.value());
    const auto noDeadline = std::chrono::steady_clock::time_point::max();
    const std::stop_token stopped = stop ? stop->token() : std::stop_token();
    for (;;) {
        if (auto sent = sender.sendDue(std::nullopt, noDeadline, stopped); !sent)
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
