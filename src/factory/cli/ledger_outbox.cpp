#include "cli/ledger_outbox.h"

#include "clock.h"

#include <unistd.h>
#include <utility>

LedgerOutbox::LedgerOutbox(Ledger& ledger, std::string claimer, std::optional<PendingScope> counted)
        : ledger_(ledger), claimer_(std::move(claimer)), counted_(std::move(counted))
{}

Result<std::vector<ClaimedEvent>> LedgerOutbox::claim(std::size_t limit,
                                                      std::chrono::milliseconds lease,
                                                      const std::optional<std::string>& serial)
{
    // On the ledger's clock: a PostgreSQL server's, shared by the senders
    // of a floor, whose own clocks may be seconds apart.
    auto claimed = ledger_.claimOutbox(claimer_, limit,
                                       std::chrono::ceil<std::chrono::seconds>(lease), {}, serial);
    if (!claimed)
        return claimed.error();
    std::vector<ClaimedEvent> events;
    events.reserve(claimed.value().size());
    // The ledger counts a try at its mark: every one counted before a
    // claim failed (a delivered event is never claimed again).
    for (OutboxEvent& event : claimed.value())
        events.push_back({std::move(event.id), std::move(event.serial),
                          static_cast<unsigned>(event.tries), std::move(event.document)});
    return events;
}

Result<bool> LedgerOutbox::delivered(const std::string& id)
{
    return ledger_.outboxDelivered(id, utcNow());
}

Result<std::vector<bool>> LedgerOutbox::deliveredAll(const std::vector<std::string>& ids)
{
    return ledger_.outboxDeliveredAll(ids, utcNow());
}

Result<bool> LedgerOutbox::tryAgain(const std::string& id, const std::string& error,
                                    std::chrono::milliseconds delay)
{
    // The ledger keeps whole seconds: the wait rounded up, never shorter;
    // due on the ledger's clock, as claims compare it.
    return ledger_.outboxTryAgainAfter(id, error, std::chrono::ceil<std::chrono::seconds>(delay),
                                       claimer_);
}

Result<bool> LedgerOutbox::rejected(const std::string& id, unsigned status,
                                    const std::string& answer, const std::string& error)
{
    return ledger_.outboxRejected(id, status, answer, error, claimer_);
}

std::optional<Error> LedgerOutbox::release(const std::vector<std::string>& ids)
{
    return ledger_.releaseOutbox(claimer_, ids);
}

Result<std::size_t> LedgerOutbox::waiting()
{
    if (counted_) {
        auto pending = ledger_.outboxPending(*counted_);
        if (!pending)
            return pending.error();
        return static_cast<std::size_t>(pending.value());
    }
    auto summary = ledger_.outboxSummary(utcNow());
    if (!summary)
        return summary.error();
    return static_cast<std::size_t>(summary.value().pending);
}

std::string claimerName(const std::string& station)
{
    return station + ":" + std::to_string(::getpid());
}
