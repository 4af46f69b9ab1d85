// The factory's ledger: which board got which serial number and MAC
// addresses, and what happened to it since. A few operations, each one
// short transaction, written once here and implemented by two backends:
// an SQLite file for one station (sqlite/sqlite_ledger.cpp) and a PostgreSQL
// database shared by the stations of a floor (postgres/postgres_ledger.cpp).
//
// Everything that is not SQL lives outside the backends and is shared: the
// pool and serial arithmetic (pools.h), the board states and the events
// that move them, the schema version rule and every message.
#pragma once

#include "error.h"
#include "ledger/pools.h"
#include "ledger/postgres/location.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The schema this program creates and reads. A ledger with a higher version
// was made by a newer release and is refused; a lower one is brought up to
// this one when it is opened.
//   1: the first release.
//   2: boards.allocation (the allocation's own id, which a station that
//      lost its connection during the commit looks for) and an index of
//      the events by time.
inline constexpr int kSchemaVersion = 2;

enum class BoardState { Allocated, Programmed, Failed, Void };
// "allocated", "programmed", "failed", "void".
const char* stateName(BoardState state);
std::optional<BoardState> parseState(std::string_view name);

// What happens to a board, as its history lists it.
enum class EventKind {
    Allocated,    // serial number and addresses given; nothing written yet
    Programmed,   // written, read back and verified
    Failed,       // the write or the read-back failed (detail: the reason)
    Reworked,     // written again by rework and verified
    ReworkFailed, // rework's write or read-back failed
    Voided,       // scrapped (detail: the reason)
};
// "allocated", "programmed", "failed", "reworked", "rework-failed", "void".
const char* eventName(EventKind kind);
std::optional<EventKind> parseEvent(std::string_view name);

// The state a board in state current is in after event, or why the event
// is not possible: refused for rework or void of a void board, a fault for
// programmed or failed on a board that is no longer allocated.
Result<BoardState> stateAfter(const std::string& serial, BoardState current, EventKind event);

// What init writes: the serial pattern, the first counter and the pools.
struct LedgerSetup {
    SerialPattern pattern;
    std::uint64_t firstCounter = 1;
    std::vector<MacRange> pools; // checked not to overlap
    std::string time;            // UTC, "2024-05-17T10:11:12Z"
};

// One board to allocate for.
struct AllocationRequest {
    std::string variant; // "DU-KO" or "WI-ZU"
    unsigned macCount = 0;
    std::string station;
    std::string time;           // UTC, "2024-05-17T10:11:12Z"
    std::string date;           // the board's date, "DD.MM.YYYY"
    std::string templateName;   // the template's file name as given
    std::string templateText;   // the template itself (bytes, not necessarily UTF-8)
    std::string templateSHA256; // of templateText, 64 lower-case hexadecimal digits
};

struct Allocation {
    // Chosen before the transaction and stored with the board, so that a
    // station whose connection broke during the commit can ask whether
    // the allocation was made.
    std::string id;
    std::string serial;
    std::uint64_t counter = 0;
    std::vector<MacNumber> macs; // consecutive, mac0 first
};

struct BoardEvent {
    std::string time;
    std::string station;
    EventKind kind = EventKind::Allocated;
    std::string detail; // a reason; empty for most events
};

// A board as the ledger holds it.
struct BoardEntry {
    std::string serial;
    std::uint64_t counter = 0;
    std::string variant;
    BoardState state = BoardState::Allocated;
    std::string station;   // the station that allocated it
    std::string allocated; // time of allocation
    std::string updated;   // time of the latest event
    std::string date;      // the date written on the board
    std::string templateName;
    std::string templateText;
    std::vector<MacNumber> macs; // mac0 first
    // Of the image last verified; empty until then.
    std::string commonCRC; // "0x4455d27e"
    std::string deviceCRC;
    std::string sha256;              // 64 lower-case hexadecimal digits
    std::vector<BoardEvent> history; // oldest first
};

// An event to record on an existing board, in one transaction that checks
// the board's state with stateAfter().
struct Outcome {
    std::string serial;
    EventKind kind = EventKind::Programmed;
    std::string station;
    std::string time;
    std::string detail;
    std::string date; // Reworked: the date now on the board; empty: unchanged
    // Programmed and Reworked: the verified image.
    std::string commonCRC;
    std::string deviceCRC;
    std::string sha256;
};

// The serial counter and the pools, for the pools command.
struct LedgerSummary {
    SerialPattern pattern;
    std::uint64_t nextCounter = 0;
    std::vector<Pool> pools; // by first address
};

// The stretch of time the floor's view covers, as UTC times in the form
// the events have ("2024-05-17T10:11:12Z"), which compare as text.
struct ActivityWindow {
    std::string hourAgo;  // an hour before now
    std::string dayStart; // the start of the station's local day

    // Where the view's events begin: the earlier of the two (just after
    // midnight, the last hour reaches into yesterday).
    const std::string& since() const { return std::min(hourAgo, dayStart); }
};

// What one station did in the window: the boards it programmed and those
// that failed (its program runs; reworks are not counted), in the last hour
// and since the start of the day, and the time of its last one.
struct StationActivity {
    std::string station;
    std::uint64_t programmedLastHour = 0;
    std::uint64_t failedLastHour = 0;
    std::uint64_t programmedToday = 0;
    std::uint64_t failedToday = 0;
    std::string lastBoard; // UTC
};

struct LedgerOptions {
    // How long an operation waits for other stations' transactions (a lock
    // or, on PostgreSQL, retried serialization failures) before it gives up
    // with lockTimeout(); and how long a station that lost its connection
    // as it committed an allocation goes on asking whether the ledger holds
    // it.
    std::chrono::milliseconds lockTimeout{std::chrono::seconds(10)};
};

class LedgerBackend;
struct BoardQuery;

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
    // given again. Refused when a pool is exhausted, and when the ledger is
    // no longer the one that was opened under its one name (an SQLite file
    // deleted, replaced, linked or mounted under a second name since): then
    // for good, usable() says so.
    Result<Allocation> allocate(const AllocationRequest& request);

    // Whether allocate may still be asked: false once it found the ledger
    // gone from under the station.
    bool usable() const { return !gone_; }

    // Records an event on a board: its new state, the event in its history,
    // and for Programmed and Reworked the image's checksums.
    std::optional<Error> record(const Outcome& outcome);

    // One board with its history; refused when the ledger holds no such
    // board.
    Result<BoardEntry> board(const std::string& serial);

    // Every board (or those in state), by counter, each with its history.
    Result<std::vector<BoardEntry>> boards(std::optional<BoardState> state);

    Result<LedgerSummary> summary();

    // Every station that programmed or failed a board in the window, by
    // name.
    Result<std::vector<StationActivity>> stationActivity(const ActivityWindow& window);

private:
    // After a broken connection during an allocation's commit: whether the
    // ledger holds it (and then on the disk) or never committed it, asked
    // again on a new connection until the ledger's timeout has passed.
    Result<bool> settle(const Allocation& allocation);
    Result<bool> settleOnce(const Allocation& allocation);
    std::optional<Error> recordOnce(const Outcome& outcome);
    // Whether outcome is the board's last event already.
    bool recorded(const Outcome& outcome);
    Result<std::vector<BoardEntry>> read(const BoardQuery& query);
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

// Creates the ledger and its schema, with setup, in one transaction. Never
// overwrites: a ledger that exists (any schema in the database, or for
// SQLite any file at the path) is alreadyInitialised().
std::optional<Error> initLedger(const std::string& location, const LedgerSetup& setup,
                                const LedgerOptions& options);

// Opens an initialised ledger and checks its schema version
// (checkSchemaVersion). An SQLite file that does not exist is
// notInitialised(); the open never creates one.
Result<std::unique_ptr<Ledger>> openLedger(const std::string& location,
                                           const LedgerOptions& options);

// The files of the ledger at location, which no board's image may replace:
// an SQLite file and the log and index SQLite keeps beside it; none for a
// PostgreSQL database.
std::vector<std::string> ledgerFiles(const std::string& location);

// The messages every backend gives, name being ledgerDisplayName().
Error notInitialised(std::string_view name);
Error alreadyInitialised(std::string_view name);
Error lockTimeout(std::string_view name, std::chrono::milliseconds waited);
Error readOnlyLedger(std::string_view name);
Error unknownBoard(std::string_view name, std::string_view serial);
// A connection that broke (lost), and a new one that could not be made
// (again): both reasons, again's kind.
Error reconnectFailed(std::string_view name, const Error& lost, const Error& again);
// "ledger <name>: <what>", for any other failure of the database.
Error ledgerFault(std::string_view name, std::string_view what);
// Nothing for a version this program reads (kSchemaVersion, or an older one
// that it brings up to date); the newer-release refusal for a higher one; a
// fault for one no release writes (0 or less).
std::optional<Error> checkSchemaVersion(std::string_view name, std::int64_t version);
