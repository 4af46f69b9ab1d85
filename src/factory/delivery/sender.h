// The sender: takes the events due in an outbox, hands each to a
// Deliverer in order and marks what became of it, in a run's own thread
// (Sender) or on a thread of its own beside a station's boards
// (SenderThread).
//
// It knows the outbox only through OutboxStore, a few operations a ledger
// offers (an adapter above this module makes one of the ledger), so that
// delivery depends on nothing above it. Nothing is lost on the way: an
// event goes out only once the store's claim has returned it (the claim
// puts every earlier event on the disk), and an event claimed and never
// marked stays pending: one the sender never tried (a deadline, a stop)
// it puts back at once, and one whose try it gave up at a stop, or one a
// crash left, the store hands out again once its lease has run out.
#pragma once

#include "delivery.h"
#include "error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// One event as a claim hands it out.
struct ClaimedEvent {
    // "evt_" and 32 hex digits: the same on every try.
    std::string id;
    // The board's serial number.
    std::string serial;
    // The tries of this event that failed before this claim.
    unsigned failedTries = 0;
    // The JSON document that goes out.
    std::string document;
};

// An outbox as the sender uses it. Called by one thread at a time.
class OutboxStore {
public:
    virtual ~OutboxStore();
    // Up to limit events that are due, not leased to another sender and
    // not behind an earlier pending event of their board outside this
    // claim, in the outbox's order (a board's in the order they
    // happened), only serial's when given; leased to this sender for
    // lease; on the disk, with every event recorded before, when it
    // returns.
    virtual Result<std::vector<ClaimedEvent>> claim(std::size_t limit,
                                                    std::chrono::milliseconds lease,
                                                    const std::optional<std::string>& serial) = 0;
    // The marks, each whether the store took it: false when the event is
    // no longer this sender's to mark (a try that outlived its lease, the
    // event claimed and marked by another sender since), nothing changed.
    // The event was taken: it never goes out again.
    virtual Result<bool> delivered(const std::string& id) = 0;
    // Each of the events was taken, in order: whether the store took the
    // mark of each. One delivered() after another, unless the store can
    // take them at once (a ledger: in one transaction).
    virtual Result<std::vector<bool>> deliveredAll(const std::vector<std::string>& ids);
    // The try failed for error: due again after delay.
    virtual Result<bool> tryAgain(const std::string& id, const std::string& error,
                                  std::chrono::milliseconds delay) = 0;
    // The receiver refused the event for good, with status and answer:
    // it waits until someone puts it back.
    virtual Result<bool> rejected(const std::string& id, unsigned status, const std::string& answer,
                                  const std::string& error) = 0;
    // Puts back claimed events that were never tried (behind a board's
    // event that failed, past a deadline, a stop or the lease's room),
    // without a mark: due as they were, no longer leased.
    virtual std::optional<Error> release(const std::vector<std::string>& ids) = 0;
    // How many events still wait to go out (due or not; not the rejected).
    virtual Result<std::size_t> waiting() = 0;
};

// The events one claim takes at most: enough that a floor's backlog goes
// out in few claims (each a sync of the ledger), few enough that a claim
// stays a short transaction.
inline constexpr std::size_t kBatch = 32;

// The longest one try can take: an HTTP try's connection and then its
// whole request, or a program's run.
inline constexpr std::chrono::milliseconds kLongestTry = kConnectTimeout + kTryTimeLimit;

// How long a claim keeps its events from other senders. A try is started
// only while the lease still has room for the longest one, and is cut at
// the lease's end, so no event is sent by two senders at once; an event
// a crashed sender left, or one whose try was cut at a stop, waits this
// long before another sender takes it again (one never tried is put back
// at once). A
// minute is several of the longest tries, yet short beside the retries'
// waits a receiver's outage brings.
inline constexpr std::chrono::milliseconds kLease{60000};
static_assert(kLease > kConnectTimeout + kTryTimeLimit + kTryTimeLimit,
              "a lease must outlast any one try, with room to mark it");

// How long the marks of events delivered may wait, to be taken by the store
// together (one write for a batch the receiver took, not one per event):
// the marks wait for the end of the batch, a failure's mark, or the end of
// the first try that ends this long after the first of them went out (a
// try that hangs holds them to its end, kLongestTry at most). A crash in
// between sends them again, which the events' ids let a receiver drop.
inline constexpr std::chrono::milliseconds kMarksHeld{1000};

// The answer a rejected event keeps.
inline constexpr std::size_t kRejectedAnswerKept = 200;

// A sender's times: the defaults, or shorter ones for a run that tries
// once at its end (its deliverer's timeouts shortened alike) and for tests.
struct SenderTimes {
    std::chrono::milliseconds lease = kLease;
    // The longest a try of the sender's deliverer can take.
    std::chrono::milliseconds longestTry = kLongestTry;
    // How often a SenderThread looks for retries that have come due when
    // nothing wakes it: a retry is due at the earliest a second after the
    // failure.
    std::chrono::milliseconds retryTick{1000};
    // The least time between the starts of two passes of a SenderThread:
    // boards that come faster are claimed together, in one claim (a sync
    // of the ledger) and one write of their marks, rather than one each,
    // so that a sender beside a fast line costs the line's ledger little.
    // A board that comes alone goes out at once.
    std::chrono::milliseconds passSpacing{50};
};

// What a pass of the sender did.
struct SendReport {
    std::size_t claimed = 0;
    std::size_t delivered = 0;
    std::size_t triedAgain = 0;
    std::size_t rejected = 0;
    // Claimed but not tried to an end: behind a board's event that did
    // not go out in the same claim, past the pass's deadline or its lease,
    // or given up (or never started) at the pass's stop. Those never
    // started are put back in the store, unmarked, due as they were; one
    // given up in its try keeps its lease (its receiver may still be
    // taking the request that was cut) and goes again once it has run out.
    std::size_t untried = 0;
    // Tried, and the store no longer took the mark: the try outlived the
    // lease and another sender has the event now. Not a fault: that sender
    // delivers it, at least once.
    std::size_t lostLease = 0;
    // The last claim took kBatch events: more may be due.
    bool full = false;

    SendReport& operator+=(const SendReport& other);
};

class Sender {
public:
    // Both outlive the sender.
    Sender(OutboxStore& store, Deliverer& deliverer, SenderTimes times = {});

    // One claim of up to kBatch due events (serial's only, when given),
    // each tried in order, and marked: delivered; tried again after
    // retryDelay(its failed tries); rejected with the status and the
    // answer's first kRejectedAnswerKept bytes; a mark the store no longer
    // takes counted as lostLease. Once one of a board's
    // events has not gone out, its later ones in the claim are left. No
    // try starts in the last tenth of a second before deadline or once
    // stop is requested, and a try in flight ends by then; one given up
    // at the stop is not marked and keeps its lease. What was never tried
    // is put back (OutboxStore::release). A fault of the store ends the
    // pass.
    Result<SendReport> sendBatch(const std::optional<std::string>& serial,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop = {});

    // Claims until nothing is due now: the last claim took nothing, or
    // none of its events went out (a receiver that is down takes none
    // however often it is asked); or the deadline, or stop.
    Result<SendReport> sendDue(const std::optional<std::string>& serial,
                               std::chrono::steady_clock::time_point deadline,
                               std::stop_token stop = {});

private:
    OutboxStore& store_;
    Deliverer& deliverer_;
    SenderTimes times_;
    std::minstd_rand random_;
};

// A sender on a thread of its own, beside a station's boards: it sends what
// is due when woken (after each board) and at least every retry tick (for
// the events whose retry has come), and never holds up the thread that
// wakes it. A fault of the store is left for the next pass.
class SenderThread {
public:
    // Started at once, with a pass for what was due before.
    SenderThread(OutboxStore& store, Deliverer& deliverer, SenderTimes times = {});
    // Stops at once (a try in flight given up), unless stop ran.
    ~SenderThread();
    SenderThread(const SenderThread&) = delete;
    SenderThread& operator=(const SenderThread&) = delete;

    // A board was recorded: a pass soon. Costs a lock and, only when the
    // sender sleeps, a wake-up: a sender already awake just notes it.
    void wake();

    // Gives the sender until deadline to send what waits (tried again
    // each retry tick while it fails), then gives up the try in flight
    // and leaves the rest; returns, by deadline and about a second, with
    // how many events still wait (the store's count). Once.
    Result<std::size_t> stop(std::chrono::steady_clock::time_point deadline);

private:
    void run();

    OutboxStore& store_;
    std::chrono::milliseconds retryTick_;
    std::chrono::milliseconds passSpacing_;
    Sender sender_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::condition_variable finished_;
    bool wakeAsked_ = true; // the first pass, for what waited before
    bool stopping_ = false;
    bool done_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::stop_source giveUp_;
    std::thread thread_;
};
