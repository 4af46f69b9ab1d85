// The ledger's values: the board states and the events that move them, what
// init writes, what an allocation asks for and gives, a board as the ledger
// holds it, the summary the pools command prints, the stations' activity
// in a window of time, and the schema version this program reads. The
// logic (ledger.h) and the backends (backend.h) both speak in them.
#pragma once

#include "error.h"
#include "ledger/pools.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
    LabelPrinted, // its label printed (detail: the printer); the state unchanged
};
// "allocated", "programmed", "failed", "reworked", "rework-failed", "void",
// "label-printed".
const char* eventName(EventKind kind);
std::optional<EventKind> parseEvent(std::string_view name);

// The state a board in state current is in after event, or why the event
// is not possible: refused for rework or void of a void board, and for a
// label printed of a board that is not programmed; a fault for programmed
// or failed on a board that is no longer allocated.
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

// Why allocate gave no allocation: the ledger failed (Fault), or answered
// that it cannot give one, a refusal: a pool or the serial numbers ran
// out, or the ledger is no longer the one that was opened (Gone), for good.
enum class AllocationFault { Fault, PoolsExhausted, SerialsExhausted, Gone };

// allocate's error: the message and kind, and why.
class AllocationError : public Error {
public:
    AllocationError(Error error, AllocationFault fault) : Error(std::move(error)), fault_(fault) {}
    AllocationFault fault() const { return fault_; }

private:
    AllocationFault fault_;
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

// A window of time over the events, as UTC times in the form the events
// have ("2024-05-17T10:11:12Z"), which compare as text: the last hour and
// the local day so far, which the stations' activity counts apart.
struct EventWindow {
    std::string hourAgo;  // an hour before now
    std::string dayStart; // the start of the station's local day

    // Where the window's events begin: the earlier of the two (just after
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
