// An outbox in memory for the sender's tests, as the fault backend is the
// ledger's double: events the test adds, claims handed out as a ledger's
// are (due, not leased, a board's in order, leased for what the sender
// asks), and every call the sender makes kept in order, with what each
// row became. A fault of the store on command, at the next call of one
// operation.
//
// Every member may be called from any thread (a SenderThread's and the
// test's).
#pragma once

#include "sender.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class MemoryOutbox final : public OutboxStore {
public:
    enum class State { Pending, Delivered, Rejected };

    struct Row {
        ClaimedEvent event;
        State state = State::Pending;
        std::chrono::steady_clock::time_point nextTry;
        // Leased until then (a time past: not leased).
        std::chrono::steady_clock::time_point leaseEnd;
        // What the last tryAgain or rejected said.
        std::string lastError;
        std::chrono::milliseconds lastDelay{0};
        unsigned rejectedStatus = 0;
        std::string rejectedAnswer;
    };

    // A pending event of serial's, due now, its document naming its id and
    // serial; its id ("evt_" and 32 hex digits, from a counter).
    std::string add(const std::string& serial, unsigned failedTries = 0);

    // Every call so far, one line each, in order:
    //   "claim N" (N events handed out), "delivered ID",
    //   "try-again ID", "rejected ID STATUS", "release ID...", "waiting N".
    std::vector<std::string> calls() const;
    // The ids every claim so far handed out, in order.
    std::vector<std::string> claimed() const;
    Row row(const std::string& id) const;
    // Every pending row due now, and its lease over: as if the waits had
    // passed.
    void makeAllDue();
    // The next call of the operation ("claim", "delivered", "try-again",
    // "rejected", "release", "waiting") fails with a plain error.
    void failNext(const std::string& operation);

    Result<std::vector<ClaimedEvent>> claim(std::size_t limit, std::chrono::milliseconds lease,
                                            const std::optional<std::string>& serial) override;
    Result<bool> delivered(const std::string& id) override;
    Result<bool> tryAgain(const std::string& id, const std::string& error,
                          std::chrono::milliseconds delay) override;
    Result<bool> rejected(const std::string& id, unsigned status, const std::string& answer,
                          const std::string& error) override;
    std::optional<Error> release(const std::vector<std::string>& ids) override;
    Result<std::size_t> waiting() override;

private:
    // The row of a call that marks it: one this store handed out and that
    // is still pending; an Error for anything else, which the test sees.
    Result<Row*> markable(const std::string& id);
    std::optional<Error> injected(const std::string& operation);

    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    std::vector<std::string> calls_;
    std::vector<std::string> claimed_;
    std::vector<std::string> failNext_;
    unsigned counter_ = 0;
};

} // namespace testing_support
