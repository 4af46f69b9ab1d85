#include "sender.h"

#include <algorithm>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The least time left before a pass's deadline for a try to start: one
// with less could not connect and be answered, and would only count a
// failure and put the event's next try further off. A try cut at the
// deadline may end a little before it (libcurl's timer is not exact), and
// the next must not start in what is left.
constexpr std::chrono::milliseconds kShortestTry{100};
// What the ledger's lease may be short of the sender's: it keeps whole
// seconds (a test's short leases, a quarter of theirs).
constexpr std::chrono::milliseconds leaseMargin(std::chrono::milliseconds lease)
{
    return std::min(std::chrono::milliseconds(1000), lease / 4);
}

bool contains(const std::vector<std::string>& serials, const std::string& serial)
{
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

} // namespace

OutboxStore::~OutboxStore() = default;

Result<std::vector<bool>> OutboxStore::deliveredAll(const std::vector<std::string>& ids)
{
    std::vector<bool> taken;
    taken.reserve(ids.size());
    for (const std::string& id : ids) {
        auto marked = delivered(id);
        if (!marked)
            return marked.error();
        taken.push_back(marked.value());
    }
    return taken;
}

SendReport& SendReport::operator+=(const SendReport& other)
{
    claimed += other.claimed;
    delivered += other.delivered;
    triedAgain += other.triedAgain;
    rejected += other.rejected;
    untried += other.untried;
    lostLease += other.lostLease;
    full = other.full;
    return *this;
}

Sender::Sender(OutboxStore& store, Deliverer& deliverer, SenderTimes times)
        : store_(store), deliverer_(deliverer), times_(times), random_(std::random_device{}())
{}

Result<SendReport> Sender::sendBatch(const std::optional<std::string>& serial,
                                     Clock::time_point deadline, std::stop_token stop)
{
    SendReport report;
    if (stop.stop_requested() || Clock::now() + kShortestTry > deadline)
        return report;
    // The lease counts from before the claim, which may wait for the
    // ledger's lock, and a second short of it: the ledger keeps whole
    // seconds. A try never runs past the lease the ledger holds.
    const auto leaseEnd = Clock::now() + times_.lease - leaseMargin(times_.lease);
    auto claimed = store_.claim(kBatch, times_.lease, serial);
    if (!claimed)
        return claimed.error();
    const std::vector<ClaimedEvent>& events = claimed.value();
    report.claimed = events.size();
    report.full = events.size() >= kBatch;

    // The boards one of whose events did not go out: their later ones
    // wait, so that a receiver sees a board's events in order.
    std::vector<std::string> heldBoards;
    // The events not tried to an end, put back at the end of the pass
    // rather than left leased: another sender, or the next run (a deliver
    // after a stopped one, a station started again), takes them at once
    // instead of a lease later, and with the wait they had; a pass that
    // leaves some (a deadline, a stop, a lease without room) is rare
    // enough for the one write.
    std::vector<std::string> putBack;
    // The events delivered whose marks wait to be taken together, since
    // the first of them was.
    std::vector<std::string> taken;
    Clock::time_point firstTaken;
    const auto markTaken = [&]() -> std::optional<Error> {
        if (taken.empty())
            return std::nullopt;
        auto marked = store_.deliveredAll(taken);
        if (!marked)
            return marked.error();
        for (const bool took : marked.value())
            ++(took ? report.delivered : report.lostLease);
        taken.clear();
        return std::nullopt;
    };
    for (const ClaimedEvent& event : events) {
        const auto now = Clock::now();
        if (contains(heldBoards, event.serial) || now + kShortestTry > deadline ||
            stop.stop_requested() || now + times_.longestTry > leaseEnd) {
            ++report.untried;
            putBack.push_back(event.id);
            continue;
        }
        const Attempt attempt =
            deliverer_.deliver({event.id, event.document, std::min(deadline, leaseEnd), stop});
        // A try given up because the sender stops says nothing of the
        // receiver: the event is not marked. Nor is it put back: the
        // receiver may still be taking the request that was cut, so the
        // event stays leased, and goes again, under its id, once the lease
        // has run out.
        if (attempt.result == AttemptResult::TryAgain && stop.stop_requested()) {
            ++report.untried;
            heldBoards.push_back(event.serial);
            continue;
        }
        if (attempt.result == AttemptResult::Delivered) {
            if (taken.empty())
                firstTaken = Clock::now();
            taken.push_back(event.id);
            if (Clock::now() - firstTaken >= kMarksHeld)
                if (auto err = markTaken())
                    return *err;
            continue;
        }
        // The marks in the order of the tries.
        if (auto err = markTaken())
            return *err;
        heldBoards.push_back(event.serial);
        const bool again = attempt.result == AttemptResult::TryAgain;
        const Result<bool> marked =
            again ? store_.tryAgain(event.id, attempt.error,
                                    retryDelay(event.failedTries + 1, random_))
                  : store_.rejected(event.id, attempt.status,
                                    attempt.answer.substr(0, kRejectedAnswerKept), attempt.error);
        std::size_t& counted = again ? report.triedAgain : report.rejected;
        // A fault of the store: the rest stay leased, and are claimed
        // again when it runs out.
        if (!marked)
            return marked.error();
        ++(marked.value() ? counted : report.lostLease);
    }
    if (auto err = markTaken())
        return *err;
    if (!putBack.empty())
        if (auto err = store_.release(putBack))
            return *err;
    return report;
}

Result<SendReport> Sender::sendDue(const std::optional<std::string>& serial,
                                   Clock::time_point deadline, std::stop_token stop)
{
    SendReport total;
    for (;;) {
        auto batch = sendBatch(serial, deadline, stop);
        if (!batch)
            return batch.error();
        total += batch.value();
        // A claim holds one event of a board at a time: claimed again while
        // the last one delivered any, so that a board's next events go too.
        if (batch.value().claimed == 0 || batch.value().delivered == 0)
            return total;
    }
}

SenderThread::SenderThread(OutboxStore& store, Deliverer& deliverer, SenderTimes times)
        : store_(store), retryTick_(times.retryTick), passSpacing_(times.passSpacing),
          sender_(store, deliverer, times), thread_([this] { run(); })
{}

SenderThread::~SenderThread()
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        deadline_ = Clock::now();
    }
    giveUp_.request_stop();
    woken_.notify_one();
    thread_.join();
}

void SenderThread::wake()
{
    {
        const std::lock_guard lock(mutex_);
        if (wakeAsked_)
            return;
        wakeAsked_ = true;
    }
    woken_.notify_one();
}

void SenderThread::run()
{
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> lastPass;
    for (;;) {
        woken_.wait_for(lock, retryTick_, [this] { return wakeAsked_ || stopping_; });
        // The boards recorded meanwhile go in the same pass: their wakes
        // find one asked for already.
        if (lastPass)
            woken_.wait_until(lock, *lastPass + passSpacing_, [this] { return stopping_; });
        wakeAsked_ = false;
        lastPass = Clock::now();
        const bool finishing = stopping_;
        const auto deadline = deadline_;
        lock.unlock();
        // A fault of the store (a ledger that went away for a moment) is
        // tried again at the next pass; the events it did not mark stay
        // pending. A full claim is followed at once; otherwise what a
        // claim could not take (a board's next event, held out while its
        // earlier one was pending) and the boards recorded meanwhile go
        // in the next pass, a spacing on, not in a claim each.
        auto sent = sender_.sendBatch(std::nullopt, deadline, giveUp_.get_token());
        while (sent && sent.value().full && sent.value().delivered > 0)
            sent = sender_.sendBatch(std::nullopt, deadline, giveUp_.get_token());
        const bool more = sent && sent.value().delivered > 0;
        bool over = false;
        if (finishing) {
            const auto left = store_.waiting();
            over = Clock::now() >= deadline || giveUp_.stop_requested() ||
                   (sent && left && left.value() == 0);
        }
        lock.lock();
        if (over) {
            done_ = true;
            finished_.notify_all();
            return;
        }
        if (more)
            wakeAsked_ = true;
        // Finishing, a pass each tick until nothing waits or time is up
        // (at once after a pass that delivered any); the wait below ends at
        // the deadline at the latest.
        if (finishing)
            woken_.wait_until(lock, std::min(deadline, Clock::now() + retryTick_),
                              [this] { return giveUp_.stop_requested() || wakeAsked_; });
    }
}

Result<std::size_t> SenderThread::stop(Clock::time_point deadline)
{
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        deadline_ = deadline;
        woken_.notify_one();
        // A pass that started before the stop has no deadline of its own:
        // its try in flight is given up at this one.
        if (!finished_.wait_until(lock, deadline, [this] { return done_; }))
            giveUp_.request_stop();
    }
    woken_.notify_one();
    thread_.join();
    return store_.waiting();
}
