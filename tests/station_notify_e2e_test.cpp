// station -notify end to end: the built idplate-factory's sender, on a
// thread of its own, delivers every board's events to the tests' receiver
// on loopback (or to a script of the test's through exec:) while the
// boards go on; a receiver that holds its first request never delays the
// next board; what a receiver that is down leaves stays in the outbox, one
// line on standard error says how many, and deliver sends it later, after a
// station's clean end and after it was killed alike; stations sharing one
// PostgreSQL ledger deliver every event and never one twice at once.
#include "no_proxy.h"
#include "notify_refusals.h"
#include "board_json.h"
#include "cases.h"
#include "fileio.h"
#include "http_receiver.h"
#include "ledgers.h"
#if IDPLATE_TEST_POSTGRES
#include "postgres_server.h"
#endif

#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Long enough never to be reached on a loaded 2-core machine; a station
// that fails to deliver ends the wait at this bound instead of hanging.
constexpr auto kWait = 30s;

const std::string kOutboxHeader =
    "event_id,serial,event,state,tries,last_error,next_try,"
    "rejected_status,rejected_answer\n";

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;)
        all.push_back(word);
    return all;
}

std::set<std::string> idsSeen(const HttpReceiver& receiver)
{
    const std::vector<std::string> ids = receiver.webhookIds();
    return {ids.begin(), ids.end()};
}

class StationNotifyTest : public ::testing::Test {
protected:
    // A ledger at location, with room for 16 boards of two addresses.
    void init(const std::string& location, const Environment& env = {})
    {
        location_ = location;
        RunOptions options;
        options.env = env;
        const RunResult r = runFactory({"init", "-ledger", location, "-serial", "SN-####",
                                        "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:1f"},
                                       options);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void initSqlite() { init(dir_.path() + "/ledger.db"); }

    // Written once: a station that starts reads it while the next is
    // started.
    const std::string& templ()
    {
        if (template_.empty())
            template_ = dir_.write("duko.json", BoardJSON::duKo().text());
        return template_;
    }
    // A new empty image file for board n.
    std::string target(int n) const { return dir_.write("board" + std::to_string(n) + ".bin", ""); }

    std::unique_ptr<StationProcess> station(const std::string& name,
                                            const std::vector<std::string>& notify,
                                            const Environment& env = {})
    {
        std::vector<std::string> args = {"-ledger",  location_, "-template", templ(),
                                         "-station", name,      "-date",     "01.02.2024"};
        args.insert(args.end(), notify.begin(), notify.end());
        return std::make_unique<StationProcess>(args, dir_, name, env);
    }

    // Feeds board n and expects its line: programmed.
    void program(StationProcess& station, int n)
    {
        ASSERT_TRUE(station.feed(target(n)));
        const std::string line = station.nextLine();
        EXPECT_NE(line.find("\"outcome\":\"programmed\""), std::string::npos) << line;
    }

    // Every event the outbox has had, in its order.
    std::vector<std::string> outboxIds() const
    {
        const bool sqlite = !location_.starts_with("postgresql://");
        return words(queryLedger(location_, std::string("SELECT coalesce(") +
                                                (sqlite ? "group_concat(event_id, ' ')"
                                                        : "string_agg(event_id, ' ' ORDER BY id)") +
                                                ", '') FROM (SELECT id, event_id FROM outbox "
                                                "ORDER BY id) AS o"));
    }
    std::string undelivered() const
    {
        return queryLedger(location_, "SELECT count(*) FROM outbox WHERE state <> 'delivered'");
    }
    // The outbox has had events events, each delivered, each id seen by
    // receiver.
    void expectAllDelivered(const HttpReceiver& receiver, std::size_t events) const
    {
        const std::vector<std::string> ids = outboxIds();
        ASSERT_EQ(ids.size(), events);
        EXPECT_EQ(idsSeen(receiver), std::set<std::string>(ids.begin(), ids.end()));
        EXPECT_EQ(undelivered(), "0");
    }
    RunResult outbox() const { return runFactory({"outbox", "-ledger", location_}); }

    // What a later run finds once the waits are over: every retry due, and
    // every lease a sender that died held run out.
    void waitsOver() const
    {
        execOnLedger(location_,
                     "UPDATE outbox SET next_try = NULL, lease_until = CASE WHEN "
                     "lease_until IS NULL THEN NULL ELSE '2000-01-01T00:00:00Z' END");
    }

    TempDir dir_;
    std::string location_;
    std::string template_;
};

// Each board's event reaches the receiver while the station still runs,
// before the next board is fed; at the end nothing is left and nothing is
// said.
TEST_F(StationNotifyTest, DeliversEachBoardsEventWhileTheStationRuns)
{
    initSqlite();
    HttpReceiver receiver;
    auto line = station("line-1", {"-notify", receiver.url("/events")});
    for (std::size_t n = 1; n <= 3; ++n) {
        program(*line, static_cast<int>(n));
        EXPECT_EQ(receiver.waitForRequests(n, kWait).size(), n);
    }
    EXPECT_EQ(line->finish(), 0);
    EXPECT_EQ(line->errors(), "");
    const std::vector<std::string> ids = outboxIds();
    ASSERT_EQ(ids.size(), 3u);
    for (const ReceivedRequest& request : receiver.requests())
        EXPECT_EQ(request.path, "/events");
    EXPECT_EQ(receiver.webhookIds(), ids);
    EXPECT_EQ(undelivered(), "0");
    EXPECT_EQ(outbox().out, kOutboxHeader);
}

// A receiver that holds the first request: every board's line comes while
// it still holds it, the only one it has had; released, it gets them all.
TEST_F(StationNotifyTest, AHangingReceiverNeverDelaysTheNextBoard)
{
    initSqlite();
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    auto line = station("line-1", {"-notify", receiver.url()});
    program(*line, 1);
    ASSERT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);
    for (int n = 2; n <= 5; ++n) {
        program(*line, n);
        EXPECT_EQ(receiver.held(), 1u);
        EXPECT_EQ(receiver.requests().size(), 1u);
    }
    receiver.behave(ReceiverBehaviour::answer(200));
    receiver.release();
    EXPECT_EQ(line->finish(), 0);
    EXPECT_EQ(line->errors(), "");
    ASSERT_NO_FATAL_FAILURE(expectAllDelivered(receiver, 5));
}

// Whatever the receiver does first (answers 500, closes the connection,
// holds its answer, is down for a while), the boards go on at the line's
// pace and, within the station's end, every event reaches it: a try that
// failed is tried again under the same id.
struct ReceiverCase {
    std::string name;
    // Before the station starts, and once its boards are done.
    std::function<void(HttpReceiver&)> before, after;
    // The first event's id comes twice: its first try failed.
    bool triedAgain;
};

const std::vector<ReceiverCase> kReceiverCases = {
    {"Answers500", [](HttpReceiver& r) { r.behaveNext({ReceiverBehaviour::answer(500)}); },
     [](HttpReceiver&) {}, true},
    {"ClosesTheConnection", [](HttpReceiver& r) { r.behaveNext({ReceiverBehaviour::close()}); },
     [](HttpReceiver&) {}, true},
    {"HoldsItsAnswer", [](HttpReceiver& r) { r.behave(ReceiverBehaviour::hold()); },
     [](HttpReceiver& r) {
         r.behave(ReceiverBehaviour::answer(200));
         r.release();
     },
     false},
    {"IsDownForAWhile", [](HttpReceiver& r) { r.goDown(); }, [](HttpReceiver& r) { r.comeUp(); },
     false},
};

class StationReceiverTest : public StationNotifyTest,
                            public ::testing::WithParamInterface<ReceiverCase> {};

TEST_P(StationReceiverTest, EveryEventArrivesWhateverTheReceiverDidFirst)
{
    initSqlite();
    HttpReceiver receiver;
    GetParam().before(receiver);
    auto line = station("line-1", {"-notify", receiver.url()});
    for (int n = 1; n <= 3; ++n)
        program(*line, n);
    GetParam().after(receiver);
    EXPECT_EQ(line->finish(), 0);
    EXPECT_EQ(line->errors(), "");
    ASSERT_NO_FATAL_FAILURE(expectAllDelivered(receiver, 3));
    if (GetParam().triedAgain) {
        const std::string first = outboxIds().front();
        const std::vector<std::string> seen = receiver.webhookIds();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), first), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, StationReceiverTest, ::testing::ValuesIn(kReceiverCases),
                         testing_support::caseName<ReceiverCase>);

// A station killed while its events wait for a receiver that is down
// loses none: deliver sends them all once the receiver is back.
TEST_F(StationNotifyTest, AKilledStationsEventsGoOutWithDeliver)
{
    initSqlite();
    HttpReceiver receiver;
    receiver.goDown();
    auto line = station("line-1", {"-notify", receiver.url()});
    for (int n = 1; n <= 3; ++n)
        program(*line, n);
    ::kill(line->pid(), SIGKILL);
    EXPECT_EQ(line->wait(), 128 + SIGKILL);
    EXPECT_EQ(line->errors(), "");
    EXPECT_EQ(undelivered(), "3");

    receiver.comeUp();
    waitsOver();
    const RunResult sent = runFactory({"deliver", "-ledger", location_, "-notify", receiver.url()});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    ASSERT_NO_FATAL_FAILURE(expectAllDelivered(receiver, 3));
}

// At its end a station waits for its own events, not for the ledger's
// others: an earlier board's event that waits behind one the MES rejected
// can go nowhere, and is no business of this station's line.
TEST_F(StationNotifyTest, WaitsAtItsEndOnlyForItsOwnEvents)
{
    initSqlite();
    HttpReceiver receiver;
    const RunResult programmed =
        runFactory({"program", "-ledger", location_, "-template", templ(), "-station", "line-0",
                    "-date", "01.02.2024", target(0)});
    ASSERT_EQ(programmed.status, 0) << programmed.err;
    receiver.behaveNext({ReceiverBehaviour::answer(400)});
    EXPECT_EQ(runFactory({"deliver", "-ledger", location_, "-notify", receiver.url()}).status, 1);
    const RunResult voided =
        runFactory({"void", "-ledger", location_, "-serial", "SN-0001", "-reason", "x"});
    ASSERT_EQ(voided.status, 0) << voided.err;

    auto line = station("line-1", {"-notify", receiver.url()});
    program(*line, 1);
    EXPECT_EQ(line->finish(), 0);
    EXPECT_EQ(line->errors(), "");
    EXPECT_EQ(queryLedger(location_,
                          "SELECT state FROM outbox o JOIN events e ON e.serial = "
                          "o.serial AND e.seq = o.seq WHERE e.station = 'line-1'"),
              "delivered");
    EXPECT_EQ(undelivered(), "2");
}

// Bad -notify input keeps the station from starting, status 2, before its
// ledger is touched: nothing is allocated, nothing printed.
TEST_F(StationNotifyTest, RefusesABadDestinationAtTheStart)
{
    initSqlite();
    const std::string pools = runFactory({"pools", "-ledger", location_}).out;
    for (const NotifyRefusal& c : notifyRefusals(dir_.path())) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"station", "-ledger", location_, "-template", templ()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.stdinPath = dir_.write("lines", target(1) + "\n");
        const RunResult r = runFactory(args, options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(runFactory({"pools", "-ledger", location_}).out, pools);
    EXPECT_EQ(outboxIds(), std::vector<std::string>{});
}

#if IDPLATE_TEST_POSTGRES

constexpr const char* kPassword = "s3cret";

// A receiver that is down at the end: the station waits its 10 s for it,
// then says in one line how many events wait, its ledger shown without its
// password; its status is its boards'. deliver sends them later.
TEST_F(StationNotifyTest, WhatAReceiverDownLeavesIsToldAndDeliveredLater)
{
    std::string reason;
    auto db = createPostgresDatabase(reason, kPassword);
    if (!db)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const std::string at = "@/" + db->name + "?host=" + db->socketDir;
    const Environment env = {{"PGPASSFILE", dir_.path() + "/no-such-file"}};
    init("postgresql://" + db->owner + ":" + kPassword + at, env);
    HttpReceiver receiver;
    receiver.goDown();
    auto line = station("line-1", {"-notify", receiver.url()}, env);
    for (int n = 1; n <= 3; ++n)
        program(*line, n);
    EXPECT_EQ(line->finish(), 0);
    EXPECT_EQ(line->errors(),
              "idplate-factory: 3 events wait in the outbox of ledger postgresql://" + db->owner +
                  ":***" + at + "; idplate-factory deliver sends them\n");
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_EQ(undelivered(), "3");

    receiver.comeUp();
    waitsOver();
    RunOptions options;
    options.env = env;
    const RunResult sent =
        runFactory({"deliver", "-ledger", location_, "-notify", receiver.url()}, options);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    ASSERT_NO_FATAL_FAILURE(expectAllDelivered(receiver, 3));
}

// Four stations on one PostgreSQL ledger, one destination: every event is
// delivered, and none is sent by two senders at once. Over HTTP the
// receiver sees overlapping requests of one id; over exec: the script
// keeps each id's run as a directory while it runs, under a lock.
struct FloorCase {
    std::string name;
    bool http;
};

class StationFloorTest : public StationNotifyTest,
                         public ::testing::WithParamInterface<FloorCase> {};

TEST_P(StationFloorTest, FourStationsDeliverEveryEventNoneTwiceAtOnce)
{
    const FreshLedger fresh = freshLedger(Backend::PostgreSQL, dir_);
    if (fresh.location.empty())
        IDPLATE_SKIP_WITHOUT_POSTGRES(fresh.skipReason);
    init(fresh.location);
    HttpReceiver receiver;
    const std::string got = dir_.path() + "/got";
    const std::string running = dir_.path() + "/running";
    ASSERT_EQ(runProgram({"mkdir", running}, "").status, 0);
    const std::string keep = dir_.write(
        "keep",
        "#!/bin/sh\n"
        "# shellcheck disable=SC2016 # the inner shell expands them\n"
        "set -eu\n"
        "run=\"$2/$IDPLATE_EVENT_ID\"\n"
        "mkdir \"$run\" 2>/dev/null || echo \"$IDPLATE_EVENT_ID\" >> \"$2/overlapping\"\n"
        "doc=$(cat)\n"
        "flock \"$1\" sh -c 'printf \"%s %s\\n\" \"$1\" \"$2\" >> \"$3\"' sh "
        "\"$IDPLATE_EVENT_ID\" \"$doc\" \"$1\"\n"
        "rmdir \"$run\" 2>/dev/null || true\n",
        0755);
    const std::vector<std::string> notify =
        GetParam().http ? std::vector<std::string>{"-notify", receiver.url()}
                        : std::vector<std::string>{"-notify", "exec:" + keep, "-notify-arg",
                                                   got,       "-notify-arg",  running};
    std::vector<std::unique_ptr<StationProcess>> stations;
    for (int s = 1; s <= 4; ++s)
        stations.push_back(station("line-" + std::to_string(s), notify));
    // The boards fed round the floor, so that the senders run side by side.
    int board = 0;
    for (int round = 0; round < 3; ++round)
        for (auto& s : stations)
            ASSERT_TRUE(s->feed(target(++board)));
    for (auto& s : stations) {
        for (int round = 0; round < 3; ++round) {
            const std::string line = s->nextLine();
            EXPECT_NE(line.find("\"outcome\":\"programmed\""), std::string::npos) << line;
        }
    }
    for (auto& s : stations) {
        EXPECT_EQ(s->finish(), 0);
        EXPECT_EQ(s->errors(), "");
    }
    const std::vector<std::string> ids = outboxIds();
    ASSERT_EQ(ids.size(), 12u);
    EXPECT_EQ(undelivered(), "0");
    std::set<std::string> seen;
    if (GetParam().http) {
        seen = idsSeen(receiver);
        EXPECT_EQ(receiver.overlappingIds(), std::vector<std::string>{});
    } else {
        // A line each: the id, a blank, the document.
        std::istringstream lines(readFile(got));
        for (std::string entry; std::getline(lines, entry);)
            seen.insert(entry.substr(0, entry.find(' ')));
        EXPECT_FALSE(exists(running + "/overlapping")) << readFile(running + "/overlapping");
    }
    EXPECT_EQ(seen, std::set<std::string>(ids.begin(), ids.end()));
}

INSTANTIATE_TEST_SUITE_P(Destinations, StationFloorTest,
                         ::testing::Values(FloorCase{"Http", true}, FloorCase{"Exec", false}),
                         caseName<FloorCase>);

#endif

} // namespace
