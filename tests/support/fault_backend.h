// A ledger backend for the tests that fails on command: it wraps a real one
// (an SQLite file, a PostgreSQL database) and makes the Nth call of an
// operation fail the way a database or its connection can, so that every
// retry, settle and in-doubt path of the ledger's logic runs in
// milliseconds, at the step a test chooses, on the real SQL underneath.
#pragma once

#include "ledger/backend.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// The operations of LedgerBackend.
enum class BackendCall {
    Transaction,
    Durable,
    Reconnect,
    CheckFile,
    SchemaVersion,
    UpgradeSchema,
    ReadSummary,
    InsertPool,
    InsertBoard,
    AllocatedAs,
    LockBoard,
    UpdateBoard,
    ReadBoards,
    ReadStationActivity,
    PublishLedger,
    ClaimForInit,
    CreateSchema,
    InsertLedger,
    LeaseOutbox,
    ReadOutboxEvents,
    MarkOutbox,
    RequeueRejected,
    ReadOutboxRows,
    ReadOutboxSummary,
    CountPendingOutbox,
};

// "transaction", "durable", "readSummary", ...: as the call log names them.
const char* callName(BackendCall call);

// How a call fails.
enum class Fault {
    // The connection broke before anything went out: a statement, a
    // transaction before its commit (whatever its body did is rolled back),
    // a durability check, or a new connection that cannot be made.
    // ConnectionLost; the connection stays broken until reconnect(), as a
    // real one does.
    LostBefore,
    // A transaction's connection broke on the way of its commit, which
    // never reached the database: rolled back underneath, InDoubt.
    LostInCommit,
    // The same, but the commit reached the database and was made: the
    // answer was lost. InDoubt.
    LostAfterCommit,
    // Other stations held the lock past the timeout (lockTimeout()); the
    // transaction's body is not run.
    Busy,
    // The disk refused the sync of a commit that was made: a durability
    // check, or a durable transaction after its commit (a deferred one has
    // no sync, and succeeds); or of a new ledger's directory, once the
    // ledger took its name.
    SyncFailed,
    // The disk is full: a statement, or a transaction whose commit cannot
    // be written (rolled back).
    DiskFull,
};

class FaultBackend final : public LedgerBackend {
public:
    // lockTimeout: for the message of Busy.
    FaultBackend(std::unique_ptr<LedgerBackend> real, std::chrono::milliseconds lockTimeout);

    // Fails the nth call of call (from 1, counted from now) with fault.
    // Several faults may wait at once, each counting for itself.
    void failCall(BackendCall call, int nth, Fault fault);

    // Every call so far, in order, by callName; a failed one followed by
    // " failed".
    const std::vector<std::string>& calls() const { return calls_; }
    // How many times call was made; asked safely from another thread than
    // the calls' (a test's, while a page's reader calls).
    int count(BackendCall call) const;

    const std::string& name() const override;
    std::optional<Error> transaction(Access access, Commit commit,
                                     const std::function<std::optional<Error>()>& body) override;
    std::optional<Error> durable(const std::string& serial) override;
    std::optional<Error> reconnect() override;
    std::optional<Error> checkFile() override;
    Result<std::int64_t> schemaVersion() override;
    std::optional<Error> upgradeSchema(std::int64_t from) override;
    Result<LedgerSummary> readSummary(bool lock) override;
    std::optional<Error> insertPool(const MacRange& range, const std::string& time) override;
    std::optional<Error> insertBoard(const NewBoard& board) override;
    Result<std::string> allocatedAs(const std::string& allocationId) override;
    Result<BoardState> lockBoard(const std::string& serial) override;
    std::optional<Error> updateBoard(const RecordedEvent& event) override;
    Result<std::vector<BoardEntry>> readBoards(const BoardQuery& query) override;
    Result<std::vector<StationActivity>> readStationActivity(const EventWindow& window) override;
    std::optional<Error> publishLedger() override;
    std::optional<Error> claimForInit() override;
    std::optional<Error> createSchema() override;
    std::optional<Error> insertLedger(const LedgerSetup& setup,
                                      std::int64_t schemaVersion) override;
    Result<std::vector<std::int64_t>> leaseOutbox(const OutboxLease& lease) override;
    Result<std::vector<OutboxFacts>>
    readOutboxEvents(const std::vector<std::int64_t>& orders) override;
    Result<bool> markOutbox(const OutboxMark& mark) override;
    Result<std::uint64_t> requeueRejected() override;
    Result<std::vector<OutboxRow>> readOutboxRows() override;
    Result<OutboxSummary> readOutboxSummary() override;
    Result<std::uint64_t> countPendingOutbox(const PendingScope& scope) override;

private:
    struct Armed {
        BackendCall call;
        int left;
        Fault fault;
    };

    // Logs the call; the fault it is to fail with, if any.
    std::optional<Fault> next(BackendCall call);
    // The error fault gives, marking the connection broken where it breaks.
    Error error(Fault fault);
    // A statement: the real one, or its fault.
    template <typename T, typename Real>
    T statement(BackendCall call, Real&& real);

    std::unique_ptr<LedgerBackend> real_;
    std::chrono::milliseconds lockTimeout_;
    std::vector<Armed> armed_;
    std::vector<std::string> calls_;
    std::vector<int> counts_;
    mutable std::mutex countsMutex_; // over counts_
    bool broken_ = false;
};

} // namespace testing_support
