// The sender over an outbox in memory (the store's double) and the real
// deliverers: HTTP to the tests' receiver on loopback, exec: to scripts of
// the test's own. What each outcome marks, a board's events in order, the
// same id on every try, the pass's deadline and the lease bounding a
// hanging receiver, and the sender's own thread: woken at once, and
// stopped at a deadline with what is left counted.
#include "no_proxy.h"
#include "cases.h"
#include "delivery.h"
#include "http_receiver.h"
#include "image.h"
#include "memory_outbox.h"
#include "sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;
using Clock = std::chrono::steady_clock;
using State = MemoryOutbox::State;

// Long enough never to be reached on a loaded machine.
constexpr auto kWait = 10s;
const auto kNoDeadline = Clock::time_point::max();

std::unique_ptr<Deliverer> opened(const DeliveryOptions& options)
{
    auto deliverer = openDeliverer(options);
    EXPECT_TRUE(deliverer) << deliverer.error().message();
    return deliverer ? std::move(deliverer.value()) : nullptr;
}

// The webhook-id of every request the receiver got, in order.
// ---------------------------------------------------------------- marks

struct MarkCase {
    std::string name;
    ReceiverBehaviour behaviour;
    State state;
    std::string call; // the mark, "{id}" for the event's id
    unsigned rejectedStatus = 0;
};

class SenderMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(SenderMarks, MarksWhatTheReceiverMadeOfTheEvent)
{
    const MarkCase& c = GetParam();
    HttpReceiver receiver;
    receiver.behave(c.behaviour);
    const auto deliverer = opened({.destination = receiver.url("/boards")});
    ASSERT_TRUE(deliverer);
    MemoryOutbox outbox;
    // Three tries failed before: the next wait is the fourth's.
    const std::string id = outbox.add("SN-1", 3);

    Sender sender(outbox, *deliverer);
    const auto report = sender.sendBatch(std::nullopt, kNoDeadline);
    ASSERT_TRUE(report) << report.error().message();

    EXPECT_EQ(outbox.calls(),
              (std::vector<std::string>{"claim 1", withPlaceholder(c.call, "{id}", id)}));
    const MemoryOutbox::Row row = outbox.row(id);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(receiver.webhookIds(), std::vector<std::string>{id});
    EXPECT_EQ(receiver.requests().at(0).body, row.event.document);
    if (c.state == State::Pending) {
        // retryDelay(4): 8 s less up to a quarter.
        EXPECT_GE(row.lastDelay, 6s) << row.lastError;
        EXPECT_LE(row.lastDelay, 8s) << row.lastError;
        EXPECT_FALSE(row.lastError.empty());
        EXPECT_EQ(report.value().triedAgain, 1u);
    }
    if (c.state == State::Rejected) {
        EXPECT_EQ(row.rejectedStatus, c.rejectedStatus);
        EXPECT_EQ(row.rejectedAnswer, c.behaviour.body.substr(0, 200));
        EXPECT_EQ(row.lastError, "answered with status " + std::to_string(c.rejectedStatus));
        EXPECT_EQ(report.value().rejected, 1u);
    }
    if (c.state == State::Delivered) {
        EXPECT_EQ(report.value().delivered, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderMarks,
    ::testing::Values(
        MarkCase{"Ok", ReceiverBehaviour::answer(200), State::Delivered, "delivered {id}"},
        MarkCase{"NoContent", ReceiverBehaviour::answer(204), State::Delivered, "delivered {id}"},
        MarkCase{"ServerError", ReceiverBehaviour::answer(500, "busy"), State::Pending,
                 "try-again {id}"},
        MarkCase{"TooMany", ReceiverBehaviour::answer(429), State::Pending, "try-again {id}"},
        MarkCase{"Closed", ReceiverBehaviour::close(), State::Pending, "try-again {id}"},
        // An answer longer than a rejection keeps.
        MarkCase{"BadRequest",
                 ReceiverBehaviour::answer(400, std::string(150, 'a') + std::string(150, 'b')),
                 State::Rejected, "rejected {id} 400", 400},
        MarkCase{"NotFound", ReceiverBehaviour::answer(404, "no such path"), State::Rejected,
                 "rejected {id} 404", 404}),
    caseName<MarkCase>);

// A program's exit status marks the event as an answer does.
TEST(SenderExec, MarksByTheProgramsExitAndSendsTheDocumentItClaimed)
{
    TempDir dir;
    // Takes the event of SN-ok, fails the others.
    const std::string program = dir.write("send", R"(#!/bin/sh
doc=$(cat)
printf '%s %s\n' "$IDPLATE_EVENT_ID" "$doc" >> "$1"
case "$doc" in *SN-ok*) exit 0 ;; esac
exit 3
)",
                                          0755);
    const auto deliverer =
        opened({.destination = "exec:" + program, .args = {dir.path() + "/got"}});
    ASSERT_TRUE(deliverer);
    MemoryOutbox outbox;
    const std::string ok = outbox.add("SN-ok");
    const std::string failing = outbox.add("SN-fails");

    Sender sender(outbox, *deliverer);
    ASSERT_TRUE(sender.sendBatch(std::nullopt, kNoDeadline));
    EXPECT_EQ(outbox.calls(),
              (std::vector<std::string>{"claim 2", "delivered " + ok, "try-again " + failing}));
    EXPECT_EQ(outbox.row(failing).lastError, "exited with status 3");
    EXPECT_EQ(outbox.row(failing).event.failedTries, 1u);
    EXPECT_EQ(readFile(dir.path() + "/got"), ok + " " + outbox.row(ok).event.document + "\n" +
                                                 failing + " " +
                                                 outbox.row(failing).event.document + "\n");
}

// ---------------------------------------------------------------- order

// One board's event that does not go out holds its board's later events
// of the same claim back; the other boards' go on.
TEST(SenderOrder, AFailedEventHoldsItsBoardsLaterOnesBack)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const std::string a1 = outbox.add("SN-A");
    const std::string b1 = outbox.add("SN-B");
    const std::string a2 = outbox.add("SN-A");
    const std::string b2 = outbox.add("SN-B");
    const std::string a3 = outbox.add("SN-A");
    const std::string c1 = outbox.add("SN-C");
    // SN-A's first fails, SN-C's is refused; everything else is taken.
    receiver.behaveNext({ReceiverBehaviour::answer(503), ReceiverBehaviour::answer(200),
                         ReceiverBehaviour::answer(200), ReceiverBehaviour::answer(422)});
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);

    Sender sender(outbox, *deliverer);
    const auto first = sender.sendBatch(std::nullopt, kNoDeadline);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{a1, b1, b2, c1}));
    EXPECT_EQ(outbox.calls(),
              (std::vector<std::string>{"claim 6", "try-again " + a1, "delivered " + b1,
                                        "delivered " + b2, "rejected " + c1 + " 422",
                                        "release " + a2 + " " + a3}));
    EXPECT_EQ(first.value().untried, 2u);
    EXPECT_EQ(outbox.row(a2).state, State::Pending);
    EXPECT_EQ(outbox.row(a3).state, State::Pending);

    // Once the waits are over, SN-A's go out in their order.
    outbox.makeAllDue();
    ASSERT_TRUE(sender.sendDue(std::nullopt, kNoDeadline));
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{a1, b1, b2, c1, a1, a2, a3}));
    for (const std::string& id : {a1, a2, a3})
        EXPECT_EQ(outbox.row(id).state, State::Delivered) << id;
}

// A run that tries its own board's events sends no other board's.
TEST(SenderOrder, SendsOnlyTheBoardItIsGiven)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const std::string other = outbox.add("SN-1");
    const std::string own = outbox.add("SN-2");
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);

    Sender sender(outbox, *deliverer);
    ASSERT_TRUE(sender.sendDue(std::string("SN-2"), kNoDeadline));
    EXPECT_EQ(receiver.webhookIds(), std::vector<std::string>{own});
    EXPECT_EQ(outbox.row(other).state, State::Pending);
}

// A receiver that fails several times before it takes the event sees the
// same id and the same document on every try, and the waits grow; one that
// is down for a while gets the event once it is back.
TEST(SenderRetry, SendsTheSameIdOnEveryTry)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const std::string id = outbox.add("SN-7");
    // (A connection closed on a reused connection libcurl itself tries
    // again at once: the marks' table has the closed one.)
    receiver.behaveNext({ReceiverBehaviour::answer(500), ReceiverBehaviour::answer(503),
                         ReceiverBehaviour::answer(408)});
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);

    Sender sender(outbox, *deliverer);
    std::vector<std::chrono::milliseconds> waits;
    for (int pass = 0; pass < 4; ++pass) {
        ASSERT_TRUE(sender.sendDue(std::nullopt, kNoDeadline));
        waits.push_back(outbox.row(id).lastDelay);
        outbox.makeAllDue();
    }
    EXPECT_EQ(receiver.webhookIds(), std::vector<std::string>(4, id));
    for (const ReceivedRequest& request : receiver.requests())
        EXPECT_EQ(request.body, outbox.row(id).event.document);
    EXPECT_EQ(outbox.row(id).state, State::Delivered);
    // 1 s, 2 s, 4 s, each less up to a quarter.
    EXPECT_GE(waits[0], 750ms);
    EXPECT_LE(waits[0], 1s);
    EXPECT_GE(waits[1], 1500ms);
    EXPECT_LE(waits[1], 2s);
    EXPECT_GE(waits[2], 3s);
    EXPECT_LE(waits[2], 4s);

    // The receiver down: tried again, never lost.
    const std::string later = outbox.add("SN-7");
    receiver.goDown();
    ASSERT_TRUE(sender.sendDue(std::nullopt, kNoDeadline));
    EXPECT_EQ(outbox.row(later).state, State::Pending);
    receiver.comeUp();
    outbox.makeAllDue();
    ASSERT_TRUE(sender.sendDue(std::nullopt, kNoDeadline));
    EXPECT_EQ(outbox.row(later).state, State::Delivered);
    EXPECT_EQ(receiver.webhookIds().back(), later);
}

// A fault of the store ends the pass; what it did not mark stays pending
// and goes out at a later pass.
TEST(SenderRetry, AStoreFaultEndsThePassAndLosesNothing)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const std::string first = outbox.add("SN-1");
    const std::string second = outbox.add("SN-2");
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);
    Sender sender(outbox, *deliverer);

    outbox.failNext("claim");
    const auto claimFailed = sender.sendDue(std::nullopt, kNoDeadline);
    ASSERT_FALSE(claimFailed);
    EXPECT_EQ(claimFailed.error().message(), "the test's outbox fails claim");
    EXPECT_TRUE(receiver.requests().empty());

    // The marks of a batch the receiver took are made together, at its
    // end: both went out before the store failed the first's.
    outbox.failNext("delivered");
    EXPECT_FALSE(sender.sendDue(std::nullopt, kNoDeadline));
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(outbox.row(first).state, State::Pending);
    EXPECT_EQ(outbox.row(second).state, State::Pending);

    outbox.makeAllDue();
    ASSERT_TRUE(sender.sendDue(std::nullopt, kNoDeadline));
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{first, second, first, second}));
    EXPECT_EQ(outbox.row(second).state, State::Delivered);
}

// ---------------------------------------------------------------- bounds

// A receiver that never answers holds the pass no longer than its
// deadline: the try in flight is cut there and no other starts.
TEST(SenderBounds, AHangingReceiverIsBoundByThePassesDeadline)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    MemoryOutbox outbox;
    const std::string held = outbox.add("SN-1");
    const std::string second = outbox.add("SN-2");
    const std::string third = outbox.add("SN-3");
    // The deliverer's own bounds are the default ones, far past the
    // deadline.
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);

    Sender sender(outbox, *deliverer);
    const auto start = Clock::now();
    const auto report = sender.sendDue(std::nullopt, start + 300ms);
    // Not a measure of speed: a bound, by a margin no loaded machine
    // comes near, that tells the deadline's end from the try's own.
    EXPECT_LT(Clock::now() - start, kTryTimeLimit);
    ASSERT_TRUE(report);
    EXPECT_EQ(report.value().triedAgain, 1u);
    EXPECT_EQ(report.value().untried, 2u);
    EXPECT_EQ(receiver.webhookIds(), std::vector<std::string>{held});
    EXPECT_EQ(outbox.calls(), (std::vector<std::string>{"claim 3", "try-again " + held,
                                                        "release " + second + " " + third}));
    receiver.release();
}

// A program that hangs is killed at the pass's deadline.
TEST(SenderBounds, AHangingProgramIsKilledAtThePassesDeadline)
{
    TempDir dir;
    const std::string program = dir.write("send", "#!/bin/sh\nexec sleep 1000\n", 0755);
    const auto deliverer = opened({.destination = "exec:" + program});
    ASSERT_TRUE(deliverer);
    MemoryOutbox outbox;
    const std::string id = outbox.add("SN-1");

    Sender sender(outbox, *deliverer);
    ASSERT_TRUE(sender.sendDue(std::nullopt, Clock::now() + 300ms));
    EXPECT_EQ(outbox.row(id).lastError, "killed at the end of the sender's time");
}

// No try starts unless the claim's lease has room for the longest one:
// another sender takes an event once its lease is over, and the two must
// not send it at once.
TEST(SenderBounds, StartsNoTryThatCouldOutlastTheLease)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    MemoryOutbox outbox;
    std::vector<std::string> ids;
    for (const char* serial : {"SN-1", "SN-2", "SN-3", "SN-4", "SN-5", "SN-6", "SN-7", "SN-8"})
        ids.push_back(outbox.add(serial));
    // Each try ends at 200 ms; the sender counts 300 ms for one, and so
    // starts none after 700 ms of a lease of 1 s: four at most. A mark
    // after the lease's end the outbox refuses, which fails the pass.
    const auto deliverer =
        opened({.destination = receiver.url(), .connectTimeout = 200ms, .timeLimit = 200ms});
    ASSERT_TRUE(deliverer);

    Sender sender(outbox, *deliverer, {.lease = 1s, .longestTry = 300ms});
    const auto report = sender.sendBatch(std::nullopt, kNoDeadline);
    ASSERT_TRUE(report) << report.error().message();
    const std::size_t tried = receiver.requests().size();
    EXPECT_GE(tried, 1u);
    EXPECT_LE(tried, 4u);
    EXPECT_EQ(report.value().triedAgain, tried);
    EXPECT_EQ(report.value().untried, ids.size() - tried);
    for (std::size_t i = tried; i < ids.size(); ++i)
        EXPECT_EQ(outbox.row(ids[i]).lastError, "") << ids[i] << " was marked";
    receiver.release();
}

// ---------------------------------------------------------------- thread

// A wake sends at once: the thread's own tick is an hour here.
TEST(SenderThreadRun, AWakeSendsWhatCameAtOnce)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);
    const std::string before = outbox.add("SN-1");
    SenderThread thread(outbox, *deliverer, {.retryTick = 1h});
    // What waited before the start goes out at the start.
    EXPECT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);

    std::vector<std::string> ids{before};
    for (const char* serial : {"SN-2", "SN-3"}) {
        ids.push_back(outbox.add(serial));
        thread.wake();
        EXPECT_EQ(receiver.waitForRequests(ids.size(), kWait).size(), ids.size()) << serial;
    }
    // Wakes while it is busy are noted, not lost.
    for (const char* serial : {"SN-4", "SN-5", "SN-6"}) {
        ids.push_back(outbox.add(serial));
        thread.wake();
    }
    receiver.waitForRequests(ids.size(), kWait);
    EXPECT_EQ(receiver.webhookIds(), ids);
    const auto left = thread.stop(Clock::now() + kWait);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left.value(), 0u);
}

// Boards that come faster than the thread's spacing of its passes go out
// in one pass: one claim (a sync of a ledger's) and one write of marks for
// them all.
TEST(SenderThreadRun, BoardsWithinItsSpacingGoInOneClaim)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);
    SenderThread thread(outbox, *deliverer, {.retryTick = 1h, .passSpacing = 1s});
    // Its first pass, at its start, for what waited before: nothing.
    const auto claims = [&] {
        std::vector<std::string> made;
        for (const std::string& call : outbox.calls())
            if (call.starts_with("claim "))
                made.push_back(call);
        return made;
    };
    for (const auto until = Clock::now() + kWait; claims().empty() && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(claims(), std::vector<std::string>{"claim 0"});

    // A board, and the next two a moment later: a thread that took the
    // first at once would have claimed it alone by then.
    std::vector<std::string> ids{outbox.add("SN-1")};
    thread.wake();
    std::this_thread::sleep_for(50ms);
    for (const char* serial : {"SN-2", "SN-3"}) {
        ids.push_back(outbox.add(serial));
        thread.wake();
    }
    receiver.waitForRequests(ids.size(), kWait);
    EXPECT_EQ(receiver.webhookIds(), ids);
    EXPECT_EQ(claims().at(1), "claim 3");
    const auto left = thread.stop(Clock::now() + kWait);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left.value(), 0u);
}

// At its stop the thread sends what waits, tries again what fails (each
// tick) until the deadline, and says how many are left.
TEST(SenderThreadRun, StopFinishesWhatWaitsByItsDeadline)
{
    HttpReceiver receiver;
    MemoryOutbox outbox;
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);
    // The first try fails; its retry, a second later at most, is in time.
    receiver.behaveNext({ReceiverBehaviour::answer(500)});
    SenderThread thread(outbox, *deliverer, {.retryTick = 100ms});
    const std::string first = outbox.add("SN-1");
    const std::string second = outbox.add("SN-2");
    const auto left = thread.stop(Clock::now() + kWait);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left.value(), 0u);
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{first, second, first}));
}

// A receiver that hangs does not hold the stop past its deadline: the try
// in flight is given up, and what is left is counted; the events never
// tried are put back as they were, the one given up keeps its lease (the
// receiver may still be taking it), all unmarked.
TEST(SenderThreadRun, StopGivesUpAHangingTryAtItsDeadline)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    MemoryOutbox outbox;
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);
    const std::string held = outbox.add("SN-1");
    const std::string second = outbox.add("SN-2");
    const std::string third = outbox.add("SN-3");
    SenderThread thread(outbox, *deliverer, {.retryTick = 1h});
    ASSERT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);

    const auto left = thread.stop(Clock::now() + 200ms);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left.value(), 3u);
    EXPECT_EQ(outbox.calls(),
              (std::vector<std::string>{"claim 3", "release " + second + " " + third, "waiting 3",
                                        "waiting 3"}));
    EXPECT_EQ(outbox.row(held).event.failedTries, 0u);
    EXPECT_GT(outbox.row(held).leaseEnd, Clock::now());
    EXPECT_EQ(outbox.row(second).leaseEnd, Clock::time_point::min());
    EXPECT_EQ(receiver.webhookIds(), std::vector<std::string>{held});
    receiver.release();
}

// A try given up at a stop is not sent again by another sender while the
// receiver may still be taking the request that was cut: the event keeps
// its lease.
TEST(SenderStop, AGivenUpTryIsNotSentBesideTheCutOne)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    MemoryOutbox outbox;
    outbox.add("SN-1");
    const auto deliverer = opened({.destination = receiver.url()});
    ASSERT_TRUE(deliverer);
    Sender first(outbox, *deliverer);
    std::stop_source stop;
    std::thread pass([&] { (void)first.sendDue(std::nullopt, kNoDeadline, stop.get_token()); });
    ASSERT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);
    stop.request_stop();
    pass.join();

    const auto other = opened({.destination = receiver.url()});
    ASSERT_TRUE(other);
    Sender second(outbox, *other);
    const auto sent = second.sendDue(std::nullopt, Clock::now() + 3s);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent.value().claimed, 0u);
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(receiver.overlappingIds(), std::vector<std::string>{});
    receiver.release();
}

// The same with a program that hangs: killed at the stop's deadline, its
// event unmarked and still leased.
TEST(SenderThreadRun, StopKillsAHangingProgramAtItsDeadline)
{
    TempDir dir;
    const std::string program =
        dir.write("send", "#!/bin/sh\ntouch \"$1\"\nexec sleep 1000\n", 0755);
    const std::string started = dir.path() + "/started";
    const auto deliverer = opened({.destination = "exec:" + program, .args = {started}});
    ASSERT_TRUE(deliverer);
    MemoryOutbox outbox;
    const std::string id = outbox.add("SN-1");
    SenderThread thread(outbox, *deliverer, {.retryTick = 1h});
    const auto until = Clock::now() + kWait;
    while (::access(started.c_str(), F_OK) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::access(started.c_str(), F_OK), 0);

    const auto left = thread.stop(Clock::now() + 200ms);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left.value(), 1u);
    EXPECT_EQ(outbox.calls(), (std::vector<std::string>{"claim 1", "waiting 1", "waiting 1"}));
    EXPECT_EQ(outbox.row(id).lastError, "");
    EXPECT_GT(outbox.row(id).leaseEnd, Clock::now());
}

} // namespace
