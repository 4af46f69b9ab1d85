// The ledger's outbox on every backend (PostgreSQL also through
// PgBouncer): a row for each event that goes to the MES, recorded with the
// event; claims in the outbox's order, one event of a board at a time, with
// leases; the marks, the retry of rejected events, the rows and the
// summary; the document an event is sent as.
#include "ledger/ledger.h"
#include "ledgers.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using testing_support::Backend;

constexpr MacNumber kPool = 0x021a2b000000;

// Times a few seconds apart, as claims and marks give them.
std::string at(int second)
{
    char text[32];
    std::snprintf(text, sizeof text, "2024-05-17T10:%02d:%02dZ", second / 60, second % 60);
    return text;
}

class OutboxTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        const auto fresh = testing_support::freshLedger(GetParam(), dir_);
        if (fresh.location.empty())
            GTEST_SKIP() << fresh.skipReason;
        location_ = fresh.location;
        LedgerSetup s;
        s.pattern = parseSerialPattern("SN-###").value();
        s.pools = {{kPool, kPool + 63}};
        s.time = at(0);
        ASSERT_FALSE(initLedger(location_, s, {}));
        auto ledger = openLedger(location_, {});
        ASSERT_TRUE(ledger) << ledger.error().message();
        ledger_ = std::move(ledger).value();
    }

    // A new board, with the work order and fields given.
    std::string allocate(const std::string& workOrder = "",
                         const std::vector<BoardField>& fields = {})
    {
        AllocationRequest r{
            "DU-KO",   2,      "s1", at(1), "17.05.2024", "golden.json", "{}", std::string(64, 'a'),
            workOrder, fields, ""};
        auto board = ledger_->allocate(r);
        EXPECT_TRUE(board) << board.error().message();
        return board ? board.value().serial : "";
    }

    void record(const std::string& serial, EventKind kind, int second = 2,
                const std::string& detail = "")
    {
        Outcome o;
        o.serial = serial;
        o.kind = kind;
        o.station = "s2";
        o.time = at(second);
        o.detail = detail;
        if (kind == EventKind::Programmed || kind == EventKind::Reworked) {
            o.commonCRC = "0x01234567";
            o.deviceCRC = "0x89abcdef";
            o.sha256 = std::string(64, 'b');
        }
        const auto err = ledger_->record(o);
        EXPECT_FALSE(err) << err->message();
    }

    // What claimer claims at now: "serial kind" of each, in order.
    std::vector<std::string> claim(const std::string& claimer, int now, std::uint64_t limit = 10,
                                   std::chrono::seconds lease = 60s,
                                   const std::optional<std::string>& serial = {})
    {
        auto claimed = ledger_->claimOutbox(claimer, limit, lease, at(now), serial);
        EXPECT_TRUE(claimed) << claimed.error().message();
        std::vector<std::string> shown;
        if (!claimed)
            return shown;
        claimed_.clear();
        for (const OutboxEvent& event : claimed.value()) {
            shown.push_back(event.serial + " " + eventName(event.kind));
            claimed_.push_back(event);
        }
        return shown;
    }

    // The id of the pending or rejected event of serial and kind.
    std::string idOf(const std::string& serial, EventKind kind)
    {
        const auto rows = ledger_->outboxRows();
        EXPECT_TRUE(rows) << rows.error().message();
        for (const OutboxRow& row : rows ? rows.value() : std::vector<OutboxRow>{})
            if (row.serial == serial && row.kind == kind)
                return row.id;
        ADD_FAILURE() << "no event " << eventName(kind) << " of " << serial;
        return "";
    }

    using Events = std::vector<std::string>;

    testing_support::TempDir dir_;
    std::string location_;
    std::unique_ptr<Ledger> ledger_;
    std::vector<OutboxEvent> claimed_; // of the last claim
};

// Every event of a board's programming, rework and void gets a row, its
// own id; the allocation gets none.
TEST_P(OutboxTest, EveryEventForTheMESGetsARowOfItsOwn)
{
    const std::string a = allocate();
    const std::string b = allocate();
    record(a, EventKind::Programmed, 2);
    record(b, EventKind::Failed, 3, "write failed");
    record(a, EventKind::ReworkFailed, 4, "read-back failed");
    record(a, EventKind::Reworked, 5);
    record(b, EventKind::Voided, 6, "scrapped");
    const auto rows = ledger_->outboxRows();
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> shown;
    std::set<std::string> ids;
    for (const OutboxRow& row : rows.value()) {
        shown.push_back(row.serial + " " + eventName(row.kind) + " " + outboxStateName(row.state) +
                        " " + std::to_string(row.tries));
        EXPECT_TRUE(std::regex_match(row.id, std::regex("evt_[0-9a-f]{32}"))) << row.id;
        ids.insert(row.id);
    }
    EXPECT_EQ(shown, (Events{a + " programmed pending 0", b + " failed pending 0",
                             a + " rework-failed pending 0", a + " reworked pending 0",
                             b + " void pending 0"}));
    EXPECT_EQ(ids.size(), 5u);
}

// Claims go in the outbox's order, one event of a board at a time: a
// board's later event waits for its earlier one to be delivered, and a
// rejected one holds its board's later ones back until it is sent again.
TEST_P(OutboxTest, ClaimsKeepEachBoardsOrder)
{
    const std::string a = allocate();
    const std::string b = allocate();
    record(a, EventKind::Programmed, 2);
    record(b, EventKind::Programmed, 3);
    record(a, EventKind::Reworked, 4);
    EXPECT_EQ(claim("s", 10), (Events{a + " programmed", b + " programmed"}));
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(claimed_[0].id, at(11))));
    // b's event is still leased; a's rework is its board's turn now.
    EXPECT_EQ(claim("s", 12), (Events{a + " reworked"}));
    ASSERT_TRUE(testing_support::markTaken(
        ledger_->outboxRejected(claimed_[0].id, 422, "no such board", "HTTP 422")));
    ASSERT_TRUE(testing_support::markTaken(
        ledger_->outboxTryAgain(idOf(b, EventKind::Programmed), "HTTP 503", at(20))));
    record(a, EventKind::ReworkFailed, 13, "write failed");
    // The rejected rework holds a's next event back; b's waits for its
    // next try.
    EXPECT_EQ(claim("s", 14), Events{});
    EXPECT_EQ(claim("s", 19), Events{});
    EXPECT_EQ(claim("s", 20), (Events{b + " programmed"}));
    EXPECT_EQ(claimed_[0].tries, 1u); // the one that failed
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(claimed_[0].id, at(20))));
    // Sent again, the rework goes first, then a's next.
    EXPECT_EQ(ledger_->retryRejected().value(), 1u);
    EXPECT_EQ(claim("s", 20), (Events{a + " reworked"}));
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(claimed_[0].id, at(20))));
    EXPECT_EQ(claim("s", 20), (Events{a + " rework-failed"}));
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(claimed_[0].id, at(20))));
    // Only one board's, when asked for.
    const std::string c = allocate();
    record(c, EventKind::Programmed, 21);
    record(b, EventKind::Voided, 22);
    EXPECT_EQ(claim("s", 24, 10, 60s, c), (Events{c + " programmed"}));
    EXPECT_EQ(claim("s", 25, 10, 60s, b), (Events{b + " void"}));
    // And no more than the limit.
    const std::string d = allocate();
    const std::string e = allocate();
    record(d, EventKind::Programmed, 26);
    record(e, EventKind::Programmed, 27);
    EXPECT_EQ(claim("s", 28, 1), (Events{d + " programmed"}));
}

// A claimed event is the claimer's until its lease ends: another claimer
// does not get it, and gets it once the lease has ended (a sender that
// died); a mark ends the lease.
TEST_P(OutboxTest, ALeaseKeepsAnEventToItsClaimerUntilItEnds)
{
    const std::string a = allocate();
    record(a, EventKind::Programmed, 2);
    EXPECT_EQ(claim("first", 10, 10, 30s), (Events{a + " programmed"}));
    EXPECT_EQ(claimed_[0].tries, 0u);
    EXPECT_EQ(claim("second", 39), Events{});
    EXPECT_EQ(claim("second", 40), (Events{a + " programmed"}));
    // The first never marked its try (it died, as far as the ledger
    // knows): none counted.
    EXPECT_EQ(claimed_[0].tries, 0u);
    // The mark of the first, late, still ends it: delivered is delivered.
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(claimed_[0].id, at(41))));
    // The second's, later still, is not taken: the event is not pending.
    const auto late = ledger_->outboxTryAgain(claimed_[0].id, "timed out", at(42));
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_FALSE(late.value());
    EXPECT_EQ(claim("third", 200), Events{});
    // A try to be made again is due at its next try, whatever the lease.
    const std::string b = allocate();
    record(b, EventKind::Programmed, 201);
    EXPECT_EQ(claim("first", 202, 10, 300s), (Events{b + " programmed"}));
    ASSERT_TRUE(testing_support::markTaken(
        ledger_->outboxTryAgain(claimed_[0].id, "connection refused", at(203))));
    EXPECT_EQ(claim("second", 203), (Events{b + " programmed"}));
}

// A failure's mark from a claimer whose lease ran out is not taken while
// another claimer holds the event: it would end that one's lease, and a
// third would send the event beside it. A delivery is taken from anyone:
// the event went out.
TEST_P(OutboxTest, ALateFailureNeverEndsAnotherClaimersLease)
{
    const std::string a = allocate();
    record(a, EventKind::Programmed, 2);
    EXPECT_EQ(claim("first", 10, 10, 30s), (Events{a + " programmed"}));
    const std::string id = claimed_[0].id;
    // The first's lease ran out; the second holds the event until 100.
    EXPECT_EQ(claim("second", 40, 10, 60s), (Events{a + " programmed"}));
    for (const auto& late : {ledger_->outboxTryAgain(id, "timed out", at(42), "first"),
                             ledger_->outboxRejected(id, 400, "", "HTTP 400", "first")}) {
        ASSERT_TRUE(late) << late.error().message();
        EXPECT_FALSE(late.value());
    }
    EXPECT_EQ(claim("third", 43), Events{});
    // The second's own failure is taken.
    ASSERT_TRUE(
        testing_support::markTaken(ledger_->outboxTryAgain(id, "HTTP 503", at(44), "second")));
    EXPECT_EQ(claim("third", 44), (Events{a + " programmed"}));
    // The first's late delivery is taken though the third holds it now.
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(id, at(45))));
    EXPECT_TRUE(ledger_->outboxRows().value().empty());
}

// A claimer puts back what it did not try: due again at once for any
// claimer; an event leased to another claimer since, or marked, stays as
// it is.
TEST_P(OutboxTest, AReleasePutsBackOnlyItsClaimersPendingEvents)
{
    const std::string a = allocate();
    const std::string b = allocate();
    record(a, EventKind::Programmed, 2);
    record(b, EventKind::Programmed, 3);
    EXPECT_EQ(claim("first", 10, 10, 30s), (Events{a + " programmed", b + " programmed"}));
    const std::string aId = claimed_[0].id, bId = claimed_[1].id;
    ASSERT_FALSE(ledger_->releaseOutbox("first", {aId}));
    EXPECT_EQ(claim("second", 11), (Events{a + " programmed"}));
    // a's is the second's now: the first's release leaves it leased.
    ASSERT_FALSE(ledger_->releaseOutbox("first", {aId, bId}));
    EXPECT_EQ(claim("third", 12), (Events{b + " programmed"}));
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(aId, at(13))));
    ASSERT_FALSE(ledger_->releaseOutbox("second", {aId}));
    ASSERT_FALSE(ledger_->releaseOutbox("third", {}));
    const auto summary = ledger_->outboxSummary(at(14));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary.value().delivered, 1u);
    EXPECT_EQ(summary.value().pending, 1u);
    EXPECT_EQ(claim("fourth", 14), Events{});
}

// The marks refuse an event that is not pending (unknown, delivered,
// rejected); retryRejected makes the rejected ones pending again, due at
// once.
TEST_P(OutboxTest, MarksAndTheRetryOfRejectedEvents)
{
    const std::string a = allocate();
    const std::string b = allocate();
    record(a, EventKind::Programmed, 2);
    record(b, EventKind::Programmed, 3);
    EXPECT_EQ(claim("s", 10).size(), 2u);
    const std::string delivered = claimed_[0].id;
    const std::string rejected = claimed_[1].id;
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(delivered, at(11))));
    // Any bytes: kept as plain text, at most the first 200.
    const std::string answer = "{\"error\": \"unknown\x01 board\"}" + std::string(300, 'x');
    ASSERT_TRUE(
        testing_support::markTaken(ledger_->outboxRejected(rejected, 400, answer, "HTTP 400")));
    const std::string none = "evt_" + std::string(32, '0');
    for (const std::string& id : {delivered, rejected, none}) {
        SCOPED_TRACE(id);
        for (const Result<bool>& mark :
             {ledger_->outboxDelivered(id, at(12)), ledger_->outboxTryAgain(id, "e", at(13)),
              ledger_->outboxRejected(id, 400, "", "e")}) {
            ASSERT_TRUE(mark) << mark.error().message();
            EXPECT_FALSE(mark.value());
        }
    }
    const auto rows = ledger_->outboxRows().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, rejected);
    EXPECT_EQ(rows[0].state, OutboxState::Rejected);
    EXPECT_EQ(rows[0].rejectedStatus, 400u);
    EXPECT_EQ(rows[0].rejectedAnswer,
              "{\"error\": \"unknown\xef\xbf\xbd board\"}" + std::string(200 - 27, 'x'));
    EXPECT_EQ(rows[0].lastError, "HTTP 400");
    EXPECT_EQ(claim("s", 100), Events{});

    EXPECT_EQ(ledger_->retryRejected().value(), 1u);
    EXPECT_EQ(ledger_->retryRejected().value(), 0u);
    EXPECT_EQ(ledger_->outboxRows().value()[0].state, OutboxState::Pending);
    EXPECT_EQ(claim("s", 101), (Events{b + " programmed"}));
    EXPECT_EQ(claimed_[0].tries, 1u); // the rejected one
}

// The summary: what waits and since when, what went out or was refused,
// how many tries failed, and the last error with the start of its try.
TEST_P(OutboxTest, TheSummaryCountsWhatWaitsAndWhatWentOut)
{
    auto empty = ledger_->outboxSummary(at(5));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty.value().pending, 0u);
    EXPECT_FALSE(empty.value().oldestPendingAge);
    EXPECT_EQ(empty.value().lastError, "");

    const std::string a = allocate();
    const std::string b = allocate();
    const std::string c = allocate();
    record(a, EventKind::Programmed, 2);
    record(b, EventKind::Programmed, 3);
    record(c, EventKind::Programmed, 4);
    EXPECT_EQ(claim("s", 10).size(), 3u);
    ASSERT_TRUE(testing_support::markTaken(ledger_->outboxDelivered(claimed_[0].id, at(11))));
    ASSERT_TRUE(
        testing_support::markTaken(ledger_->outboxRejected(claimed_[1].id, 409, "", "HTTP 409")));
    ASSERT_TRUE(
        testing_support::markTaken(ledger_->outboxTryAgain(claimed_[2].id, "HTTP 500", at(20))));
    EXPECT_EQ(claim("s", 20).size(), 1u);
    ASSERT_TRUE(
        testing_support::markTaken(ledger_->outboxTryAgain(claimed_[0].id, "timed out", at(40))));

    const auto summary = ledger_->outboxSummary(at(64));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary.value().pending, 1u);
    ASSERT_TRUE(summary.value().oldestPendingAge);
    EXPECT_EQ(*summary.value().oldestPendingAge, 60s); // recorded at 4
    EXPECT_EQ(summary.value().oldestPending, at(4));
    EXPECT_EQ(summary.value().delivered, 1u);
    EXPECT_EQ(summary.value().rejected, 1u);
    EXPECT_EQ(summary.value().failedTries, 3u);
    EXPECT_EQ(summary.value().lastError, "timed out");
    EXPECT_EQ(summary.value().lastErrorTime, at(20));
}

// The document of a programmed and of a void event, byte for byte: the
// board's identity and traceability, the event, the template, the image
// (null for a void) and the software.
TEST_P(OutboxTest, TheDocumentOfAnEvent)
{
    const std::string a = allocate("WO-4711", {{"pcb", "PCB-778812"}, {"slot", "3"}});
    record(a, EventKind::Programmed, 2);
    const std::string b = allocate();
    record(b, EventKind::Voided, 3, "scrapped: \"cracked\"");
    ASSERT_EQ(claim("s", 10).size(), 2u);
    const std::string software = ledgerSoftware();
    EXPECT_EQ(claimed_[0].document,
              "{\"eventId\":\"" + claimed_[0].id +
                  "\",\"event\":\"programmed\",\"time\":\"2024-05-17T10:00:02Z\",\"station\":"
                  "\"s2\",\"message\":\"\",\"serial\":\"SN-001\",\"variant\":\"DU-KO\",\"macs\":"
                  "[\"02:1a:2b:00:00:00\",\"02:1a:2b:00:00:01\"],\"template\":\"golden.json\","
                  "\"templateSha256\":\"" +
                  std::string(64, 'a') + "\",\"imageSha256\":\"" + std::string(64, 'b') +
                  "\",\"workOrder\":\"WO-4711\",\"fields\":{\"pcb\":\"PCB-778812\",\"slot\":"
                  "\"3\"},\"software\":\"" +
                  software + "\"}");
    EXPECT_EQ(claimed_[1].document,
              "{\"eventId\":\"" + claimed_[1].id +
                  "\",\"event\":\"void\",\"time\":\"2024-05-17T10:00:03Z\",\"station\":\"s2\","
                  "\"message\":\"scrapped: \\\"cracked\\\"\",\"serial\":\"SN-002\",\"variant\":"
                  "\"DU-KO\",\"macs\":[\"02:1a:2b:00:00:02\",\"02:1a:2b:00:00:03\"],\"template\":"
                  "\"golden.json\",\"templateSha256\":\"" +
                  std::string(64, 'a') +
                  "\",\"imageSha256\":null,\"workOrder\":null,\"fields\":{},\"software\":\"" +
                  software + "\"}");
    EXPECT_EQ(claimed_[0].serial, a);
    EXPECT_EQ(claimed_[1].kind, EventKind::Voided);
}

// A claim at a time that is not one refuses, claiming nothing.
TEST_P(OutboxTest, AClaimAtNoTimeIsRefused)
{
    record(allocate(), EventKind::Programmed, 2);
    const auto claimed = ledger_->claimOutbox("s", 10, 60s, "yesterday");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), "claim of the outbox at yesterday: not a UTC time");
    EXPECT_EQ(claim("s", 10).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboxTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL,
                                           Backend::PgBouncer),
                         testing_support::backendCaseName);

} // namespace
