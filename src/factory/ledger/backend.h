// What a ledger backend does for the ledger (ledger.h): it runs the SQL of
// the ledger's few statements, each inside a transaction of its own kind,
// and keeps the connection. Everything else (the arithmetic of serial
// numbers and pools, the board states, what happens after a lost
// connection) is the ledger's, written once above the backends.
#pragma once

#include "ledger/errors.h"
#include "ledger/types.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// How a writing transaction's commit reaches the disk.
enum class Commit {
    // On the disk before transaction() returns.
    Durable,
    // Committed when transaction() returns, and on the disk after a later
    // durable(): an allocation, whose commit is made durable outside the
    // lock that queues the stations, so that their syncs overlap. What is
    // recorded after a chip write is never synced on its own: if it is
    // lost, the board is back to allocated and its identity stays taken.
    Deferred,
};

enum class Access {
    // Takes the locks it needs as it goes, and waits for them up to the
    // ledger's lock timeout; sees what every other station committed
    // before each statement.
    Write,
    // One snapshot for all its statements, writing nothing.
    Read,
};

// Everything allocate() writes for one board.
struct NewBoard {
    const AllocationRequest& request;
    const Allocation& allocation;
    MacNumber pool; // the first address of the pool the block comes from
};

// What to read of the boards.
struct BoardQuery {
    std::optional<BoardState> state; // only boards in this state
    std::string serial;              // only this board (not empty)
    bool withTemplate = false;       // read the template's bytes too
    std::vector<BoardField> fields;  // only boards with every one of these
};

// An event recorded on a board (updateBoard).
struct RecordedEvent {
    const Outcome& outcome;
    BoardState next;
    std::string software; // of the recording program
    // The event's id in the outbox, which gets a row for it in the same
    // transaction; empty: the event goes to no outbox (deliveredToMES).
    std::string outboxId;
};

// A claim of the outbox's due rows (leaseOutbox).
struct OutboxLease {
    const std::string& claimer;
    std::uint64_t limit;
    const std::string& now;    // UTC; empty: the ledger's clock's (SqlClock)
    const std::string& until;  // the lease's end, UTC; empty with now
    const std::string& serial; // only this board's; empty: every board's
    std::int64_t leaseSeconds; // from the ledger's clock's now, without now
};

// What a sender says of an event it claimed (markOutbox).
struct OutboxMark {
    // Released: put back by its claimer, untried.
    enum class Kind { Delivered, TryAgain, Rejected, Released };
    Kind kind = Kind::Delivered;
    std::string id;
    std::string claimer; // Released: whose claim it was; TryAgain,
                         // Rejected: whose it must be, or empty: anyone's
    std::string time;    // Delivered: when; TryAgain: the next try, or
                         // empty: delaySeconds from the ledger's clock's now
    std::int64_t delaySeconds = 0;
    std::string error;        // TryAgain, Rejected: what went wrong
    std::uint64_t status = 0; // Rejected: the receiver's status
    std::string answer;       // Rejected: the first bytes of its answer
};

class LedgerBackend {
public:
    virtual ~LedgerBackend() = default;

    // The ledger as messages show it (ledgerDisplayName).
    virtual const std::string& name() const = 0;

    // Runs body as one transaction, committed when body returns nothing and
    // rolled back when it returns an error. A transaction the database gave
    // up on for another one's sake, or that began on a connection that had
    // broken since its last use, is run again (body from its start) while
    // the ledger's lock timeout allows. Besides body's errors: lockTimeout(),
    // ConnectionLost (nothing of it committed) and InDoubt (the connection
    // broke on the way of its commit).
    virtual std::optional<Error> transaction(Access access, Commit commit,
                                             const std::function<std::optional<Error>()>& body) = 0;

    // Everything this connection committed, the allocation of serial last,
    // on the disk. ConnectionLost when the connection broke, or when the
    // allocation of serial is no longer there (a server that crashed
    // before it reached the disk): whether the ledger holds it is then for
    // the ledger to find out.
    virtual std::optional<Error> durable(const std::string& serial) = 0;

    // A new connection in place of one that broke, tried until the ledger's
    // lock timeout has passed.
    virtual std::optional<Error> reconnect() = 0;

    // Nothing while the ledger is still the one that was opened, under its
    // one name; why not otherwise (an SQLite file deleted, replaced by
    // another one at its name, given a second name or mounted on its own
    // since). A database server's ledger has no file of the station's. Cheap
    // enough for every allocation: a stat or two.
    virtual std::optional<Error> checkFile() = 0;

    // After init's transaction has committed (Ledger's initLedger): the new
    // ledger becomes the one at its location, on the disk. An SQLite file
    // made under a name of its own takes its name, and its directory is
    // synced; a database server's ledger is there once committed.
    virtual std::optional<Error> publishLedger() = 0;

    // The statements, run inside transaction()'s body.

    // init's, in its one writing transaction on a new ledger's backend
    // (newLedgerBackend), before anything else: the database is this
    // init's alone, no other init makes a ledger there meanwhile, and none
    // is there already (alreadyInitialised()). A file made new for this
    // init is that already; a database server's takes a lock.
    virtual std::optional<Error> claimForInit() = 0;
    // The tables of kSchemaVersion (ledgerSchema), with the backend's type
    // for bytes.
    virtual std::optional<Error> createSchema() = 0;
    // The ledger's one row: the schema version, the serial pattern and the
    // first counter of setup, the time it is made.
    virtual std::optional<Error> insertLedger(const LedgerSetup& setup,
                                              std::int64_t schemaVersion) = 0;

    // The ledger's schema version; notInitialised() when the database holds
    // no ledger (no ledger table: an empty file or database, another
    // program's).
    virtual Result<std::int64_t> schemaVersion() = 0;
    // Brings the schema from version from up to kSchemaVersion
    // (schemaUpgrade), in a writing transaction that holds the counter's
    // lock.
    virtual std::optional<Error> upgradeSchema(std::int64_t from) = 0;

    // The serial pattern, the next counter and the pools. lock: a write
    // lock on the counter, held to the end of the transaction, that every
    // other station's lock waits for.
    virtual Result<LedgerSummary> readSummary(bool lock) = 0;
    virtual std::optional<Error> insertPool(const MacRange& range, const std::string& time) = 0;
    // The board with its template, addresses and first event; the pool's
    // and the counter's next values past it.
    virtual std::optional<Error> insertBoard(const NewBoard& board) = 0;
    // The serial number of the board allocated as allocationId; empty when
    // there is none.
    virtual Result<std::string> allocatedAs(const std::string& allocationId) = 0;
    // The board's state, its row locked to the end of the transaction so
    // that events on one board take their turns; refused (unknownBoard) when
    // there is no such board.
    virtual Result<BoardState> lockBoard(const std::string& serial) = 0;
    // The board's new state and the outcome's event with its software
    // version and, for Programmed and Reworked, the verified image's
    // checksums (on the board) and SHA-256 (on the board and the event),
    // for Reworked a new date; and the event's outbox row when it has an
    // outbox id.
    virtual std::optional<Error> updateBoard(const RecordedEvent& event) = 0;
    // The boards query asks for, by counter, with addresses and history.
    virtual Result<std::vector<BoardEntry>> readBoards(const BoardQuery& query) = 0;
    // The stations' programmed and failed events in the window, counted
    // per station (Ledger::stationActivity).
    virtual Result<std::vector<StationActivity>> readStationActivity(const EventWindow& window) = 0;

    // The outbox's due rows (pending, their next try reached, no lease or
    // an expired one, no earlier pending row of their board), at most
    // lease.limit in the outbox's order, leased to lease.claimer until
    // lease.until, each one's try's start kept (its try is counted at its
    // mark): their orders. A row another transaction holds is passed over, not waited
    // for.
    virtual Result<std::vector<std::int64_t>> leaseOutbox(const OutboxLease& lease) = 0;
    // The facts of the outbox rows of orders, in the outbox's order.
    virtual Result<std::vector<OutboxFacts>>
    readOutboxEvents(const std::vector<std::int64_t>& orders) = 0;
    // The mark on the pending row of mark.id, its lease ended: whether
    // there was such a row.
    virtual Result<bool> markOutbox(const OutboxMark& mark) = 0;
    // Every rejected row pending again, due at once: how many.
    virtual Result<std::uint64_t> requeueRejected() = 0;
    // The pending and rejected rows, in the outbox's order.
    virtual Result<std::vector<OutboxRow>> readOutboxRows() = 0;
    // The outbox's counts, its oldest pending event's time and its last
    // error (oldestPendingAge is the ledger's to work out).
    virtual Result<OutboxSummary> readOutboxSummary() = 0;
    // How many events are pending: scope's board's, or its station's
    // since its time.
    virtual Result<std::uint64_t> countPendingOutbox(const PendingScope& scope) = 0;
};
