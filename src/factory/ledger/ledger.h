// The factory's ledger: which board got which serial number and MAC
// addresses, and what happened to it since. A few operations, each one
// short transaction, written once here and implemented by two backends:
// an SQLite file for one station (sqlite/sqlite_ledger.cpp) and a PostgreSQL
// database shared by the stations of a floor (postgres/postgres_ledger.cpp).
//
// Everything that is not SQL lives outside the backends and is shared: the
// pool and serial arithmetic (pools.h), the board states and the events
// that move them (types.h), the schema version rule and every message
// (errors.h), the statements both backends run (sql.h).
#pragma once

#include "error.h"
#include "ledger/errors.h"
#include "ledger/pools.h"
#include "ledger/types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LedgerBackend;
struct BoardQuery;
struct OutboxMark;
enum class Commit;

// The ledger's operations, each one short transaction. The logic lives
// here, once; a backend (backend.h) runs its SQL.
class Ledger {
public:
    explicit Ledger(std::unique_ptr<LedgerBackend> backend, LedgerOptions options = {});
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // The ledger as messages show it (ledgerDisplayName).
    const std::string& name() const;

    // Adds a pool; refused when it overlaps one.
    std::optional<Error> addPool(const MacRange& range, const std::string& time);

    // The next serial number and the lowest free block of macCount
    // addresses from one pool, recorded as allocated with its first event,
    // on the disk before this returns: whatever happens next, they are never
    // given again. Refused when a pool or the serial numbers are exhausted,
    // and when the ledger is no longer the one that was opened under its one
    // name (an SQLite file deleted, replaced, linked or mounted under a
    // second name since): then for good, usable() says so. The error says
    // which (AllocationError::fault).
    Result<Allocation, AllocationError> allocate(const AllocationRequest& request);

    // Whether allocate may still be asked: false once it found the ledger
    // gone from under the station.
    bool usable() const { return !gone_; }

    // Records an event on a board: its new state, the event in its history,
    // and for Programmed and Reworked the image's checksums; and, for an
    // event that goes to the MES (deliveredToMES), its row in the outbox, in
    // the same transaction, whether or not anything sends it now.
    std::optional<Error> record(const Outcome& outcome);

    // The outbox, for the senders that deliver its events to the MES.

    // Claims the due events (pending, their next try reached, not leased
    // or their lease ended, and no earlier event of their board pending or
    // rejected: a board's events go out in the order they happened), at most limit of them in the
    // outbox's order, of board serial only when given: leased to claimer for lease from now (UTC;
    // without it, the ledger's clock's: a PostgreSQL server's, which the senders of a floor share
    // whatever their own clocks say, or this machine's for SQLite).
    // No try is counted until its mark: an event left untried shows none, and keeps its wait.
    // Senders sharing a PostgreSQL ledger never claim one event at once.
    // The claim is on the disk before this returns, and with it every event recorded before:
    // nothing goes out that the ledger could still lose.
    Result<std::vector<OutboxEvent>> claimOutbox(const std::string& claimer, std::uint64_t limit,
                                                 std::chrono::seconds lease,
                                                 const std::optional<std::string>& now,
                                                 const std::optional<std::string>& serial = {});
    // The marks on a claimed event, each ending its lease: whether the
    // ledger took it. false when no pending event has the id, and nothing
    // changed: a try that outlived its lease, whose event another sender
    // claimed and marked since (the event is that sender's; it went out at
    // least once), or an id no claim gave. Not synced: a mark that a power
    // cut takes means one repeat, which the id lets the receiver drop.
    // Delivered at now (UTC).
    Result<bool> outboxDelivered(const std::string& id, const std::string& now);
    // Each of ids delivered at now (UTC), in one transaction: whether the
    // ledger took each, in the order of ids. A sender's batch of events
    // taken costs the ledger one write, not one each.
    Result<std::vector<bool>> outboxDeliveredAll(const std::vector<std::string>& ids,
                                                 const std::string& now);
    // Failed for error: tried again at nextTry (UTC). A failure's mark
    // given a claimer is taken only while the event is that claimer's: a
    // try that outlived its lease never ends the lease of the sender that
    // holds the event now.
    Result<bool> outboxTryAgain(const std::string& id, const std::string& error,
                                const std::string& nextTry, const std::string& claimer = {});
    // The same, tried again once delay has passed on the ledger's clock
    // (claimOutbox's).
    Result<bool> outboxTryAgainAfter(const std::string& id, const std::string& error,
                                     std::chrono::seconds delay, const std::string& claimer = {});
    // Refused by the receiver with status and answer (its first 200 bytes
    // are kept): waits for retryRejected.
    Result<bool> outboxRejected(const std::string& id, unsigned status, std::string_view answer,
                                const std::string& error, const std::string& claimer = {});
    // Puts back the events of ids that claimer claimed and did not try to
    // an end (left untried, or a try given up as its sender stopped): no
    // longer leased, due as they were. An event no longer pending, or
    // leased to another claimer since, is left as it is. Not synced: a
    // release that a power cut takes leaves the lease to run out.
    std::optional<Error> releaseOutbox(const std::string& claimer,
                                       const std::vector<std::string>& ids);
    // Every rejected event pending again, due at once: how many.
    Result<std::uint64_t> retryRejected();
    // The pending and rejected events, in the outbox's order.
    Result<std::vector<OutboxRow>> outboxRows();
    // The outbox in figures at now (UTC).
    Result<OutboxSummary> outboxSummary(const std::string& now);
    // How many of scope's events are pending (not the rejected).
    Result<std::uint64_t> outboxPending(const PendingScope& scope);

    // One board with its history; refused when the ledger holds no such
    // board.
    Result<BoardEntry> board(const std::string& serial);

    // Every board (or those in state, and with every one of fields), by
    // counter, each with its history.
    Result<std::vector<BoardEntry>> boards(std::optional<BoardState> state,
                                           const std::vector<BoardField>& fields = {});

    Result<LedgerSummary> summary();

    // Every station that programmed or failed a board in the window, by
    // name.
    Result<std::vector<StationActivity>> stationActivity(const EventWindow& window);

private:
    // After a broken connection during an allocation's commit: whether the
    // ledger holds it (and then on the disk) or never committed it, asked
    // again on a new connection until the ledger's timeout has passed.
    Result<bool> settle(const Allocation& allocation);
    Result<bool> settleOnce(const Allocation& allocation);
    std::optional<Error> recordOnce(const Outcome& outcome, const std::string& outboxId);
    // Whether outcome is the board's last event already.
    bool recorded(const Outcome& outcome);
    Result<std::vector<BoardEntry>> read(const BoardQuery& query);
    // A writing transaction that commits as commit says; after a broken
    // connection, once more on a new one.
    std::optional<Error> writing(Commit commit, const std::function<std::optional<Error>()>& body);
    Result<bool> mark(const OutboxMark& mark);
    // The marks in one transaction: whether the ledger took each.
    Result<std::vector<bool>> markAll(const std::vector<OutboxMark>& marks);
    // A reading transaction; after a broken connection, once more on a new
    // one.
    std::optional<Error> reading(const std::function<std::optional<Error>()>& body);
    // What read returns, in a reading transaction.
    template <typename T>
    Result<T> readValue(const std::function<Result<T>()>& read);

    std::unique_ptr<LedgerBackend> backend_;
    LedgerOptions options_;
    // Why allocate refuses from now on.
    std::optional<Error> gone_;
};

// The largest part of a rejected answer that the outbox keeps, in bytes.
inline constexpr std::size_t kRejectedAnswerBytes = 200;

// The software version that this program records with each board and
// event.
const char* ledgerSoftware();

// Creates the ledger and its schema, with setup, in one transaction. Never
// overwrites: a ledger that exists (any schema in the database, or for
// SQLite any file at the path) is alreadyInitialised().
std::optional<Error> initLedger(const std::string& location, const LedgerSetup& setup,
                                const LedgerOptions& options);

// The backend for a new ledger at location, for init: an SQLite file made
// under a name of its own beside the path, where nothing may be yet (no
// file, no log a deleted ledger left, no station holding a deleted ledger
// there open); a PostgreSQL database, connected. For the ledger's tests,
// which wrap it.
Result<std::unique_ptr<LedgerBackend>> newLedgerBackend(const std::string& location,
                                                        const LedgerOptions& options);

// init on backend (newLedgerBackend): the ledger's row, its schema version
// and its pools, in one writing transaction, then published at its
// location. A fault is reported as it is, nothing tried again: whether a
// ledger was made is for init, run again, to tell (made, or "exists
// already").
std::optional<Error> initLedger(LedgerBackend& backend, const LedgerSetup& setup);

// Opens an initialised ledger and checks its schema version
// (checkSchemaVersion). An SQLite file that does not exist is
// notInitialised(); the open never creates one.
Result<std::unique_ptr<Ledger>> openLedger(const std::string& location,
                                           const LedgerOptions& options);

// The backend of the ledger at location, connected: what openLedger opens,
// before it checks the schema. For the ledger's tests, which wrap it.
Result<std::unique_ptr<LedgerBackend>> openLedgerBackend(const std::string& location,
                                                         const LedgerOptions& options);

// The ledger as messages and listings show it: a PostgreSQL location with
// its secrets hidden (postgresDisplayName), an SQLite file's path as it is.
std::string ledgerDisplayName(std::string_view location);

// The files of the ledger at location, which no board's image may replace:
// an SQLite file and the log and index SQLite keeps beside it, by the name
// given and, for a symbolic link, by the name of the file it leads to,
// where SQLite keeps them; none for a PostgreSQL database.
std::vector<std::string> ledgerFiles(const std::string& location);
