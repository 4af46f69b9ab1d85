// The ledger's operations on every backend (PostgreSQL also through
// PgBouncer), through the interface the station uses: the same cases, the
// same messages.
#include "ledger/ledger.h"
#include "ledgers.h"

#include <gtest/gtest.h>
#include <latch>
#include <set>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::Backend;

// First address of the pool that setup() creates, written 02:1a:2b:00:00:00 in messages. Expected
// addresses in the tests are counted from here, so kPoolA + 6 is the seventh address of the pool.
constexpr MacNumber kPoolA = 0x021a2b000000;
// Lies 256 above kPoolA, well outside the ten-address pool. It serves as the upper end of the
// range that OverlappingPoolIsRefused tries to add.
constexpr MacNumber kPoolB = 0x021a2b000100;

// Fixture run once per backend. SetUp() picks a location that holds no initialised ledger yet; a
// test then normally calls init(setup()) to create and open one, and feeds it request() and
// outcome() values. Tests that need a second connection, or a ledger opened afresh, call
// openLedger() on location_ themselves.
class LedgerTest : public ::testing::TestWithParam<Backend> {
protected:
    // An empty location means the backend can't be tested here. GTEST_SKIP returns from SetUp()
    // and keeps the test body from running, so no test sees an empty location_.
    void SetUp() override
    {
        const auto fresh = testing_support::freshLedger(GetParam(), dir_);
        if (fresh.location.empty())
            GTEST_SKIP() << fresh.skipReason;
        location_ = fresh.location;
        // Error messages name a ledger by its display name, not by its raw location, so expected
        // texts are built from name_.
        name_ = ledgerDisplayName(location_);
    }

    // The defaults make the arithmetic easy to follow: counter 1 gives SN-001, and the ten
    // addresses serve five DU-KO boards at two each, or two WI-ZU boards at four each with two
    // left over. The pattern must parse, since value() is taken without a check.
    LedgerSetup setup(std::uint64_t first = 1, std::string pattern = "SN-###")
    {
        LedgerSetup s;
        s.pattern = parseSerialPattern(pattern).value();
        s.firstCounter = first;
        // A range includes both of its ends, so + 9 makes ten addresses.
        s.pools = {{kPoolA, kPoolA + 9}};
        s.time = "2024-05-17T10:00:00Z";
        return s;
    }

    // Creates the ledger and opens it. A failure is recorded without ending the test, and a failed
    // open returns null, so callers must check the pointer with ASSERT_TRUE before using it.
    std::unique_ptr<Ledger> init(const LedgerSetup& s)
    {
        // initLedger(), addPool() and record() return an error or nothing, so a true result means
        // failure and tests expect success with ASSERT_FALSE. openLedger(), allocate(), board()
        // and the other reads work the other way round: true means there is a value.
        if (auto err = initLedger(location_, s, {}))
            ADD_FAILURE() << err->message();
        auto ledger = openLedger(location_, {});
        if (!ledger) {
            ADD_FAILURE() << ledger.error().message();
            return nullptr;
        }
        return std::move(ledger).value();
    }

    // Allocation request with a fixed time and date, so that tests can compare them literally. The
    // template text holds the byte 0xff, which is never valid in UTF-8: a backend that treated the
    // template as text would reject or alter it.
    static AllocationRequest request(const std::string& variant, const std::string& station = "s1")
    {
        // The values are matched to the members by position, and most are strings, so a reordered
        // member could shift them without a compile error.
        return {variant,
                macsPerBoard(variant),
                station,
                "2024-05-17T10:00:01Z",
                "17.05.2024",
                "golden.json",
                "{\"template\": \"\xff bytes\"}",
                std::string(64, 'a'),
                "",
                {},
                ""};
    }

    // Builds an event for an allocated board. Its station s2 and its time, one second after the
    // request's, differ from those of request(), so a test can tell which of the two a stored
    // value came from. The date stays unset, and recording such an event leaves the board's date
    // as it was.
    static Outcome outcome(const std::string& serial, EventKind kind, std::string detail = "")
    {
        Outcome o;
        o.serial = serial;
        o.kind = kind;
        o.station = "s2";
        o.time = "2024-05-17T10:00:02Z";
        o.detail = std::move(detail);
        // Only these two kinds carry checksums here. The label test relies on this: its event
        // brings none, and the board must still show those from its programming.
        if (kind == EventKind::Programmed || kind == EventKind::Reworked) {
            o.commonCRC = "0x01234567";
            o.deviceCRC = "0x89abcdef";
            o.sha256 = std::string(64, 'b');
        }
        return o;
    }

    // Each test has its own fixture object and so its own directory. A ledger held in a local
    // variable of the test body is closed before this member is destroyed.
    testing_support::TempDir dir_;
    std::string location_;
    std::string name_;
};

// Starts at 42 rather than 1, so that a backend ignoring firstCounter would be noticed. In a new
// ledger, nextCounter and a pool's next are the values the first board will get, not the last ones
// used.
TEST_P(LedgerTest, InitWritesTheCounterAndPools)
{
    auto ledger = init(setup(42));
    ASSERT_TRUE(ledger);
    const auto summary = ledger->summary();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary.value().pattern.text(), "SN-###");
    EXPECT_EQ(summary.value().nextCounter, 42u);
    ASSERT_EQ(summary.value().pools.size(), 1u);
    EXPECT_EQ(summary.value().pools[0].range, (MacRange{kPoolA, kPoolA + 9}));
    EXPECT_EQ(summary.value().pools[0].next, kPoolA);
    EXPECT_TRUE(ledger->boards(std::nullopt).value().empty());
}

// The second init asks for first counter 7 while the ledger already holds one board. Had it
// overwritten anything, nextCounter would be 7 instead of 2 and the board would be gone.
TEST_P(LedgerTest, InitNeverOverwrites)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    const auto again = initLedger(location_, setup(7), {});
    ASSERT_TRUE(again);
    // Errors come in two classes, and the tests pin the class as well as the text. Exhausted
    // numbers, an overlapping pool or a rework of a void board are refusals; an existing ledger at
    // init or a missing one at open is not.
    EXPECT_FALSE(isRefusal(*again));
    EXPECT_EQ(again->message(),
              "ledger " + name_ + " exists already; init never overwrites a ledger");
    EXPECT_EQ(ledger->summary().value().nextCounter, 2u);
    EXPECT_EQ(ledger->boards(std::nullopt).value().size(), 1u);
}

TEST_P(LedgerTest, OpenNeverCreates)
{
    // No init comes first, so the location from SetUp() is still without a ledger. SQLite's plain
    // open call creates a missing file, which is what must not happen here.
    const auto ledger = openLedger(location_, {});
    ASSERT_FALSE(ledger);
    EXPECT_FALSE(isRefusal(ledger.error()));
    EXPECT_EQ(ledger.error().message(),
              "ledger " + name_ + " is not initialised: run idplate-factory init");
    // Asking again finds it just as missing: the first open made nothing.
    EXPECT_EQ(openLedger(location_, {}).error().message(), ledger.error().message());
}

// Starting at 9 makes the second serial gain a digit, which shows the zero padding: SN-009, then
// SN-010. The boards take two and four addresses, so the pool moves on to kPoolA + 6 and the
// counter to 11.
TEST_P(LedgerTest, AllocationsAreConsecutiveAndRecorded)
{
    auto ledger = init(setup(9));
    ASSERT_TRUE(ledger);
    const auto a = ledger->allocate(request("DU-KO"));
    const auto b = ledger->allocate(request("WI-ZU", "s3"));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a.value().serial, "SN-009");
    EXPECT_EQ(a.value().counter, 9u);
    EXPECT_EQ(a.value().macs, (std::vector<MacNumber>{kPoolA, kPoolA + 1}));
    EXPECT_EQ(b.value().serial, "SN-010");
    EXPECT_EQ(b.value().macs,
              (std::vector<MacNumber>{kPoolA + 2, kPoolA + 3, kPoolA + 4, kPoolA + 5}));

    // Reads the board back from the ledger instead of trusting what allocate() returned, so that
    // the stored row itself is compared with the request.
    const auto board = ledger->board("SN-010");
    ASSERT_TRUE(board) << board.error().message();
    const BoardEntry& entry = board.value();
    EXPECT_EQ(entry.variant, "WI-ZU");
    EXPECT_EQ(entry.state, BoardState::Allocated);
    EXPECT_EQ(entry.station, "s3");
    EXPECT_EQ(entry.allocated, "2024-05-17T10:00:01Z");
    EXPECT_EQ(entry.date, "17.05.2024");
    EXPECT_EQ(entry.templateName, "golden.json");
    EXPECT_EQ(entry.templateText, request("WI-ZU").templateText); // bytes kept as they are
    EXPECT_EQ(entry.macs, b.value().macs);
    // Checksums stay empty until a programming or rework event brings them.
    EXPECT_TRUE(entry.commonCRC.empty());
    // The allocation is itself the first event of a board's history, so later events start at
    // index 1.
    ASSERT_EQ(entry.history.size(), 1u);
    EXPECT_EQ(entry.history[0].kind, EventKind::Allocated);
    EXPECT_EQ(entry.history[0].station, "s3");

    const auto summary = ledger->summary().value();
    EXPECT_EQ(summary.nextCounter, 11u);
    EXPECT_EQ(summary.pools[0].next, kPoolA + 6);
}

// Two WI-ZU boards use kPoolA to kPoolA + 7, which leaves two addresses where the third board
// needs four. The message gives two counts, the total left and the most left in a single pool,
// because a large total may still hold no block that fits.
TEST_P(LedgerTest, ABlockComesFromOnePoolAndExhaustionChangesNothing)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->allocate(request("WI-ZU")));
    ASSERT_TRUE(ledger->allocate(request("WI-ZU"))); // pool A: 2 of 10 left
    const auto refused = ledger->allocate(request("WI-ZU"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isRefusal(refused.error()));
    EXPECT_EQ(refused.error().message(),
              "MAC pools exhausted: a WI-ZU board needs 4 consecutive addresses from one pool, 2 "
              "remain (at most 2 in one pool): add a pool with add-pool");
    // The refused request must not use up a serial number: the counter stays at 3, and the next
    // board that succeeds gets SN-003, without a gap.
    EXPECT_EQ(ledger->summary().value().nextCounter, 3u);
    EXPECT_EQ(ledger->boards(std::nullopt).value().size(), 2u);

    // The added pool sits right after the first; the board's four
    // addresses come from it alone, and a DU-KO board still takes the two
    // left in the first.
    ASSERT_FALSE(ledger->addPool({kPoolA + 10, kPoolA + 0x1f}, "2024-05-17T11:00:00Z"));
    const auto wizu = ledger->allocate(request("WI-ZU"));
    ASSERT_TRUE(wizu) << wizu.error().message();
    EXPECT_EQ(wizu.value().serial, "SN-003");
    EXPECT_EQ(wizu.value().macs.front(), kPoolA + 10);
    // Passing over the first pool for a larger board doesn't retire it. The smaller block is taken
    // from the addresses left there, + 8 and + 9, and not from kPoolA + 14, where the added pool
    // now stands.
    const auto duko = ledger->allocate(request("DU-KO"));
    ASSERT_TRUE(duko) << duko.error().message();
    EXPECT_EQ(duko.value().macs, (std::vector<MacNumber>{kPoolA + 8, kPoolA + 9}));
}

// Three digits end at 999, so a start at 998 leaves exactly two serials.
TEST_P(LedgerTest, SerialExhaustionChangesNothing)
{
    auto ledger = init(setup(998));
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->allocate(request("DU-KO")).value().serial, "SN-998");
    EXPECT_EQ(ledger->allocate(request("DU-KO")).value().serial, "SN-999");
    const auto refused = ledger->allocate(request("DU-KO"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isRefusal(refused.error()));
    EXPECT_EQ(refused.error().message(),
              "serial numbers exhausted: SN-### ends at SN-999, 0 remain");
    // Two boards took two addresses each, hence + 4. A value of + 6 would mean that the refused
    // allocation had moved the pool on before it found the serials exhausted.
    EXPECT_EQ(ledger->summary().value().pools[0].next, kPoolA + 4);
}

TEST_P(LedgerTest, OverlappingPoolIsRefused)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    // The new range starts at the existing pool's last address, so the two share exactly one. This
    // is the smallest overlap possible; a pool starting one higher, at kPoolA + 10, is accepted in
    // the exhaustion test.
    const auto err = ledger->addPool({kPoolA + 9, kPoolB}, "2024-05-17T11:00:00Z");
    ASSERT_TRUE(err);
    EXPECT_TRUE(isRefusal(*err));
    EXPECT_EQ(
        err->message(),
        "02:1a:2b:00:00:09-02:1a:2b:00:01:00 overlaps pool 02:1a:2b:00:00:00-02:1a:2b:00:00:09");
    EXPECT_EQ(ledger->summary().value().pools.size(), 1u);
}

// SN-001 goes from allocated through failed to reworked, SN-002 from programmed to void. The
// rejected events at the end depend on these final states, so the order of the calls matters.
TEST_P(LedgerTest, EventsMoveTheBoardAndFillItsHistory)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    ASSERT_FALSE(ledger->record(outcome("SN-001", EventKind::Failed, "write: no space")));
    Outcome rework = outcome("SN-001", EventKind::Reworked);
    // A rework that carries a date replaces the board's date. The events of SN-002 carry none, and
    // it keeps 17.05.2024 from its allocation.
    rework.date = "18.05.2024";
    ASSERT_FALSE(ledger->record(rework));
    ASSERT_FALSE(ledger->record(outcome("SN-002", EventKind::Programmed)));
    ASSERT_FALSE(ledger->record(outcome("SN-002", EventKind::Voided, "dropped, cracked")));

    const BoardEntry first = ledger->board("SN-001").value();
    // A rework has no state of its own: the board ends up programmed, and only its history tells
    // that it was reworked.
    EXPECT_EQ(first.state, BoardState::Programmed);
    EXPECT_EQ(first.date, "18.05.2024");
    EXPECT_EQ(first.commonCRC, "0x01234567");
    EXPECT_EQ(first.deviceCRC, "0x89abcdef");
    EXPECT_EQ(first.sha256, std::string(64, 'b'));
    EXPECT_EQ(first.updated, "2024-05-17T10:00:02Z");
    ASSERT_EQ(first.history.size(), 3u);
    EXPECT_EQ(first.history[1].kind, EventKind::Failed);
    EXPECT_EQ(first.history[1].detail, "write: no space");
    EXPECT_EQ(first.history[2].kind, EventKind::Reworked);
    EXPECT_EQ(first.history[2].station, "s2");

    const BoardEntry second = ledger->board("SN-002").value();
    EXPECT_EQ(second.state, BoardState::Void);
    EXPECT_EQ(second.date, "17.05.2024");
    EXPECT_EQ(second.history.back().detail, "dropped, cracked");

    // A rejected event must leave no trace. The history stays at three entries: allocated,
    // programmed, voided.
    const auto voided = ledger->record(outcome("SN-002", EventKind::Reworked));
    ASSERT_TRUE(voided);
    EXPECT_TRUE(isRefusal(*voided));
    EXPECT_EQ(voided->message(), "board SN-002 is void; a void board is not reworked");
    EXPECT_EQ(ledger->board("SN-002").value().history.size(), 3u);

    // A Programmed event is accepted only while the board is still allocated; a board already
    // programmed takes Reworked instead. Unlike the void board above, this is an error but not a
    // refusal.
    const auto late = ledger->record(outcome("SN-001", EventKind::Programmed));
    ASSERT_TRUE(late);
    EXPECT_FALSE(isRefusal(*late));
    EXPECT_EQ(late->message(), "board SN-001 is programmed, no longer allocated");

    // SN-003 fits the pattern and would be the next serial, but was never allocated. Writing to it
    // and reading it must fail with the same message.
    const auto unknown = ledger->record(outcome("SN-003", EventKind::Voided, "x"));
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(isRefusal(*unknown));
    EXPECT_EQ(unknown->message(), "ledger " + name_ + " holds no board SN-003");
    EXPECT_EQ(ledger->board("SN-003").error().message(), unknown->message());
}

// A label printed is the board's event, its detail the printer, and moves
// nothing: the state, the image's checksums and the date stay; only a
// programmed board's label is printed, on every backend.
TEST_P(LedgerTest, ALabelPrintedIsRecordedAndChangesNoState)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    ASSERT_FALSE(ledger->record(outcome("SN-001", EventKind::Programmed)));
    Outcome printed = outcome("SN-001", EventKind::LabelPrinted, "tcp://printer-3:9100");
    // One second after the programming event, so that the check of updated shows that a label
    // moves this time even though it leaves the state alone.
    printed.time = "2024-05-17T10:00:03Z";
    // The identical event is recorded twice on purpose: a second print is an entry of its own, not
    // a duplicate to be dropped. The history then holds allocated, programmed and two prints, four
    // in all.
    ASSERT_FALSE(ledger->record(printed));
    ASSERT_FALSE(ledger->record(printed));

    const BoardEntry board = ledger->board("SN-001").value();
    EXPECT_EQ(board.state, BoardState::Programmed);
    EXPECT_EQ(board.commonCRC, "0x01234567");
    EXPECT_EQ(board.sha256, std::string(64, 'b'));
    EXPECT_EQ(board.date, "17.05.2024");
    EXPECT_EQ(board.updated, "2024-05-17T10:00:03Z");
    ASSERT_EQ(board.history.size(), 4u);
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(board.history[i].kind, EventKind::LabelPrinted);
        EXPECT_EQ(board.history[i].station, "s2");
        EXPECT_EQ(board.history[i].detail, "tcp://printer-3:9100");
    }

    // SN-002 was allocated but not programmed, so the print is refused and its history keeps the
    // single allocation entry.
    const auto allocated =
        ledger->record(outcome("SN-002", EventKind::LabelPrinted, "tcp://printer-3:9100"));
    ASSERT_TRUE(allocated);
    EXPECT_TRUE(isRefusal(*allocated));
    EXPECT_EQ(allocated->message(),
              "board SN-002 is allocated; only a programmed board's label is printed");
    EXPECT_EQ(ledger->board("SN-002").value().history.size(), 1u);
}

// The larger board sits in the middle, so that a mix-up of addresses between boards would show:
// SN-001 takes offsets 0 and 1, SN-002 takes 2 to 5, and SN-003 takes 6 and 7.
TEST_P(LedgerTest, BoardsAreListedByCounterAndState)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ledger->allocate(request(i == 1 ? "WI-ZU" : "DU-KO")));
    ASSERT_FALSE(ledger->record(outcome("SN-002", EventKind::Programmed)));

    // No state given means no filter. Each listed entry comes with its addresses and history, as
    // it does from board().
    const auto all = ledger->boards(std::nullopt).value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].serial, "SN-001");
    EXPECT_EQ(all[1].serial, "SN-002");
    EXPECT_EQ(all[1].macs.size(), 4u);
    EXPECT_EQ(all[1].history.size(), 2u);
    EXPECT_EQ(all[2].serial, "SN-003");
    EXPECT_EQ(all[2].macs, (std::vector<MacNumber>{kPoolA + 6, kPoolA + 7}));

    // Programming SN-002 takes it out of this list, and the two that remain keep their counter
    // order. A state that no board has gives an empty list, not an error.
    const auto allocated = ledger->boards(BoardState::Allocated).value();
    ASSERT_EQ(allocated.size(), 2u);
    EXPECT_EQ(allocated[0].serial, "SN-001");
    EXPECT_EQ(allocated[1].serial, "SN-003");
    EXPECT_TRUE(ledger->boards(BoardState::Void).value().empty());
}

// The statements that take a new ledger back to what an older release
// made: version 2 had no traceability and no outbox, version 1 not even
// the allocations' ids.
std::string backToVersion(int version)
{
    // Version 2 is reached by removing the newest tables and columns; version 1 removes more on
    // top of that. The version number is set last, in the same string of statements, and is what
    // the upgrade test later reads back as 3.
    std::string sql =
        "DROP TABLE outbox; DROP TABLE fields; "
        "ALTER TABLE boards DROP COLUMN work_order; ALTER TABLE boards DROP COLUMN software; "
        "ALTER TABLE events DROP COLUMN image_sha256; ALTER TABLE events DROP COLUMN software; ";
    // The index has to go before the column, since SQLite refuses to drop a column that an index
    // still uses.
    if (version == 1)
        sql +=
            "DROP INDEX boards_by_allocation; DROP INDEX events_by_time; "
            "ALTER TABLE boards DROP COLUMN allocation; ";
    return sql + "UPDATE ledger SET schema_version = " + std::to_string(version);
}

// A ledger an older release made (schema version 1 or 2) is brought up
// to date when a station opens it, once, and keeps its boards; the events
// it held before get no outbox row (its history is not sent), the events
// recorded since do.
TEST_P(LedgerTest, AnOlderReleasesLedgerIsBroughtUpToDate)
{
    // Both old versions go through the same steps. Version 2 additionally gets an event written
    // under the old schema.
    for (const int version : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        // A ledger of its own for each version.
        if (version == 2)
            location_ = GetParam() == Backend::SQLite
                            ? dir_.path() + "/second.db"
                            : testing_support::freshLedger(GetParam(), dir_).location;
        std::string serial;
        {
            // The block ends the ledger's life before the schema is changed, so that no open
            // connection of this test still works with the tables being dropped. Only the serial
            // is carried out of it.
            const auto ledger = init(setup());
            ASSERT_TRUE(ledger);
            const auto board = ledger->allocate(request("DU-KO"));
            ASSERT_TRUE(board) << board.error().message();
            serial = board.value().serial;
        }
        testing_support::execOnLedger(location_, backToVersion(version));
        if (version == 2) {
            // An event of the old release, which the upgrade must not send.
            testing_support::execOnLedger(
                location_,
                "UPDATE boards SET state = 'programmed' WHERE serial = '" + serial +
                    "'; INSERT INTO events (serial, seq, event_time, station, event, detail) "
                    "VALUES ('" +
                    serial + "', 2, '2024-05-17T10:00:02Z', 's1', 'programmed', '')");
        }
        // The first open does the upgrade; the second must find version 3 and leave the data
        // alone. Each round also allocates a WI-ZU board, so the addresses used are 2 + 4 + 4 =
        // 10, exactly the pool: a further round would need a larger one.
        for (int open = 0; open < 2; ++open) {
            const auto ledger = openLedger(location_, {});
            ASSERT_TRUE(ledger) << ledger.error().message();
            EXPECT_EQ(testing_support::queryLedger(location_, "SELECT schema_version FROM ledger"),
                      "3");
            EXPECT_TRUE(ledger.value()->board(serial)) << serial;
            const auto next = ledger.value()->allocate(request("WI-ZU"));
            ASSERT_TRUE(next) << next.error().message();
            // Both columns were missing before the upgrade, so this shows that new allocations
            // fill them. Joining them with a space lets one query check the two values together.
            EXPECT_EQ(testing_support::queryLedger(location_,
                                                   "SELECT allocation || ' ' || software FROM "
                                                   "boards WHERE serial = '" +
                                                       next.value().serial + "'"),
                      next.value().id + " " + ledgerSoftware());
            EXPECT_FALSE(
                ledger.value()->record(outcome(next.value().serial, EventKind::Programmed)));
        }
        // Each of the two opens allocated and programmed one board, four events in all, yet two
        // rows are expected: one per board, not one per event.
        EXPECT_EQ(testing_support::queryLedger(location_, "SELECT COUNT(*) FROM outbox"), "2");
        EXPECT_EQ(testing_support::queryLedger(
                      location_, "SELECT COUNT(*) FROM outbox WHERE serial = '" + serial + "'"),
                  "0");
    }
}

// A board keeps its work order, fields (any text, quotes and backslashes
// too) and the software version that allocated it; boards() finds the
// boards that have every field asked for.
TEST_P(LedgerTest, ABoardKeepsItsTraceabilityAndIsFoundByItsFields)
{
    const auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    AllocationRequest first = request("DU-KO");
    first.workOrder = "WO-1";
    // Quotes, backslashes, braces and commas have a meaning in SQL or PostgreSQL's array syntax,
    // and ü is not ASCII, so wrong escaping in a backend would change this value. The fields are
    // given as slot, then pcb, but are expected back sorted by name.
    first.fields = {{"slot", "3"}, {"pcb", "PCB \"77\" \\ {8}, ü"}};
    AllocationRequest second = request("DU-KO");
    // Shares slot with the first board but has no pcb, which lets the searches below tell one
    // matching field from two.
    second.fields = {{"slot", "3"}};
    const auto a = ledger->allocate(first);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(ledger->allocate(second));
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    const auto board = ledger->board(a.value().serial);
    ASSERT_TRUE(board) << board.error().message();
    EXPECT_EQ(board.value().workOrder, "WO-1");
    EXPECT_EQ(board.value().software, ledgerSoftware());
    EXPECT_EQ(board.value().fields,
              (std::vector<BoardField>{{"pcb", "PCB \"77\" \\ {8}, ü"}, {"slot", "3"}}));
    // Returns the serials found, joined by spaces, so that one comparison covers both the
    // selection and the order. It uses EXPECT because GoogleTest's ASSERT macros can't be used in
    // a function that returns a value; after an error the loop runs over an empty list instead.
    const auto serials = [&](const std::vector<BoardField>& fields) {
        const auto boards = ledger->boards(std::nullopt, fields);
        EXPECT_TRUE(boards) << boards.error().message();
        std::string found;
        for (const BoardEntry& b : boards ? boards.value() : std::vector<BoardEntry>{})
            found += (found.empty() ? "" : " ") + b.serial;
        return found;
    };
    // More fields narrow the result: slot alone finds two boards, slot with pcb only the first.
    // The value PCB finds nothing, as values are compared whole and not by prefix, and an empty
    // list of fields filters nothing.
    EXPECT_EQ(serials({{"slot", "3"}}), "SN-001 SN-002");
    EXPECT_EQ(serials({{"slot", "3"}, {"pcb", "PCB \"77\" \\ {8}, ü"}}), "SN-001");
    EXPECT_EQ(serials({{"pcb", "PCB"}}), "");
    EXPECT_EQ(serials({}), "SN-001 SN-002 SN-003");
    // State and fields apply together: two of the three allocated boards have this slot.
    const auto allocated = ledger->boards(BoardState::Allocated, {{"slot", "3"}});
    ASSERT_TRUE(allocated) << allocated.error().message();
    EXPECT_EQ(allocated.value().size(), 2u);
}

// Two stations allocating at the same moment, each on a connection of its
// own: each waits for the other's transaction rather than fail, and no
// serial number or address is given twice. On SQLite a transaction must
// take the write lock when it begins (a deferred one finds, at its first
// write, that another committed since it read the counter, and fails
// without waiting), and a station must wait for the lock (a busy handler
// that gives up fails at the first collision).
TEST_P(LedgerTest, TwoStationsAtOnceWaitForEachOther)
{
    // The two threads allocate 100 DU-KO boards and need 200 addresses. The default pool would run
    // out after five boards, so this one holds 4096.
    LedgerSetup s = setup(1, "SN-####");
    s.pools = {{kPoolA, kPoolA + 0xfff}};
    // The ledger returned by init() is destroyed at the end of this statement, which leaves only
    // the connections that the two threads open.
    ASSERT_TRUE(init(s));
    constexpr std::size_t kBoards = 50;
    // Holds both threads until each has tried to open the ledger, so that their allocations really
    // run at the same time and not one after the other.
    std::latch start(2);
    // Each thread writes only to the elements at its own index, and the main thread reads them
    // after the joins, so no lock is needed.
    std::vector<Allocation> given[2];
    std::string errors[2];
    std::vector<std::thread> stations;
    for (std::size_t station = 0; station < 2; ++station)
        stations.emplace_back([&, station] {
            auto ledger = openLedger(location_, {});
            // Comes before the check for a failed open: a thread that returned without arriving
            // would leave the other waiting forever.
            start.arrive_and_wait();
            if (!ledger) {
                errors[station] = ledger.error().message();
                return;
            }
            // Stops at the first error, so the message reported is the one that started the
            // trouble.
            for (std::size_t i = 0; i < kBoards && errors[station].empty(); ++i) {
                auto board = ledger.value()->allocate(request("DU-KO"));
                if (board)
                    given[station].push_back(std::move(board).value());
                else
                    errors[station] = board.error().message();
            }
        });
    // Both threads are joined before any check: destroying a std::thread that is still joinable
    // ends the whole program.
    for (std::thread& station : stations)
        station.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    // A set keeps a repeated value once, so a serial or address given twice makes the size fall
    // short of the expected 100 counters or 200 addresses.
    std::set<std::uint64_t> counters;
    std::set<MacNumber> macs;
    for (const auto& boards : given)
        for (const Allocation& board : boards) {
            counters.insert(board.counter);
            macs.insert(board.macs.begin(), board.macs.end());
        }
    EXPECT_EQ(counters.size(), 2 * kBoards);
    EXPECT_EQ(macs.size(), 2 * 2 * kBoards);
}

// The SQLite file itself, opened with SQLite's own API.
class SqliteFile : public LedgerTest {};

// What the schema itself refuses, whatever a station's code does: an
// address or a counter given twice, written straight into the file.

TEST_P(SqliteFile, SchemaRefusesAReusedAddressOrCounter)
{
    {
        // The ledger is closed at the end of this block, before the file is opened directly.
        auto ledger = init(setup());
        ASSERT_TRUE(ledger);
        ASSERT_TRUE(ledger->allocate(request("DU-KO")));
        ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    }
    // Opened without SQLITE_OPEN_CREATE, so a wrong path fails here instead of producing an empty
    // database.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(location_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Checks in the loop use EXPECT, so that one unexpected result doesn't keep the other rows
    // from being tried or the handle from being closed. SQLite reports the plain SQLITE_CONSTRAINT
    // because extended result codes are off by default; the message names the table and column,
    // and must be read before the next call on this handle.
    for (const testing_support::ReusedRow& row : testing_support::reusedRows()) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(sqlite3_exec(db, row.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
        EXPECT_EQ(std::string(sqlite3_errmsg(db)),
                  "UNIQUE constraint failed: " + row.table + "." + row.column);
    }
    sqlite3_close(db);
    // Opens the file through the ledger again to show that the refused statements left nothing
    // behind: still two boards, and the second still has its own addresses.
    auto ledger = openLedger(location_, {});
    ASSERT_TRUE(ledger) << ledger.error().message();
    const auto boards = ledger.value()->boards(std::nullopt);
    ASSERT_TRUE(boards) << boards.error().message();
    ASSERT_EQ(boards.value().size(), 2u);
    EXPECT_EQ(boards.value()[1].macs, (std::vector<MacNumber>{kPoolA + 2, kPoolA + 3}));
}

// A ledger found gone from under its station (here given a second name)
// refuses the allocation, and every later one, even once the cause is
// gone: the station stops, and a new run opens the ledger afresh.
TEST_P(SqliteFile, ALedgerGoneFromUnderItStaysRefused)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    EXPECT_TRUE(ledger->usable());
    const std::string second = location_ + ".second";
    // A hard link gives the same file a second name and changes none of its contents, so the
    // refusal can only come from the number of names.
    ASSERT_EQ(::link(location_.c_str(), second.c_str()), 0);
    const auto refused = ledger->allocate(request("DU-KO"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isRefusal(refused.error()));
    // Only the start of the message is compared; the rest is left open.
    EXPECT_TRUE(refused.error().message().starts_with("ledger " + name_ + " has 2 names"))
        << refused.error().message();
    EXPECT_FALSE(ledger->usable());
    // The file is back to one name, yet the same ledger object must repeat its first error word
    // for word.
    ASSERT_EQ(::unlink(second.c_str()), 0);
    const auto again = ledger->allocate(request("DU-KO"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), refused.error().message());
    // Reading still works on the refused ledger. The counter at 2 shows that neither refused
    // attempt used up a serial.
    EXPECT_EQ(ledger->summary().value().nextCounter, 2u);
    // The refusal belongs to the ledger object and not to the file: a new one opens normally and
    // continues with SN-002, while the old one still exists.
    const auto reopened = openLedger(location_, {});
    ASSERT_TRUE(reopened) << reopened.error().message();
    const auto next = reopened.value()->allocate(request("DU-KO"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next.value().serial, "SN-002");
}

// The floor's view: each station's boards programmed and failed in the last
// hour and since the day's start, by the times of their events; reworks,
// allocations and events before the window are not counted.
TEST_P(LedgerTest, StationActivityCountsEachStationsBoardsInItsWindow)
{
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    // Boards are allocated in this order, so line-1's programmed board is SN-002, the one reworked
    // below. line-2 comes first here but second in the results, which are sorted by station.
    const struct {
        const char* station;
        EventKind kind;
        const char* time;
    } boards[] = {
        {"line-2", EventKind::Programmed, "2024-05-17T09:30:00Z"}, // today, before the hour
        {"line-1", EventKind::Programmed, "2024-05-17T10:10:00Z"},
        {"line-1", EventKind::Failed, "2024-05-17T10:20:00Z"},
        {"line-3", EventKind::Failed, "2024-05-16T23:59:59Z"}, // yesterday
    };
    // The allocation is made in the station's name with the fixed time 10:00:01, inside the first
    // window. If allocations counted, line-3 would appear there although its only failure was the
    // day before.
    for (const auto& board : boards) {
        const auto allocation = ledger->allocate(request("DU-KO", board.station));
        ASSERT_TRUE(allocation) << allocation.error().message();
        Outcome event = outcome(allocation.value().serial, board.kind);
        event.station = board.station;
        event.time = board.time;
        ASSERT_FALSE(ledger->record(event));
    }
    // At 10:30 this is line-1's latest event, but neither its counts nor its last board may
    // change: the last board stays at 10:20.
    Outcome rework = outcome("SN-002", EventKind::Reworked);
    rework.station = "line-1";
    rework.time = "2024-05-17T10:30:00Z";
    ASSERT_FALSE(ledger->record(rework));

    // Each station as "name: programmed and failed in the hour, today;
    // last board".
    auto activity = [&](const EventWindow& window) {
        // A failed read is reported and then shown as an empty list, as ASSERT can't be used in a
        // lambda that returns a value.
        const auto read = ledger->stationActivity(window);
        EXPECT_TRUE(read) << read.error().message();
        std::vector<std::string> shown;
        for (const StationActivity& s : read ? read.value() : std::vector<StationActivity>{})
            shown.push_back(s.station + ": " + std::to_string(s.programmedLastHour) + " " +
                            std::to_string(s.failedLastHour) + ", " +
                            std::to_string(s.programmedToday) + " " +
                            std::to_string(s.failedToday) + "; " + s.lastBoard);
        return shown;
    };
    // The window gives the start of the hour first, then the start of the day. line-2's board at
    // 09:30 falls between the two, so it counts for today only.
    EXPECT_EQ(activity({"2024-05-17T10:00:00Z", "2024-05-17T00:00:00Z"}),
              std::vector<std::string>({"line-1: 1 1, 1 1; 2024-05-17T10:20:00Z",
                                        "line-2: 0 0, 1 0; 2024-05-17T09:30:00Z"}));
    // Just after midnight the last hour reaches into yesterday.
    EXPECT_EQ(activity({"2024-05-16T23:30:00Z", "2024-05-17T00:00:00Z"}),
              std::vector<std::string>({"line-1: 1 1, 1 1; 2024-05-17T10:20:00Z",
                                        "line-2: 1 0, 1 0; 2024-05-17T09:30:00Z",
                                        "line-3: 0 1, 0 0; 2024-05-16T23:59:59Z"}));
}

// The window's first second is in it: an event at the hour's or the
// day's very start counts, one a second before does not.
TEST_P(LedgerTest, StationActivityCountsFromTheWindowsFirstSecond)
{
    // Uses pairs of events one second apart on either side of each limit, so that a comparison
    // that excludes the limit itself, or one that starts too early, gives a different count.
    auto ledger = init(setup());
    ASSERT_TRUE(ledger);
    const struct {
        const char* station;
        EventKind kind;
        const char* time;
    } boards[] = {
        {"line-1", EventKind::Programmed, "2024-05-17T10:00:00Z"}, // the hour's first second
        {"line-1", EventKind::Failed, "2024-05-17T09:59:59Z"},
        {"line-2", EventKind::Programmed, "2024-05-17T00:00:00Z"}, // the day's first second
        {"line-3", EventKind::Failed, "2024-05-16T23:59:59Z"},
    };
    for (const auto& board : boards) {
        const auto allocation = ledger->allocate(request("DU-KO", board.station));
        ASSERT_TRUE(allocation) << allocation.error().message();
        Outcome event = outcome(allocation.value().serial, board.kind);
        event.station = board.station;
        event.time = board.time;
        ASSERT_FALSE(ledger->record(event));
    }
    // line-1's programmed board counts in both spans, its failed one at 09:59:59 only for the day.
    // line-2 counts for the day alone, and line-3 falls before both limits and is not listed.
    const auto read = ledger->stationActivity({"2024-05-17T10:00:00Z", "2024-05-17T00:00:00Z"});
    ASSERT_TRUE(read) << read.error().message();
    std::vector<std::string> shown;
    for (const StationActivity& s : read.value())
        shown.push_back(s.station + ": " + std::to_string(s.programmedLastHour) + " " +
                        std::to_string(s.failedLastHour) + ", " +
                        std::to_string(s.programmedToday) + " " + std::to_string(s.failedToday) +
                        "; " + s.lastBoard);
    // line-1's failure was recorded after its programmed board but carries an earlier time. The
    // last board is still 10:00:00, so it goes by the time of the event and not by the order of
    // recording.
    EXPECT_EQ(shown, std::vector<std::string>({"line-1: 1 0, 1 1; 2024-05-17T10:00:00Z",
                                               "line-2: 0 0, 1 0; 2024-05-17T00:00:00Z"}));
}

// Runs each LedgerTest case once per backend. A new backend is added to this list, and the fixture
// skips it where freshLedger() gives no location.
INSTANTIATE_TEST_SUITE_P(Backends, LedgerTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL,
                                           Backend::PgBouncer),
                         testing_support::backendCaseName);

// SqliteFile takes over the fixture but not the cases of LedgerTest, so only its own tests run
// here. It needs this line of its own because GoogleTest runs parameterised tests only for suites
// that are instantiated.
INSTANTIATE_TEST_SUITE_P(SQLite, SqliteFile, ::testing::Values(Backend::SQLite),
                         testing_support::backendCaseName);

} // namespace
