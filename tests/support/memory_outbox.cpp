/*
 * Keeps the sender's events in a list in memory, hands them out under timed leases and logs the
 * calls for the tests to read back. Events enter through add, claim leases those that are due, and
 * delivered, tryAgain and rejected accept an event only while its lease runs. One mutex guards the
 * rows, the logs and the queued faults; the public methods take it, the two private helpers expect
 * it held.
 */
#include "memory_outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

std::string MemoryOutbox::add(const std::string& serial, unsigned failedTries)
{
    const std::lock_guard lock(mutex_);
    char id[40];
    // The counter is raised first, so the first id ends in 1. An id is 36 characters and a
    // terminating zero, within the 40 of the buffer.
    std::snprintf(id, sizeof id, "evt_%032x", ++counter_);
    Row row;
    row.event = {id, serial, failedTries,
                 R"({"event":")" + std::string(id) + R"(","serial":")" + serial + R"("})"};
    row.nextTry = Clock::now();
    row.leaseEnd = Clock::time_point::min();
    rows_.push_back(std::move(row));
    return id;
}

std::vector<std::string> MemoryOutbox::calls() const
{
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> MemoryOutbox::claimed() const
{
    const std::lock_guard lock(mutex_);
    return claimed_;
}

MemoryOutbox::Row MemoryOutbox::row(const std::string& id) const
{
    const std::lock_guard lock(mutex_);
    for (const Row& row : rows_)
        if (row.event.id == id)
            return row;
    // A wrong id fails the test without stopping it; the caller goes on with an empty, pending
    // row.
    ADD_FAILURE() << "no event " << id;
    return {};
}

void MemoryOutbox::makeAllDue()
{
    const std::lock_guard lock(mutex_);
    for (Row& row : rows_) {
        row.nextTry = Clock::now();
        row.leaseEnd = Clock::time_point::min();
    }
}

void MemoryOutbox::failNext(const std::string& operation)
{
    const std::lock_guard lock(mutex_);
    failNext_.push_back(operation);
}

// Uses up one queued fault, so an operation queued twice fails on its next two calls, and logs
// "claim failed" in place of the usual line. The callers ask before they touch a row, so a failed
// call changes none.
std::optional<Error> MemoryOutbox::injected(const std::string& operation)
{
    const auto found = std::find(failNext_.begin(), failNext_.end(), operation);
    if (found == failNext_.end())
        return std::nullopt;
    failNext_.erase(found);
    calls_.push_back(operation + " failed");
    return Error("the test's outbox fails " + operation);
}

Result<std::vector<ClaimedEvent>> MemoryOutbox::claim(std::size_t limit,
                                                      std::chrono::milliseconds lease,
                                                      const std::optional<std::string>& serial)
{
    const std::lock_guard lock(mutex_);
    if (auto error = injected("claim"))
        return *error;
    const auto now = Clock::now();
    std::vector<ClaimedEvent> events;
    // The boards with an earlier pending event outside this claim: their
    // later events wait behind it.
    std::vector<std::string> blocked;
    // Rows stand in the order they were added, so one pass keeps each board's order. With A1
    // leased and A2 and B1 due, A1 blocks board A, A2 is passed over and B1 is handed out. A row
    // left out by the limit blocks its board too; one handed out does not, so a claim may take
    // several events of one board.
    for (Row& row : rows_) {
        if (row.state != State::Pending || (serial && row.event.serial != *serial))
            continue;
        const bool behind =
            std::find(blocked.begin(), blocked.end(), row.event.serial) != blocked.end();
        if (events.size() < limit && !behind && row.nextTry <= now && row.leaseEnd <= now) {
            row.leaseEnd = now + lease;
            events.push_back(row.event);
            claimed_.push_back(row.event.id);
        } else {
            blocked.push_back(row.event.serial);
        }
    }
    calls_.push_back("claim " + std::to_string(events.size()));
    return events;
}

// The pointer holds only under the caller's lock: a later add may move the rows.
Result<MemoryOutbox::Row*> MemoryOutbox::markable(const std::string& id)
{
    for (Row& row : rows_) {
        if (row.event.id != id)
            continue;
        if (row.state != State::Pending)
            return Error("marked again: " + id);
        if (row.leaseEnd <= Clock::now())
            return Error("marked without a lease: " + id);
        return &row;
    }
    return Error("no event " + id);
}

Result<bool> MemoryOutbox::delivered(const std::string& id)
{
    const std::lock_guard lock(mutex_);
    if (auto error = injected("delivered"))
        return *error;
    // Logged before the check, so a refused mark shows in the calls as well.
    calls_.push_back("delivered " + id);
    auto row = markable(id);
    if (!row)
        return row.error();
    row.value()->state = State::Delivered;
    return true;
}

Result<bool> MemoryOutbox::tryAgain(const std::string& id, const std::string& error,
                                    std::chrono::milliseconds delay)
{
    const std::lock_guard lock(mutex_);
    if (auto fault = injected("try-again"))
        return *fault;
    calls_.push_back("try-again " + id);
    auto row = markable(id);
    if (!row)
        return row.error();
    Row& marked = *row.value();
    ++marked.event.failedTries;
    marked.lastError = error;
    marked.lastDelay = delay;
    // Until the delay has passed the row is pending but not due, so claim holds back the board's
    // later events too.
    marked.nextTry = Clock::now() + delay;
    marked.leaseEnd = Clock::time_point::min();
    return true;
}

Result<bool> MemoryOutbox::rejected(const std::string& id, unsigned status,
                                    const std::string& answer, const std::string& error)
{
    const std::lock_guard lock(mutex_);
    if (auto fault = injected("rejected"))
        return *fault;
    calls_.push_back("rejected " + id + " " + std::to_string(status));
    auto row = markable(id);
    if (!row)
        return row.error();
    Row& marked = *row.value();
    marked.state = State::Rejected;
    marked.rejectedStatus = status;
    marked.rejectedAnswer = answer;
    marked.lastError = error;
    return true;
}

std::optional<Error> MemoryOutbox::release(const std::vector<std::string>& ids)
{
    const std::lock_guard lock(mutex_);
    if (auto fault = injected("release"))
        return fault;
    std::string call = "release";
    for (const std::string& id : ids) {
        call += " " + id;
        // Ids that are unknown or no longer pending are passed over without an error. nextTry
        // stays, so an event that was due can be claimed again at once.
        for (Row& row : rows_)
            if (row.event.id == id && row.state == State::Pending)
                row.leaseEnd = Clock::time_point::min();
    }
    calls_.push_back(call);
    return std::nullopt;
}

Result<std::size_t> MemoryOutbox::waiting()
{
    const std::lock_guard lock(mutex_);
    if (auto error = injected("waiting"))
        return *error;
    const auto count = static_cast<std::size_t>(std::count_if(
        rows_.begin(), rows_.end(), [](const Row& row) { return row.state == State::Pending; }));
    calls_.push_back("waiting " + std::to_string(count));
    return count;
}

} // namespace testing_support
