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
//   3: the outbox (a row for the MES per event it is sent), each board's
//      work order, software version and fields, each event's verified
//      image and software version.
inline constexpr int kSchemaVersion = 3;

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

// Whether an event of kind goes to the factory's MES (through the outbox):
// every event of a board's programming, rework and void, not its
// allocation, which the board's first outcome follows.
bool deliveredToMES(EventKind kind);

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

// A name and value a fixture gives a board (the slot, the PCB's serial
// number), kept with it for whoever traces it later.
struct BoardField {
    std::string name;  // 1 to 32 of a-z 0-9 _ -
    std::string value; // plain text of at most 128 bytes

    bool operator==(const BoardField&) const = default;
};

// The most fields a board keeps, and the longest name, value and work
// order, in bytes.
inline constexpr std::size_t kMaxBoardFields = 16;
inline constexpr std::size_t kMaxFieldName = 32;
inline constexpr std::size_t kMaxFieldValue = 128;
inline constexpr std::size_t kMaxWorkOrder = 64;

// Refuses a field whose name is not 1 to 32 of a-z 0-9 _ -, or whose value
// is longer than 128 bytes, not UTF-8 text or holds a control character
// (an empty value is one).
std::optional<Error> checkBoardField(const BoardField& field);
// Refuses more than 16 fields, a name given twice, and a field that
// checkBoardField refuses.
std::optional<Error> checkBoardFields(const std::vector<BoardField>& fields);
// Refuses a work order that is not plain text of at most 64 bytes.
std::optional<Error> checkWorkOrder(std::string_view workOrder);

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
    std::string workOrder;      // empty: none given
    std::vector<BoardField> fields;
    // The software version of the program that allocates: set by the
    // ledger (Ledger::allocate), whatever is given here.
    std::string software;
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
    // Kept since schema version 3; empty for the boards of an older one.
    std::string workOrder;
    std::string software;           // of the program that allocated it
    std::vector<BoardField> fields; // by name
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

// An event the outbox holds for the MES, claimed for sending: its id (the
// receiver's key for dropping a repeat), its board, its kind, how many
// tries were made of it before this claim (each marked; one a sender died
// in, or gave up at its stop, is not among them) and the document to send.
struct OutboxEvent {
    std::string id; // "evt_" and 32 hexadecimal digits
    std::string serial;
    EventKind kind = EventKind::Programmed;
    std::uint64_t tries = 0;
    std::string document; // one JSON object (eventDocument)
};

// What an event's document is made of, read from the ledger's rows when it
// is claimed: the board's identity and traceability, which never change
// after its allocation, and the event's own facts, kept with it.
struct OutboxFacts {
    std::int64_t order = 0; // the outbox's global order
    std::string id;
    std::uint64_t tries = 0;
    BoardEntry board; // serial, variant, macs, template, work order, fields
    std::string templateSHA256;
    BoardEvent event;
    std::string imageSHA256; // Programmed and Reworked; empty otherwise
    std::string software;    // of the program that recorded the event
};

// Where an outbox row stands.
enum class OutboxState { Pending, Delivered, Rejected };
// "pending", "delivered", "rejected".
const char* outboxStateName(OutboxState state);

// A pending or rejected row, as the outbox command lists it.
struct OutboxRow {
    std::string id;
    std::string serial;
    EventKind kind = EventKind::Programmed;
    OutboxState state = OutboxState::Pending;
    std::uint64_t tries = 0;
    std::string lastError; // empty: none yet
    std::string nextTry;   // UTC; empty: as soon as it is its board's turn
    // Rejected: the receiver's status and the first bytes of its answer.
    std::uint64_t rejectedStatus = 0;
    std::string rejectedAnswer;
};

// The outbox in figures, for /metrics and the page.
// Whose pending events are counted: one board's (serial), or, without
// one, the events a station recorded since a time (UTC).
struct PendingScope {
    std::string serial;
    std::string station;
    std::string since;
};

struct OutboxSummary {
    std::uint64_t pending = 0;
    // How long the oldest pending event has waited since it was recorded;
    // none while nothing is pending.
    std::optional<std::chrono::seconds> oldestPendingAge;
    std::uint64_t delivered = 0;
    std::uint64_t rejected = 0;
    std::uint64_t failedTries = 0;
    std::string lastError;     // of the latest failed try; empty: none
    std::string lastErrorTime; // when that try began, UTC
    std::string oldestPending; // the oldest pending event's time, UTC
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
