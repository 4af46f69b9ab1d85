// What the station's page shows, made from the station's state: the board
// in hand and the last ones as the page's script gets them (JSON), the
// floor's view (HTML, made here), and what the operator should do next.
// Every value from a template, the ledger or a line of input is text:
// escaped where it is written into JSON or HTML, never pasted as markup.
#pragma once

#include "ledger/ledger.h"
#include "station/loop.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// text for HTML, between tags or in a quoted attribute: &, <, >, " and '
// as character references, control characters and bytes that are not
// UTF-8 as U+FFFD.
std::string htmlText(std::string_view text);

// A board as the page shows it: the board in hand, or one of the last.
struct BoardView {
    std::string phase;  // "waiting", "programming", "pass", "fail", "refused"
    std::string source; // "button", "input"
    std::string target;
    std::string time; // local, "10:11:12"
    std::string serial;
    std::string variant;
    std::string product; // the manufacturer text written on the board
    std::string date;
    std::vector<std::string> macs;
    // The work order and the fields kept with the board, in the order the
    // line gave them; empty for none, and then left out of the JSON.
    std::string workOrder;
    std::vector<BoardField> fields;
    std::string message;    // the station's message, as its JSON line has it
    std::string advice;     // what the operator does next
    std::string label;      // where the page gets the label's PNG; empty for none
    std::string labelError; // why the label could not be drawn
    // With a printer: a programmed board's label on it (labelPrintText),
    // and, once the Reprint button asked for it again, "printing", then
    // how that came out; empty otherwise, and left out of the JSON.
    std::string print;
    std::string reprint;
};

// A finished board as the page shows it, before its label is drawn.
BoardView boardView(const FinishedBoard& board);

// How many boards came out with each result (BoardResult).
using BoardCounts = std::array<std::uint64_t, kBoardResults>;

// The boards of one outcome, since the station started and in the last
// hour, by BoardResult.
struct StationCounts {
    BoardCounts sinceStart{};
    BoardCounts lastHour{};
};

// The ledger as the page last read it, on a connection of its own.
struct LedgerView {
    std::optional<LedgerSummary> summary; // none before the first read
    std::vector<StationActivity> stations;
    std::optional<OutboxSummary> outbox; // at the time of the read; none before the first
    std::string error;                   // why the last read failed; empty when it did not
    std::string readAt;                  // local time of the last read that succeeded
};

// Everything the page shows.
struct PageView {
    std::string station;
    std::string ledger;       // the ledger's name, a password masked
    std::string buttonTarget; // the node the Program button programs; empty: no button
    bool busy = false;        // a board in hand or a press waiting for the station
    bool reprint = false;     // the Reprint button: a printer, and a page that is not read-only
    BoardView board;
    std::vector<BoardView> recent; // newest first
    StationCounts counts;
    LedgerView ledgerView;
    std::uint64_t warnFree = 0;
};

// The warnings of a ledger whose free addresses (all pools together) or
// free serial numbers fall under warnFree; none when both are above.
std::vector<std::string> ledgerWarnings(const LedgerSummary& summary, std::uint64_t warnFree);

// How long something has waited, in the page's short form, rounded down to
// its largest unit: "45 s", "3 min", "5 h", "1 day", "12 days".
std::string shortAge(std::chrono::seconds age);

// What the page and the floor say of the deliveries to the MES: what
// waits in the ledger's outbox ("MES: 3 waiting, oldest 3 min"), and once
// an event has waited longer than a minute, the last failed try ("Last
// error at 2024-05-17 12:11:12: HTTP 500", in the station's local time);
// each empty when there is nothing to say: nothing waits, or no sender
// ever delivered, tried or had rejected an event of the ledger (a floor
// without an MES).
struct MesLines {
    std::string waiting;
    std::string lastError;
};
MesLines mesLines(const OutboxSummary& outbox);

// The page's state for its script, one JSON document on one line.
std::string stateJSON(const PageView& view);

// The floor's view: every station of the ledger that programmed or failed
// a board today, the pools and the serial counter.
std::string floorHTML(const PageView& view);

// A time as the page shows it, in the station's local time: "10:11:12";
// with the date, "2024-05-17 10:11:12".
std::string localTimeText(std::chrono::system_clock::time_point time, bool withDate);
// A UTC time as the ledger keeps it ("2024-05-17T10:11:12Z") in the
// station's local time, with the date; the text itself when it is not one.
std::string localTimeOfUTC(std::string_view utc);
// The floor's window now: an hour ago, and the start of the local day.
EventWindow activityWindow(std::chrono::system_clock::time_point now);
