// The ledger's logic when its database fails it, at every step of an
// allocation, a recording, a void and init: on the fault backend
// (support/fault_backend.h), which makes the chosen call fail the chosen
// way on a real SQLite file or PostgreSQL database. What is tried again,
// what is settled by asking the ledger, what is reported; and that nothing
// is given twice and no allocation is returned, so no chip is written,
// while it is in doubt.
#include "cases.h"
#include "fault_backend.h"
#include "ledger/backend.h"
#include "ledger/ledger.h"
#include "image.h"
#include "ledgers.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

using namespace std::chrono_literals;
using testing_support::Backend;
using testing_support::BackendCall;
using testing_support::Fault;
using testing_support::FaultBackend;
using testing_support::PrintTo;

constexpr MacNumber kPool = 0x021a2b000000;

// A fault to arm: the nth call of call fails with fault.
struct Arm {
    BackendCall call;
    int nth;
    Fault fault;
};

class LedgerFaultTest {
protected:
    // Where a ledger may be made on backend, none there yet; the reason
    // there is none.
    std::string place(Backend backend)
    {
        const auto fresh = testing_support::freshLedger(backend, dir_);
        if (fresh.location.empty())
            return fresh.skipReason;
        location_ = fresh.location;
        return "";
    }

    // A ledger made on backend, or the reason there is none.
    std::string make(Backend backend)
    {
        if (const std::string skip = place(backend); !skip.empty())
            return skip;
        if (auto err = initLedger(location_, setup(), {}))
            return err->message();
        return "";
    }

    static LedgerSetup setup()
    {
        LedgerSetup s;
        s.pattern = parseSerialPattern("SN-###").value();
        s.pools = {{kPool, kPool + 15}};
        s.time = "2024-05-17T10:00:00Z";
        return s;
    }

    // backend on the fault backend, with these faults waiting.
    std::unique_ptr<FaultBackend> wrap(std::unique_ptr<LedgerBackend> real,
                                       const std::vector<Arm>& faults,
                                       std::chrono::milliseconds timeout)
    {
        auto backend = std::make_unique<FaultBackend>(std::move(real), timeout);
        faults_ = backend.get();
        for (const Arm& arm : faults)
            faults_->failCall(arm.call, arm.nth, arm.fault);
        return backend;
    }

    // The ledger on the fault backend, with these faults waiting.
    std::unique_ptr<Ledger> open(const std::vector<Arm>& faults, std::chrono::milliseconds timeout)
    {
        LedgerOptions options;
        options.lockTimeout = timeout;
        auto real = openLedgerBackend(location_, options);
        EXPECT_TRUE(real) << real.error().message();
        if (!real)
            return nullptr;
        return std::make_unique<Ledger>(wrap(std::move(real).value(), faults, timeout), options);
    }

    // Every board of the ledger as "serial state", read past the fault
    // backend.
    std::vector<std::string> held() const
    {
        auto ledger = openLedger(location_, {});
        EXPECT_TRUE(ledger) << ledger.error().message();
        std::vector<std::string> shown;
        if (!ledger)
            return shown;
        const auto boards = ledger.value()->boards(std::nullopt);
        EXPECT_TRUE(boards) << boards.error().message();
        for (const BoardEntry& board : boards ? boards.value() : std::vector<BoardEntry>{})
            shown.push_back(board.serial + " " + stateName(board.state));
        return shown;
    }

    static AllocationRequest request()
    {
        return {"DU-KO",
                2,
                "s1",
                "2024-05-17T10:00:01Z",
                "17.05.2024",
                "golden.json",
                "{\"a\": 1}",
                std::string(64, 'a'),
                "",
                {},
                ""};
    }

    testing_support::TempDir dir_;
    std::string location_;
    FaultBackend* faults_ = nullptr;
};

// An allocation with faults on its way: what it gives (a serial number, or
// the error), the boards the ledger holds afterwards, and, where it shows
// the path taken, the backend's calls.
struct AllocationCase {
    std::string name;
    std::vector<Arm> faults;
    std::string given; // the serial number allocate returns; empty: none
    std::string error; // "{ledger}": the ledger's name
    std::vector<std::string> held;
    std::vector<std::string> calls = {}; // not compared when empty
    std::chrono::milliseconds timeout = 0ms;
};

// The message of an allocation that stays in doubt, why being the reason.
std::string inDoubt(const std::string& why)
{
    return "ledger {ledger}: the connection broke as this board was allocated, and whether the "
           "ledger holds its allocation is not known (" +
           why +
           "); nothing was written to the chip. Once the ledger answers again, list shows whose "
           "SN-001 is: allocated by station s1 at 2024-05-17T10:00:01Z, it is this board's and "
           "may be voided; anything else is another board's, or nobody's, and must not be voided";
}

const std::string kLost = "ledger {ledger}: server closed the connection unexpectedly";

class AllocationFaults : public LedgerFaultTest,
                         public ::testing::TestWithParam<std::tuple<Backend, AllocationCase>> {};

TEST_P(AllocationFaults, AreRetriedSettledOrReported)
{
    const auto& [backend, c] = GetParam();
    if (const std::string skip = make(backend); !skip.empty())
        GTEST_SKIP() << skip;
    const auto ledger = open(c.faults, c.timeout);
    ASSERT_TRUE(ledger);
    const std::string name = ledger->name();

    const auto allocation = ledger->allocate(request());
    if (c.given.empty()) {
        ASSERT_FALSE(allocation) << allocation.value().serial;
        EXPECT_EQ(allocation.error().message(),
                  testing_support::withPlaceholder(c.error, "{ledger}", name));
        EXPECT_FALSE(isRefusal(allocation.error()));
    } else {
        ASSERT_TRUE(allocation) << allocation.error().message();
        EXPECT_EQ(allocation.value().serial, c.given);
        EXPECT_EQ(allocation.value().macs, (std::vector<MacNumber>{kPool, kPool + 1}));
    }
    if (!c.calls.empty()) {
        EXPECT_EQ(faults_->calls(), c.calls);
    }
    EXPECT_EQ(held(), c.held);

    // Whatever the ledger holds stays taken: the next board gets a serial
    // number and addresses no board has.
    const auto next = ledger->allocate(request());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next.value().serial, "SN-00" + std::to_string(c.held.size() + 1));
    EXPECT_EQ(next.value().macs.front(), kPool + 2 * c.held.size());
}

const AllocationCase kAllocationCases[] = {
    {"LostBeforeTheCommitIsTriedAgain",
     {{BackendCall::Transaction, 1, Fault::LostBefore}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction failed", "readSummary", "insertBoard", "reconnect", "transaction",
      "readSummary", "insertBoard", "durable"}},
    {"LostBeforeEveryCommit",
     {{BackendCall::Transaction, 1, Fault::LostBefore},
      {BackendCall::Transaction, 2, Fault::LostBefore},
      {BackendCall::Transaction, 3, Fault::LostBefore}},
     "",
     "ledger {ledger}: the connection broke on every try to allocate",
     {}},
    {"LostBeforeTheCommitAndNoNewConnection",
     {{BackendCall::Transaction, 1, Fault::LostBefore},
      {BackendCall::Reconnect, 1, Fault::LostBefore}},
     "",
     kLost + "; connecting again: connection to server failed: Connection refused",
     {}},
    {"LostInACommitThatWasNotMadeIsSettledAndTriedAgain",
     {{BackendCall::Transaction, 1, Fault::LostInCommit}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction failed", "readSummary", "insertBoard", "reconnect", "transaction",
      "readSummary", "allocatedAs", "transaction", "readSummary", "insertBoard", "durable"}},
    {"LostAfterACommitThatWasMadeIsSettledAsMade",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction failed", "readSummary", "insertBoard", "reconnect", "transaction",
      "readSummary", "allocatedAs", "durable"}},
    // The commit went out; only the check that it is on the disk broke:
    // the allocation is asked for, never made afresh.
    {"ABrokenDurabilityCheckIsSettledNotAllocatedAgain",
     {{BackendCall::Durable, 1, Fault::LostBefore}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction", "readSummary", "insertBoard", "durable failed", "reconnect",
      "transaction", "readSummary", "allocatedAs", "durable"}},
    // Found after the break, it must still be made durable before a chip
    // may carry it.
    {"AnAllocationFoundAfterTheBreakIsMadeDurable",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit},
      {BackendCall::Durable, 1, Fault::SyncFailed}},
     "",
     inDoubt("ledger {ledger}: sync: input/output error"),
     {"SN-001 allocated"}},
    // A server going down again as it is asked: asked once more on a new
    // connection, within the timeout.
    {"ASettleWhoseNewConnectionBreaksIsTriedAgain",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit},
      {BackendCall::Transaction, 2, Fault::LostBefore}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction failed", "readSummary", "insertBoard", "reconnect",
      "transaction failed", "readSummary", "allocatedAs", "reconnect", "transaction", "readSummary",
      "allocatedAs", "durable"},
     2000ms},
    {"ASettleThatBreaksPastTheTimeoutStaysInDoubt",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit},
      {BackendCall::Transaction, 2, Fault::LostBefore}},
     "",
     inDoubt(kLost),
     {"SN-001 allocated"},
     {"checkFile", "transaction failed", "readSummary", "insertBoard", "reconnect",
      "transaction failed", "readSummary", "allocatedAs"}},
    {"ASettleWithoutANewConnectionStaysInDoubt",
     {{BackendCall::Transaction, 1, Fault::LostInCommit},
      {BackendCall::Reconnect, 1, Fault::LostBefore}},
     "",
     inDoubt("ledger {ledger}: connection to server failed: Connection refused"),
     {}},
    {"BusyChangesNothing",
     {{BackendCall::Transaction, 1, Fault::Busy}},
     "",
     "ledger {ledger} stayed locked by other stations for 0 s; nothing was changed",
     {}},
    {"AFullDiskChangesNothing",
     {{BackendCall::InsertBoard, 1, Fault::DiskFull}},
     "",
     "ledger {ledger}: no space left on device",
     {}},
    {"AFullDiskAtTheCommitChangesNothing",
     {{BackendCall::Transaction, 1, Fault::DiskFull}},
     "",
     "ledger {ledger}: no space left on device",
     {}},
    // Committed, but not known to be on the disk: never given to a chip,
    // and never given again.
    {"AFailedSyncKeepsTheAllocationTaken",
     {{BackendCall::Durable, 1, Fault::SyncFailed}},
     "",
     "ledger {ledger}: sync: input/output error",
     {"SN-001 allocated"}},
    // The counter's read is the transaction's first statement: broken
    // there, nothing went out, and the allocation is made on a new
    // connection.
    {"LostAtTheCountersReadIsTriedAgain",
     {{BackendCall::ReadSummary, 1, Fault::LostBefore}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction", "readSummary failed", "reconnect", "transaction", "readSummary",
      "insertBoard", "durable"}},
    // The question itself breaks: asked again on a new connection, within
    // the timeout.
    {"ASettleWhoseQuestionBreaksIsAskedAgain",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit},
      {BackendCall::AllocatedAs, 1, Fault::LostBefore}},
     "SN-001",
     "",
     {"SN-001 allocated"},
     {"checkFile", "transaction failed", "readSummary", "insertBoard", "reconnect", "transaction",
      "readSummary", "allocatedAs failed", "reconnect", "transaction", "readSummary", "allocatedAs",
      "durable"},
     2000ms},
    {"ASettleOnAFullDiskStaysInDoubt",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit},
      {BackendCall::AllocatedAs, 1, Fault::DiskFull}},
     "",
     inDoubt("ledger {ledger}: no space left on device"),
     {"SN-001 allocated"}},
};

std::string allocationCaseName(const ::testing::TestParamInfo<AllocationFaults::ParamType>& info)
{
    return testing_support::backendName(std::get<0>(info.param)) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Steps, AllocationFaults,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::ValuesIn(kAllocationCases)),
                         allocationCaseName);

// An event recorded with faults on its way, after the events before it:
// what record reports and the board's history afterwards.
struct RecordCase {
    std::string name;
    std::vector<EventKind> before; // recorded first, without faults
    EventKind kind;
    std::vector<Arm> faults;
    std::string error; // empty: recorded
    std::string history;
};

class RecordFaults : public LedgerFaultTest,
                     public ::testing::TestWithParam<std::tuple<Backend, RecordCase>> {
protected:
    static Outcome event(EventKind kind, int second)
    {
        Outcome o;
        o.serial = "SN-001";
        o.kind = kind;
        o.station = "s2";
        o.time = "2024-05-17T10:00:0" + std::to_string(second) + "Z";
        o.detail = kind == EventKind::Voided ? "cracked" : "";
        if (kind == EventKind::Programmed || kind == EventKind::Reworked) {
            o.commonCRC = "0x01234567";
            o.deviceCRC = "0x89abcdef";
            o.sha256 = std::string(64, 'b');
        }
        return o;
    }
};

TEST_P(RecordFaults, AreRetriedAskedForOrReported)
{
    const auto& [backend, c] = GetParam();
    if (const std::string skip = make(backend); !skip.empty())
        GTEST_SKIP() << skip;
    {
        const auto ledger = open({}, 0ms);
        ASSERT_TRUE(ledger);
        ASSERT_TRUE(ledger->allocate(request()));
        int second = 2;
        for (const EventKind kind : c.before)
            ASSERT_FALSE(ledger->record(event(kind, second++)));
    }
    const auto ledger = open(c.faults, 0ms);
    ASSERT_TRUE(ledger);
    const auto err = ledger->record(event(c.kind, 2 + static_cast<int>(c.before.size())));
    if (c.error.empty()) {
        EXPECT_FALSE(err) << err->message();
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(),
                  testing_support::withPlaceholder(c.error, "{ledger}", ledger->name()));
        // A fault, never a refusal: the event was asked for rightly.
        EXPECT_FALSE(isRefusal(*err));
    }

    const auto board = openLedger(location_, {}).value()->board("SN-001");
    ASSERT_TRUE(board) << board.error().message();
    std::string history;
    for (const BoardEvent& e : board.value().history)
        history += std::string(history.empty() ? "" : ", ") + eventName(e.kind) + " " +
                   e.time.substr(11, 8);
    EXPECT_EQ(history, c.history);
    // The outbox holds what the history holds, each event once: its row
    // is written, or not, with the event.
    std::string sent;
    for (const BoardEvent& e : board.value().history)
        if (e.kind != EventKind::Allocated)
            sent += std::string(sent.empty() ? "" : ", ") + eventName(e.kind);
    const auto rows = openLedger(location_, {}).value()->outboxRows();
    ASSERT_TRUE(rows) << rows.error().message();
    std::string outbox;
    for (const OutboxRow& row : rows.value())
        outbox += std::string(outbox.empty() ? "" : ", ") + eventName(row.kind);
    EXPECT_EQ(outbox, sent);
}

// A ledger that is no longer the one opened (checkFile: an SQLite file
// deleted, replaced or given a second name) is refused for good: nothing is
// allocated, and the next board is refused without asking the backend.
class GoneLedger : public LedgerFaultTest, public ::testing::TestWithParam<Backend> {};

TEST_P(GoneLedger, RefusesEveryAllocationFromThenOn)
{
    if (const std::string skip = make(GetParam()); !skip.empty())
        GTEST_SKIP() << skip;
    const auto ledger = open({{BackendCall::CheckFile, 1, Fault::DiskFull}}, 0ms);
    ASSERT_TRUE(ledger);
    const std::string gone = "ledger " + ledger->name() + ": no space left on device";
    for (int board = 0; board < 2; ++board) {
        const auto allocation = ledger->allocate(request());
        ASSERT_FALSE(allocation) << allocation.value().serial;
        EXPECT_EQ(allocation.error().message(), gone);
        EXPECT_TRUE(isRefusal(allocation.error()));
        EXPECT_FALSE(ledger->usable());
    }
    EXPECT_EQ(faults_->calls(), std::vector<std::string>{"checkFile failed"});
    EXPECT_EQ(held(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Steps, GoneLedger, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing_support::backendCaseName);

const RecordCase kRecordCases[] = {
    {"LostBeforeTheCommitIsRecordedAgain",
     {},
     EventKind::Programmed,
     {{BackendCall::Transaction, 1, Fault::LostBefore}},
     "",
     "allocated 10:00:01, programmed 10:00:02"},
    // The commit may or may not have been made: the ledger is asked, and it
    // was not.
    {"LostInACommitThatWasNotMadeIsRecordedAgain",
     {},
     EventKind::Programmed,
     {{BackendCall::Transaction, 1, Fault::LostInCommit}},
     "",
     "allocated 10:00:01, programmed 10:00:02"},
    {"LostAfterACommitThatWasMadeIsNotRecordedTwice",
     {},
     EventKind::Programmed,
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit}},
     "",
     "allocated 10:00:01, programmed 10:00:02"},
    // The last event looks the same but for its time: a rework before this
    // one, not this one.
    {"AnEarlierLikeEventIsNotTakenForThisOne",
     {EventKind::Programmed, EventKind::Reworked},
     EventKind::Reworked,
     {{BackendCall::Transaction, 1, Fault::LostInCommit}},
     "",
     "allocated 10:00:01, programmed 10:00:02, reworked 10:00:03, reworked 10:00:04"},
    {"AReworkLostAfterItsCommitIsNotRecordedTwice",
     {EventKind::Programmed, EventKind::Reworked},
     EventKind::Reworked,
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit}},
     "",
     "allocated 10:00:01, programmed 10:00:02, reworked 10:00:03, reworked 10:00:04"},
    {"LostWithoutANewConnection",
     {},
     EventKind::Programmed,
     {{BackendCall::Transaction, 1, Fault::LostBefore},
      {BackendCall::Reconnect, 1, Fault::LostBefore}},
     kLost + "; connecting again: connection to server failed: Connection refused",
     "allocated 10:00:01"},
    {"LostOnEveryTry",
     {},
     EventKind::Failed,
     {{BackendCall::Transaction, 1, Fault::LostBefore},
      {BackendCall::Transaction, 2, Fault::LostBefore},
      {BackendCall::Transaction, 3, Fault::LostBefore},
      {BackendCall::Transaction, 4, Fault::LostBefore}},
     kLost,
     "allocated 10:00:01"},
    {"AVoidLostInItsCommitIsRecordedAgain",
     {EventKind::Programmed},
     EventKind::Voided,
     {{BackendCall::Transaction, 1, Fault::LostInCommit}},
     "",
     "allocated 10:00:01, programmed 10:00:02, void 10:00:03"},
    // Committed, but not known to be on the disk: the operator is told.
    {"AVoidWhoseSyncFailsIsReported",
     {EventKind::Programmed},
     EventKind::Voided,
     {{BackendCall::Transaction, 1, Fault::SyncFailed}},
     "ledger {ledger}: sync: input/output error",
     "allocated 10:00:01, programmed 10:00:02, void 10:00:03"},
    {"ABusyVoidChangesNothing",
     {EventKind::Programmed},
     EventKind::Voided,
     {{BackendCall::Transaction, 1, Fault::Busy}},
     "ledger {ledger} stayed locked by other stations for 0 s; nothing was changed",
     "allocated 10:00:01, programmed 10:00:02"},
    {"AFullDiskChangesNothing",
     {},
     EventKind::Programmed,
     {{BackendCall::UpdateBoard, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     "allocated 10:00:01"},
    // The commit cannot be written: neither the event nor its outbox row.
    {"AFullDiskAtTheCommitChangesNothing",
     {EventKind::Programmed},
     EventKind::Voided,
     {{BackendCall::Transaction, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     "allocated 10:00:01, programmed 10:00:02"},
    // The board's lock is the transaction's first statement.
    {"LostAtTheBoardsLockIsRecordedAgain",
     {},
     EventKind::Failed,
     {{BackendCall::LockBoard, 1, Fault::LostBefore}},
     "",
     "allocated 10:00:01, failed 10:00:02"},
    {"AFullDiskAtTheBoardsLockChangesNothing",
     {},
     EventKind::Programmed,
     {{BackendCall::LockBoard, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     "allocated 10:00:01"},
    // Whether it landed is asked on a new connection when the first
    // question breaks: the rework is not written twice.
    {"AReworkWhoseCheckBreaksIsNotRecordedTwice",
     {EventKind::Programmed},
     EventKind::Reworked,
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit},
      {BackendCall::ReadBoards, 1, Fault::LostBefore}},
     "",
     "allocated 10:00:01, programmed 10:00:02, reworked 10:00:03"},
    {"AVoidLostAfterItsCommitIsNotRecordedTwice",
     {EventKind::Programmed},
     EventKind::Voided,
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit}},
     "",
     "allocated 10:00:01, programmed 10:00:02, void 10:00:03"},
    {"AVoidWithoutANewConnection",
     {EventKind::Programmed},
     EventKind::Voided,
     {{BackendCall::Transaction, 1, Fault::LostInCommit},
      {BackendCall::Reconnect, 1, Fault::LostBefore}},
     kLost + "; connecting again: connection to server failed: Connection refused",
     "allocated 10:00:01, programmed 10:00:02"},
};

std::string recordCaseName(const ::testing::TestParamInfo<RecordFaults::ParamType>& info)
{
    return testing_support::backendName(std::get<0>(info.param)) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Steps, RecordFaults,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::ValuesIn(kRecordCases)),
                         recordCaseName);

// A claim of the outbox that meets a fault: what claimOutbox returns (how
// many events, or the error), and how many a claim right after it gets.
struct ClaimCase {
    std::string name;
    std::vector<Arm> faults;
    std::string error; // {ledger} for its name; empty: none
    std::size_t claimed = 0;
    std::size_t claimedAfter = 0;
};

class ClaimFaults : public LedgerFaultTest,
                    public ::testing::TestWithParam<std::tuple<Backend, ClaimCase>> {};

TEST_P(ClaimFaults, SendNothingTheLedgerCouldStillLose)
{
    const auto& [backend, c] = GetParam();
    if (const std::string skip = make(backend); !skip.empty())
        GTEST_SKIP() << skip;
    const auto ledger = open(c.faults, 0ms);
    ASSERT_TRUE(ledger);
    for (int board = 0; board < 2; ++board) {
        const auto allocation = ledger->allocate(request());
        ASSERT_TRUE(allocation);
        Outcome o;
        o.serial = allocation.value().serial;
        o.kind = EventKind::Programmed;
        o.station = "s2";
        o.time = "2024-05-17T10:00:02Z";
        ASSERT_FALSE(ledger->record(o));
    }
    const auto claimed = ledger->claimOutbox("s", 10, 60s, "2024-05-17T10:00:10Z");
    if (c.error.empty()) {
        ASSERT_TRUE(claimed) << claimed.error().message();
        EXPECT_EQ(claimed.value().size(), c.claimed);
    } else {
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().message(),
                  testing_support::withPlaceholder(c.error, "{ledger}", ledger->name()));
    }
    const auto after = ledger->claimOutbox("t", 10, 60s, "2024-05-17T10:00:11Z");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after.value().size(), c.claimedAfter);
}

const ClaimCase kClaimCases[] = {
    {"Claimed", {}, "", 2, 0},
    // Committed but not known to be on the disk: nothing is sent now, and
    // the events wait for their lease.
    {"ASyncThatFailsSendsNothing",
     {{BackendCall::Transaction, 5, Fault::SyncFailed}},
     "ledger {ledger}: sync: input/output error",
     0,
     0},
    // Rolled back: the next claim gets them.
    {"AFullDiskLeasesNothing",
     {{BackendCall::LeaseOutbox, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     0,
     2},
    // Read once the claim is committed: the events it leased wait for
    // their lease, and a connection that broke is opened again for it.
    {"AFailedReadLeavesThemLeased",
     {{BackendCall::ReadOutboxEvents, 1, Fault::Busy}},
     "ledger {ledger} stayed locked by other stations for 0 s; nothing was changed",
     0,
     0},
    {"ALostReadIsReadAgain", {{BackendCall::ReadOutboxEvents, 1, Fault::LostBefore}}, "", 2, 0},
    {"LostBeforeTheLeaseIsClaimedAgain",
     {{BackendCall::LeaseOutbox, 1, Fault::LostBefore}},
     "",
     2,
     0},
};

std::string claimCaseName(const ::testing::TestParamInfo<ClaimFaults::ParamType>& info)
{
    return testing_support::backendName(std::get<0>(info.param)) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Steps, ClaimFaults,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::ValuesIn(kClaimCases)),
                         claimCaseName);

// Whether a ledger is at its location after an init that met a fault.
enum class Made {
    No,
    Yes,
    // On a database server, whose commit alone makes the ledger
    // (PostgreSQL); not where the ledger must take its name after its
    // commit (an SQLite file).
    OnServer,
};

// An init with faults on its way: what it reports, whether a ledger is at
// its location afterwards, and, where it shows the path taken, the
// backend's calls.
struct InitCase {
    std::string name;
    std::vector<Arm> faults;
    std::string error; // empty: made; "{ledger}": the ledger's name
    Made made;
    std::vector<std::string> calls = {}; // not compared when empty
};

class InitFaults : public LedgerFaultTest,
                   public ::testing::TestWithParam<std::tuple<Backend, InitCase>> {};

// Nothing is tried again: init is the operator's, who runs it once more.
// Run again, it makes the ledger whole or finds the one made, never a
// half-made one: its first board gets the first serial number and address.
TEST_P(InitFaults, AreReportedAndLeaveALedgerWholeOrNone)
{
    const auto& [backend, c] = GetParam();
    if (const std::string skip = place(backend); !skip.empty())
        GTEST_SKIP() << skip;
    LedgerSetup twoPools = setup();
    twoPools.pools.push_back({kPool + 0x100, kPool + 0x1ff});
    std::string name;
    {
        auto real = newLedgerBackend(location_, {});
        ASSERT_TRUE(real) << real.error().message();
        const auto faulty = wrap(std::move(real).value(), c.faults, 0ms);
        name = faulty->name();
        const auto err = initLedger(*faulty, twoPools);
        if (c.error.empty()) {
            EXPECT_FALSE(err) << err->message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), testing_support::withPlaceholder(c.error, "{ledger}", name));
            EXPECT_FALSE(isRefusal(*err));
        }
        if (!c.calls.empty()) {
            EXPECT_EQ(faults_->calls(), c.calls);
        }
    }
    // An SQLite ledger made under a name of its own leaves nothing else
    // beside its location.
    if (backend == Backend::SQLite) {
        const auto names = testing_support::listing(dir_.path());
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.find(".init-") != n.npos; }),
                  0)
            << names.size();
    }

    const bool made =
        c.made == Made::Yes || (c.made == Made::OnServer && backend != Backend::SQLite);
    const auto opened = openLedger(location_, {});
    EXPECT_EQ(opened.ok(), made) << (opened ? "" : opened.error().message());
    const auto again = initLedger(location_, twoPools, {});
    if (made) {
        ASSERT_TRUE(again);
        EXPECT_EQ(again->message(),
                  "ledger " + name + " exists already; init never overwrites a ledger");
    } else {
        EXPECT_FALSE(again) << again->message();
    }
    const auto ledger = openLedger(location_, {});
    ASSERT_TRUE(ledger) << ledger.error().message();
    const auto summary = ledger.value()->summary();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary.value().pools.size(), 2u);
    const auto first = ledger.value()->allocate(request());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first.value().serial, "SN-001");
    EXPECT_EQ(first.value().macs, (std::vector<MacNumber>{kPool, kPool + 1}));
}

const InitCase kInitCases[] = {
    {"MakesTheLedgerInOneTransaction",
     {},
     "",
     Made::Yes,
     {"transaction", "claimForInit", "createSchema", "insertLedger", "insertPool", "insertPool",
      "publishLedger"}},
    {"BusyMakesNothing",
     {{BackendCall::Transaction, 1, Fault::Busy}},
     "ledger {ledger} stayed locked by other stations for 0 s; nothing was changed",
     Made::No,
     {"transaction failed"}},
    {"LostAtTheClaimMakesNothing",
     {{BackendCall::ClaimForInit, 1, Fault::LostBefore}},
     kLost,
     Made::No,
     {"transaction", "claimForInit failed"}},
    {"LostBeforeTheCommitMakesNothing",
     {{BackendCall::Transaction, 1, Fault::LostBefore}},
     kLost,
     Made::No},
    {"LostInACommitThatWasNotMadeMakesNothing",
     {{BackendCall::Transaction, 1, Fault::LostInCommit}},
     kLost,
     Made::No},
    // The commit was made: on a server the ledger is there, which init run
    // again says; an SQLite file never took its name.
    {"LostAfterACommitThatWasMadeIsReported",
     {{BackendCall::Transaction, 1, Fault::LostAfterCommit}},
     kLost,
     Made::OnServer,
     {"transaction failed", "claimForInit", "createSchema", "insertLedger", "insertPool",
      "insertPool"}},
    {"AFullDiskInTheSchemaMakesNothing",
     {{BackendCall::CreateSchema, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     Made::No},
    {"AFullDiskAtTheLedgersRowMakesNothing",
     {{BackendCall::InsertLedger, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     Made::No},
    // The first pool goes with the rest: no ledger with part of its pools.
    {"AFullDiskAtTheSecondPoolMakesNothing",
     {{BackendCall::InsertPool, 2, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     Made::No,
     {"transaction", "claimForInit", "createSchema", "insertLedger", "insertPool",
      "insertPool failed"}},
    {"AFailedSyncOfTheCommitIsReported",
     {{BackendCall::Transaction, 1, Fault::SyncFailed}},
     "ledger {ledger}: sync: input/output error",
     Made::OnServer},
    {"ALedgerThatCannotTakeItsNameIsNotMade",
     {{BackendCall::PublishLedger, 1, Fault::DiskFull}},
     "ledger {ledger}: no space left on device",
     Made::OnServer},
    // Named, but its directory's sync failed: made, and said to be unsure.
    {"AFailedSyncOfItsDirectoryIsReported",
     {{BackendCall::PublishLedger, 1, Fault::SyncFailed}},
     "ledger {ledger}: sync: input/output error",
     Made::Yes},
};

std::string initCaseName(const ::testing::TestParamInfo<InitFaults::ParamType>& info)
{
    return testing_support::backendName(std::get<0>(info.param)) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Steps, InitFaults,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::ValuesIn(kInitCases)),
                         initCaseName);

} // namespace
