// The factory's ledger: which board got which serial number and MAC
// addresses, and what happened to it since. A few operations, each one
// short transaction, written once here and implemented by two backends:
// an SQLite file for one station (ledger_sqlite.cpp) and a PostgreSQL
// database shared by the stations of a floor (ledger_postgres.cpp).
//
// Everything that is not SQL lives outside the backends and is shared: the
// pool and serial arithmetic (pools.h), the board states and the events
// that move them, the schema version rule and every message.
#pragma once

#include "error.h"
#include "pools.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The schema this program creates and reads. A ledger with a higher version
// was made by a newer release and is refused; a lower one would be migrated.
inline constexpr int kSchemaVersion = 1;

// The kind (Error::code) of an error that refuses what was asked, because
// of what was asked: an exhausted pool, overlapping pools, an unknown or
// void board. The command exits with status 2 and the ledger is unchanged.
// Every other ledger error is a fault of the ledger (status 1).
inline constexpr int kRefused = -2;
Error refusal(std::string message);
bool isRefusal(const Error& error);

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

class Ledger {
public:
    virtual ~Ledger() = default;

    // Adds a pool; refused when it overlaps one.
    virtual std::optional<Error> addPool(const MacRange& range, const std::string& time) = 0;

    // The next serial number and the lowest free block of macCount
    // addresses from one pool, recorded as allocated with its first event,
    // committed before this returns. Refused when a pool is exhausted.
    virtual Result<Allocation> allocate(const AllocationRequest& request) = 0;

    // Records an event on a board: its new state, the event in its history,
    // and for Programmed and Reworked the image's checksums.
    virtual std::optional<Error> record(const Outcome& outcome) = 0;

    // One board with its history; refused when the ledger holds no such
    // board.
    virtual Result<BoardEntry> board(const std::string& serial) = 0;

    // Every board (or those in state), by counter, each with its history.
    virtual Result<std::vector<BoardEntry>> boards(std::optional<BoardState> state) = 0;

    virtual Result<LedgerSummary> summary() = 0;
};

struct LedgerOptions {
    // How long an operation waits for other stations' transactions (a lock
    // or, on PostgreSQL, retried serialization failures) before it gives up
    // with lockTimeout().
    std::chrono::milliseconds lockTimeout{std::chrono::seconds(10)};
};

// postgresql://... and postgres://... name a PostgreSQL database; anything
// else is the path of an SQLite file.
bool isPostgresLocation(std::string_view location);

// The ledger as messages and listings show it: the location with any
// password in it (user:password@ or a password parameter) replaced by ***.
std::string ledgerDisplayName(std::string_view location);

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

// The backends, chosen by initLedger and openLedger.
std::optional<Error> initSqliteLedger(const std::string& path, const LedgerSetup& setup,
                                      const LedgerOptions& options);
Result<std::unique_ptr<Ledger>> openSqliteLedger(const std::string& path,
                                                 const LedgerOptions& options);
std::optional<Error> initPostgresLedger(const std::string& uri, const LedgerSetup& setup,
                                        const LedgerOptions& options);
Result<std::unique_ptr<Ledger>> openPostgresLedger(const std::string& uri,
                                                   const LedgerOptions& options);

// The messages every backend gives, name being ledgerDisplayName().
Error notInitialised(std::string_view name);
Error alreadyInitialised(std::string_view name);
Error lockTimeout(std::string_view name, std::chrono::milliseconds waited);
Error readOnlyLedger(std::string_view name);
Error unknownBoard(std::string_view name, std::string_view serial);
// "ledger <name>: <what>", for any other failure of the database.
Error ledgerFault(std::string_view name, std::string_view what);
// Nothing for version kSchemaVersion; the newer-release refusal for a higher
// one; a fault for one this program cannot read (0 or less).
std::optional<Error> checkSchemaVersion(std::string_view name, std::int64_t version);
