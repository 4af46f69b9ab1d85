// program, rework and void with -notify, end to end: after the board's
// record the built idplate-factory sends that board's events to the tests'
// receiver on loopback in one short pass; what a receiver that is down
// leaves stays in the outbox, one line on standard error says so, the
// status stays the board's, and deliver sends it later. Bad -notify input
// is refused before the ledger is touched.
#include "no_proxy.h"
#include "board_json.h"
#include "cases.h"
#include "clock.h"
#include "fileio.h"
#include "http_receiver.h"
#include "ledger/ledger.h"
#include "ledgers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

const std::string kOutboxHeader =
    "event_id,serial,event,state,tries,last_error,next_try,"
    "rejected_status,rejected_answer\n";

class BoardNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RunResult init = runFactory({"init", "-ledger", ledger(), "-serial", "SN-####",
                                           "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
        ASSERT_EQ(init.status, 0) << init.err;
        template_ = dir_.write("duko.json", BoardJSON::duKo().text());
    }

    std::string ledger() const { return dir_.path() + "/ledger.db"; }
    std::string target(int n) const { return dir_.path() + "/board" + std::to_string(n) + ".bin"; }

    RunResult program(int n, std::vector<std::string> notify = {})
    {
        std::vector<std::string> args = {"program",  "-ledger", ledger(), "-template", template_,
                                         "-station", "line-1",  "-date",  "01.02.2024"};
        args.insert(args.end(), notify.begin(), notify.end());
        args.push_back(target(n));
        return runFactory(args);
    }
    RunResult rework(const std::string& serial, int n, std::vector<std::string> notify = {})
    {
        std::vector<std::string> args = {"rework", "-ledger", ledger(), "-serial", serial};
        args.insert(args.end(), notify.begin(), notify.end());
        args.push_back(target(n));
        return runFactory(args);
    }
    RunResult voided(const std::string& serial, std::vector<std::string> notify = {})
    {
        std::vector<std::string> args = {"void", "-ledger", ledger(),  "-serial",
                                         serial, "-reason", "scrapped"};
        args.insert(args.end(), notify.begin(), notify.end());
        return runFactory(args);
    }

    // The ids of the events that wait (pending or rejected), in order, of
    // serial only when given.
    std::vector<std::string> waitingIds(const std::string& serial = "")
    {
        auto opened = openLedger(ledger(), {});
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened)
            return {};
        auto rows = opened.value()->outboxRows();
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> ids;
        for (const OutboxRow& row : rows ? rows.value() : std::vector<OutboxRow>())
            if (serial.empty() || row.serial == serial)
                ids.push_back(row.id);
        return ids;
    }
    std::string delivered() const
    {
        return queryLedger(ledger(), "SELECT count(*) FROM outbox WHERE state = 'delivered'");
    }
    // Every retry due now, as it is once its wait is over.
    void retriesDue() { execOnLedger(ledger(), "UPDATE outbox SET next_try = NULL"); }

    TempDir dir_;
    std::string template_;
};

// program delivers its board's event before it ends: the receiver has it,
// nothing of it waits, nothing is said, and its report is printed.
TEST_F(BoardNotifyTest, ProgramDeliversItsBoardsEventAtItsEnd)
{
    const RunResult plain = program(1);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> before = waitingIds();
    ASSERT_EQ(before.size(), 1u);

    HttpReceiver receiver;
    const RunResult r = program(2, {"-notify", receiver.url("/events")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"serialNumber\": \"SN-0002\""), std::string::npos) << r.out;
    const std::vector<ReceivedRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/events");
    EXPECT_NE(requests[0].body.find("\"serial\":\"SN-0002\""), std::string::npos)
        << requests[0].body;
    EXPECT_EQ(delivered(), "1");
    // Only its own board's: the first board's event still waits.
    EXPECT_EQ(waitingIds(), before);
}

// A receiver that is down: the board is programmed (status 0), its event
// waits and one line says so; a later board's run sends only its own; and
// deliver, once the receiver is back, sends what waits.
TEST_F(BoardNotifyTest, WhatAReceiverDownLeavesWaitsForDeliver)
{
    HttpReceiver receiver;
    receiver.goDown();
    const RunResult down = program(1, {"-notify", receiver.url()});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_NE(down.out.find("\"serialNumber\": \"SN-0001\""), std::string::npos) << down.out;
    EXPECT_EQ(down.err, "idplate-factory: 1 event waits in the outbox of ledger " + ledger() +
                            "; idplate-factory deliver sends it\n");
    const std::vector<std::string> left = waitingIds("SN-0001");
    ASSERT_EQ(left.size(), 1u);

    receiver.comeUp();
    retriesDue();
    const RunResult next = program(2, {"-notify", receiver.url()});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(waitingIds(), left);

    const RunResult sent = runFactory({"deliver", "-ledger", ledger(), "-notify", receiver.url()});
    EXPECT_EQ(sent.status, 0) << sent.err;
    const std::vector<std::string> seen = receiver.webhookIds();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], left[0]);
    EXPECT_EQ(runFactory({"outbox", "-ledger", ledger()}).out, kOutboxHeader);
}

// rework and void each deliver their event at their end, after what of
// their board waited before, in the order it happened.
TEST_F(BoardNotifyTest, ReworkAndVoidDeliverTheirBoardsEvents)
{
    ASSERT_EQ(program(1).status, 0);
    const std::vector<std::string> programmed = waitingIds();
    ASSERT_EQ(programmed.size(), 1u);
    HttpReceiver receiver;

    const RunResult reworked = rework("SN-0001", 1, {"-notify", receiver.url()});
    EXPECT_EQ(reworked.status, 0) << reworked.err;
    EXPECT_EQ(reworked.err, "");
    std::vector<ReceivedRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("webhook-id"), programmed[0]);
    EXPECT_NE(requests[1].body.find("\"event\":\"reworked\""), std::string::npos)
        << requests[1].body;

    const RunResult scrapped = voided("SN-0001", {"-notify", receiver.url()});
    EXPECT_EQ(scrapped.status, 0) << scrapped.err;
    EXPECT_EQ(scrapped.out, "");
    EXPECT_EQ(scrapped.err, "");
    requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("\"event\":\"void\""), std::string::npos) << requests[2].body;
    EXPECT_EQ(delivered(), "3");
    EXPECT_TRUE(waitingIds().empty());
}

// Bad -notify input is refused with status 2 before the ledger is touched:
// no board allocated, reworked or voided, nothing sent.
TEST_F(BoardNotifyTest, RefusesBadNotifyInputBeforeTheLedger)
{
    ASSERT_EQ(program(1).status, 0);
    struct Case {
        std::string name;
        std::string command;
        std::vector<std::string> notify;
        std::string err;
    };
    const std::string missing = dir_.path() + "/missing";
    const std::vector<Case> cases = {
        {"ProgramUnknownScheme",
         "program",
         {"-notify", "ftp://mes/"},
         "Error: -notify: unknown scheme ftp:// (a destination is https://URL, http://URL or "
         "exec:PATH)\n"},
        {"ProgramCaWithoutNotify",
         "program",
         {"-notify-ca", missing},
         "Error: -notify-ca is for -notify, which is not given\n"},
        {"ReworkMissingProgram",
         "rework",
         {"-notify", "exec:" + missing},
         "Error: -notify exec:" + missing + ": no such file or directory\n"},
        {"VoidUnreadableToken",
         "void",
         {"-notify", "http://127.0.0.1:9/", "-notify-token-file", dir_.path()},
         "Error: -notify-token-file: read " + dir_.path() + ": is a directory\n"},
    };
    const std::string listed = runFactory({"list", "-ledger", ledger()}).out;
    const std::vector<std::string> waiting = waitingIds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = c.command == "program"  ? program(2, c.notify)
                            : c.command == "rework" ? rework("SN-0001", 1, c.notify)
                                                    : voided("SN-0001", c.notify);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(runFactory({"list", "-ledger", ledger()}).out, listed);
    EXPECT_EQ(waitingIds(), waiting);
    EXPECT_FALSE(exists(target(2)));
}

} // namespace
