#include "cli/board_delivery.h"

#include "cli/ledger_outbox.h"
#include "delivery/sender.h"
#include "fileio.h"

#include <unistd.h>

namespace {

// The deliverer's bounds in the pass: a connection to a receiver on the
// factory's network takes milliseconds, so 2 s of the 5 is plenty; the
// rest is the longest one request may take.
constexpr std::chrono::milliseconds kPassConnect{2000};
constexpr std::chrono::milliseconds kPassTry = kBoardPass - kPassConnect;
// An event the pass claimed and had no time left to try waits out its
// lease before deliver takes it: three passes long, so that it is never
// taken from under the pass, and soon free for a deliver -follow beside.
constexpr std::chrono::milliseconds kPassLease = 3 * kBoardPass;
static_assert(kPassLease > kPassConnect + kPassTry + kPassTry,
              "a lease must outlast any one try of the pass, with room to mark it");

} // namespace

Result<std::unique_ptr<Deliverer>> openBoardPassDeliverer(const NotifyFlags& flags)
{
    auto asked = flags.options();
    if (!asked)
        return asked.error();
    if (!asked.value())
        return std::unique_ptr<Deliverer>();
    DeliveryOptions options = *asked.value();
    options.connectTimeout = kPassConnect;
    options.timeLimit = kPassTry;
    return openDeliverer(options);
}

void sendBoardEvents(Deliverer& deliverer, Ledger& ledger, const std::string& serial,
                     const std::string& station)
{
    LedgerOutbox outbox(ledger, claimerName(station));
    Sender sender(outbox, deliverer, {.lease = kPassLease, .longestTry = kPassConnect + kPassTry});
    // A fault of the ledger in the pass leaves what it did not mark
    // pending; the count that follows tells what waits either way.
    (void)sender.sendDue(serial, std::chrono::steady_clock::now() + kBoardPass);
    auto waiting = ledger.outboxPending({.serial = serial, .station = {}, .since = {}});
    if (!waiting)
        (void)writeAll(STDERR_FILENO, outboxUncountedLine(ledger.name(), waiting.error()));
    else if (waiting.value() > 0)
        (void)writeAll(STDERR_FILENO, outboxWaitLine(waiting.value(), ledger.name()));
}

std::string outboxWaitLine(std::size_t events, const std::string& ledger)
{
    const bool one = events == 1;
    return "idplate-factory: " + std::to_string(events) + (one ? " event waits" : " events wait") +
           " in the outbox of ledger " + ledger + "; idplate-factory deliver sends " +
           (one ? "it" : "them") + "\n";
}

std::string outboxUncountedLine(const std::string& ledger, const Error& error)
{
    return "idplate-factory: events may wait in the outbox of ledger " + ledger + " (" +
           error.message() + "); idplate-factory deliver sends them\n";
}
