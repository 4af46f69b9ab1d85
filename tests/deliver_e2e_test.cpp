// deliver end to end: the built idplate-factory sends what a ledger's
// programmed boards left in the outbox to the tests' receiver on loopback
// (or a script of the test's through exec:), marks it, and tells by its
// status and one line what is left: a receiver that is down, a 400 that
// waits for -retry-rejected, -follow stopped by SIGTERM, bad input refused.
#include "no_proxy.h"
#include "board_json.h"
#include "cases.h"
#include "clock.h"
#include "fileio.h"
#include "http_receiver.h"
#include "ledger/ledger.h"
#include "ledgers.h"
#include "notify_refusals.h"
#include "node.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

const std::string kOutboxHeader =
    "event_id,serial,event,state,tries,last_error,next_try,"
    "rejected_status,rejected_answer\n";

class DeliverTest : public ::testing::Test {
protected:
    std::string ledger() const { return dir_.path() + "/ledger.db"; }

    // A ledger with boards programmed boards, each with its programmed
    // event in the outbox.
    void SetUp() override
    {
        const RunResult init = runFactory({"init", "-ledger", ledger(), "-serial", "SN-####",
                                           "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
        ASSERT_EQ(init.status, 0) << init.err;
        programBoards(3);
    }

    void programBoards(int boards)
    {
        const std::string templ = dir_.write("duko.json", BoardJSON::duKo().text());
        for (int board = 0; board < boards; ++board) {
            const RunResult r = runFactory(
                {"program", "-ledger", ledger(), "-template", templ, "-station", "line-1", "-date",
                 "01.02.2024", dir_.path() + "/board" + std::to_string(programmed_++) + ".bin"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    RunResult deliver(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"deliver", "-ledger", ledger()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runFactory(args);
    }

    // The outbox's rows, as the ledger has them.
    std::vector<OutboxRow> rows()
    {
        auto opened = openLedger(ledger(), {});
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened)
            return {};
        auto listed = opened.value()->outboxRows();
        EXPECT_TRUE(listed) << listed.error().message();
        return listed ? listed.value() : std::vector<OutboxRow>();
    }

    std::vector<std::string> pendingIds()
    {
        std::vector<std::string> ids;
        for (const OutboxRow& row : rows())
            ids.push_back(row.id);
        return ids;
    }

    OutboxSummary summary()
    {
        auto opened = openLedger(ledger(), {});
        EXPECT_TRUE(opened) << opened.error().message();
        auto figures = opened.value()->outboxSummary(utcNow());
        EXPECT_TRUE(figures) << figures.error().message();
        return figures ? figures.value() : OutboxSummary{};
    }

    // Every retry due now, as it is once its wait is over.
    void retriesDue() { execOnLedger(ledger(), "UPDATE outbox SET next_try = NULL"); }

    TempDir dir_;
    int programmed_ = 0;
};

TEST_F(DeliverTest, DeliversEveryEventAndEmptiesTheOutbox)
{
    const std::vector<std::string> ids = pendingIds();
    ASSERT_EQ(ids.size(), 3u);
    HttpReceiver receiver;
    const RunResult r = deliver({"-notify", receiver.url("/events")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(receiver.webhookIds(), ids);
    for (const ReceivedRequest& request : receiver.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/events");
    }
    EXPECT_EQ(summary().delivered, 3u);
    const RunResult outbox = runFactory({"outbox", "-ledger", ledger()});
    EXPECT_EQ(outbox.status, 0) << outbox.err;
    EXPECT_EQ(outbox.out, kOutboxHeader);
    // Nothing due: nothing sent again, nothing left.
    const RunResult again = deliver({"-notify", receiver.url("/events")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(receiver.requests().size(), 3u);
}

// A receiver that is down takes nothing: status 1, every event still
// pending; a later deliver, once it is back, sends them.
TEST_F(DeliverTest, AReceiverDownLeavesTheEventsForALaterRun)
{
    const std::vector<std::string> ids = pendingIds();
    HttpReceiver receiver;
    receiver.goDown();
    const RunResult down = deliver({"-notify", receiver.url()});
    EXPECT_EQ(down.status, 1) << down.err;
    EXPECT_EQ(down.out, "");
    EXPECT_EQ(down.err, "idplate-factory: left in the outbox: 3 pending, 0 rejected\n");
    const std::vector<OutboxRow> left = rows();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].state, OutboxState::Pending);
    EXPECT_EQ(left[0].tries, 1u);
    EXPECT_EQ(pendingIds(), ids);

    receiver.comeUp();
    retriesDue();
    const RunResult back = deliver({"-notify", receiver.url()});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
    EXPECT_EQ(receiver.webhookIds(), ids);
    EXPECT_TRUE(rows().empty());
}

// A 400 rejects the event for good: the others go on, status 1; only
// -retry-rejected puts it back, and it goes out with the same id.
TEST_F(DeliverTest, ARejectedEventWaitsForRetryRejected)
{
    const std::vector<std::string> ids = pendingIds();
    HttpReceiver receiver;
    receiver.behaveNext({ReceiverBehaviour::answer(400, "unknown variant")});
    const RunResult first = deliver({"-notify", receiver.url()});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(first.err, "idplate-factory: left in the outbox: 0 pending, 1 rejected\n");
    EXPECT_EQ(receiver.webhookIds(), ids);
    const std::vector<OutboxRow> left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, ids[0]);
    EXPECT_EQ(left[0].state, OutboxState::Rejected);

    // Without -retry-rejected it stays.
    const RunResult still = deliver({"-notify", receiver.url()});
    EXPECT_EQ(still.status, 1);
    EXPECT_EQ(receiver.requests().size(), 3u);

    const RunResult retried = deliver({"-notify", receiver.url(), "-retry-rejected"});
    EXPECT_EQ(retried.status, 0) << retried.err;
    EXPECT_EQ(retried.err, "");
    const std::vector<std::string> seen = receiver.webhookIds();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], ids[0]);
    EXPECT_TRUE(rows().empty());
}

// A board's events go out in the order they happened, all in one run: its
// rework and its void after its programming; and while one of them waits,
// rejected, the board's later ones wait with it until it is sent again.
TEST_F(DeliverTest, ABoardsEventsGoOutInOrderAndWaitBehindARejectedOne)
{
    const RunResult rework = runFactory(
        {"rework", "-ledger", ledger(), "-serial", "SN-0001", dir_.path() + "/board0.bin"});
    ASSERT_EQ(rework.status, 0) << rework.err;
    const RunResult voided =
        runFactory({"void", "-ledger", ledger(), "-serial", "SN-0001", "-reason", "scrapped"});
    ASSERT_EQ(voided.status, 0) << voided.err;
    const std::vector<std::string> ids = pendingIds();
    ASSERT_EQ(ids.size(), 5u); // SN-0001 programmed, SN-0002, SN-0003, SN-0001 reworked and void

    // SN-0001's first event rejected: its rework and void wait, the other
    // boards' go out.
    HttpReceiver receiver;
    receiver.behaveNext({ReceiverBehaviour::answer(400, "unknown variant")});
    const RunResult first = deliver({"-notify", receiver.url()});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(first.err, "idplate-factory: left in the outbox: 2 pending, 1 rejected\n");
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{ids[0], ids[1], ids[2]}));

    // Sent again: the programming, then the rework, then the void, in one run.
    const RunResult retried = deliver({"-notify", receiver.url(), "-retry-rejected"});
    EXPECT_EQ(retried.status, 0) << retried.err;
    EXPECT_EQ(retried.err, "");
    EXPECT_EQ(receiver.webhookIds(),
              (std::vector<std::string>{ids[0], ids[1], ids[2], ids[0], ids[3], ids[4]}));
    EXPECT_TRUE(rows().empty());
}

// exec: hands each event to a program of the test's, with its arguments:
// it keeps every id and document; a program that fails leaves them.
TEST_F(DeliverTest, ExecHandsEachEventToTheProgram)
{
    const std::vector<std::string> ids = pendingIds();
    const std::string got = dir_.path() + "/got";
    const std::string keep = dir_.write("keep",
                                        "#!/bin/sh\n"
                                        "printf '%s ' \"$IDPLATE_EVENT_ID\" >> \"$1\"\n"
                                        "cat >> \"$1\"\n"
                                        "printf '\\n' >> \"$1\"\n",
                                        0755);
    const std::string refuse = dir_.write("refuse", "#!/bin/sh\nexit 3\n", 0755);

    const RunResult failing = deliver({"-notify", "exec:" + refuse});
    EXPECT_EQ(failing.status, 1) << failing.err;
    EXPECT_EQ(failing.err, "idplate-factory: left in the outbox: 3 pending, 0 rejected\n");
    EXPECT_EQ(rows().size(), 3u);

    retriesDue();
    const RunResult r = deliver({"-notify", "exec:" + keep, "-notify-arg", got});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string kept = readFile(got);
    std::size_t at = 0;
    for (const std::string& id : ids) {
        const std::size_t found = kept.find(id + " {", at);
        ASSERT_NE(found, std::string::npos) << id << " in order in " << kept;
        at = found + 1;
    }
    EXPECT_NE(kept.find("\"serial\":\"SN-0003\""), std::string::npos) << kept;
    EXPECT_TRUE(rows().empty());
}

// -follow stays up: what is due goes out, then each event recorded while
// it runs; SIGTERM stops it cleanly, status 0.
TEST_F(DeliverTest, FollowSendsNewEventsUntilStopped)
{
    HttpReceiver receiver;
    const pid_t pid =
        startFactory({"deliver", "-ledger", ledger(), "-notify", receiver.url(), "-follow"},
                     dir_.path() + "/out", dir_.path() + "/err");
    ASSERT_EQ(receiver.waitForRequests(3, 30s).size(), 3u);
    programBoards(1);
    const std::vector<ReceivedRequest> seen = receiver.waitForRequests(4, 30s);
    // Stopped once the last is marked: a stop in its try would give it up.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!rows().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid), 0);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[3].body.find("\"serial\":\"SN-0004\""), std::string::npos) << seen[3].body;
    EXPECT_EQ(readFile(dir_.path() + "/err"), "");
    EXPECT_TRUE(rows().empty());
}

// SIGTERM while a try hangs on the receiver ends the try at once: deliver
// stops cleanly, status 0, having made that one try, and the event is
// still pending as it was (no try counted, no error, not leased); a later
// deliver sends every event.
TEST_F(DeliverTest, FollowStoppedInATryLeavesItsEventAsItWas)
{
    const std::vector<std::string> ids = pendingIds();
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    const pid_t pid =
        startFactory({"deliver", "-ledger", ledger(), "-notify", receiver.url(), "-follow"},
                     dir_.path() + "/out", dir_.path() + "/err");
    ASSERT_EQ(receiver.waitForRequests(1, 30s).size(), 1u);
    ::kill(pid, SIGTERM);
    // The receiver holds the try until the test lets it go, after the exit.
    EXPECT_EQ(waitFor(pid), 0);
    EXPECT_EQ(receiver.webhookIds(), std::vector<std::string>{ids[0]});
    EXPECT_EQ(readFile(dir_.path() + "/out"), "");
    EXPECT_EQ(readFile(dir_.path() + "/err"), "");
    const std::vector<OutboxRow> left = rows();
    ASSERT_EQ(left.size(), 3u);
    for (const OutboxRow& row : left) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.state, OutboxState::Pending);
        EXPECT_EQ(row.tries, 0u);
        EXPECT_EQ(row.lastError, "");
        EXPECT_EQ(row.nextTry, "");
    }
    // The one whose try was cut keeps its lease: the receiver may still be
    // taking that request. The others were put back.
    EXPECT_EQ(queryLedger(ledger(), "SELECT event_id FROM outbox WHERE lease_until IS NOT NULL"),
              ids[0]);

    receiver.behave(ReceiverBehaviour::answer(200));
    receiver.release();
    const RunResult later = deliver({"-notify", receiver.url()});
    EXPECT_EQ(later.status, 1) << later.err;
    EXPECT_EQ(later.err, "idplate-factory: left in the outbox: 1 pending, 0 rejected\n");
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
    // Once its lease has run out, it goes too.
    execOnLedger(ledger(),
                 "UPDATE outbox SET lease_until = '2000-01-01T00:00:00Z' "
                 "WHERE lease_until IS NOT NULL");
    const RunResult last = deliver({"-notify", receiver.url()});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(receiver.webhookIds(), (std::vector<std::string>{ids[0], ids[1], ids[2], ids[0]}));
    EXPECT_TRUE(rows().empty());
}

// On a PostgreSQL floor, leases and retries go by the server's clock: a
// deliver whose own clock is an hour ahead takes no event that another
// sender leased a moment ago, and a retry it marks is due a second from
// the server's now, not an hour from its own.
TEST(DeliverOnPostgres, LeasesAndRetriesGoByTheServersClock)
{
    IDPLATE_NEED_FAULT_SHIM();
    TempDir dir;
    const auto fresh = freshLedger(Backend::PostgreSQL, dir);
    if (fresh.location.empty())
        GTEST_SKIP() << fresh.skipReason;
    const RunResult init = runFactory({"init", "-ledger", fresh.location, "-serial", "SN-####",
                                       "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
    ASSERT_EQ(init.status, 0) << init.err;
    const RunResult program =
        runFactory({"program", "-ledger", fresh.location, "-template",
                    dir.write("duko.json", BoardJSON::duKo().text()), "-station", "line-1", "-date",
                    "01.02.2024", dir.path() + "/board.bin"});
    ASSERT_EQ(program.status, 0) << program.err;
    auto opened = openLedger(fresh.location, {});
    ASSERT_TRUE(opened) << opened.error().message();
    Ledger& ledger = *opened.value();
    const auto leased = ledger.claimOutbox("other", 10, 60s, std::nullopt);
    ASSERT_TRUE(leased) << leased.error().message();
    ASSERT_EQ(leased.value().size(), 1u);
    const std::string id = leased.value()[0].id;

    const std::string clock = dir.write("clock", "3600\n");
    HttpReceiver receiver;
    const auto aheadDeliver = [&] {
        return runFactory({"deliver", "-ledger", fresh.location, "-notify", receiver.url()},
                          withFaultShim({{"IDPLATE_FAULT_CLOCK_FILE", clock}}));
    };
    const RunResult early = aheadDeliver();
    EXPECT_EQ(early.status, 1) << early.err;
    EXPECT_EQ(early.err, "idplate-factory: left in the outbox: 1 pending, 0 rejected\n");
    EXPECT_TRUE(receiver.requests().empty());

    // Put back, and tried while the receiver is down: due again by the
    // server's clock.
    ASSERT_FALSE(ledger.releaseOutbox("other", {id}));
    receiver.goDown();
    const RunResult failed = aheadDeliver();
    EXPECT_EQ(failed.status, 1) << failed.err;
    const auto rows = ledger.outboxRows();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].tries, 1u);
    EXPECT_GT(rows.value()[0].nextTry, utcText(std::time(nullptr) - 60));
    EXPECT_LE(rows.value()[0].nextTry, utcText(std::time(nullptr) + 60));
}

// What cannot work is refused at the start, status 2, before anything is
// claimed: every event stays as it was.
TEST_F(DeliverTest, RefusesBadInput)
{
    const std::string badSecret = dir_.write("secret", "not-a-secret\n");
    std::vector<NotifyRefusal> cases = notifyRefusals(dir_.path());
    cases.push_back({"BadSecret",
                     {"-notify", "http://127.0.0.1:9/", "-notify-secret-file", badSecret},
                     "Error: -notify-secret-file " + badSecret +
                         ": not a secret (whsec_ and the key in base64)\n"});
    cases.push_back(
        {"NoNotify", {}, "Error: -notify is required\n" + runFactory({"deliver", "-h"}).err});
    for (const NotifyRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = deliver(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    const std::vector<OutboxRow> left = rows();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].tries, 0u);
}

} // namespace
