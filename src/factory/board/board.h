// The station's run of one board, from the checks of its target to its
// label, as one function that returns the board's outcome. program,
// station, rework and the benchmark all run their boards through it; the
// commands (cli/) only turn outcomes into exit statuses and output.
#pragma once

#include "board/image.h"
#include "board/printing.h"
#include "board/target.h"
#include "ledger/ledger.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the boards of one run share.
struct StationSetup {
    std::string station; // the station's name in the ledger
    // -date: every new board's date, "DD.MM.YYYY"; empty: the local day
    // each board is allocated on.
    std::string date;
    std::size_t chipSize = 0; // -chip-size: the EEPROM's size in bytes; 0 unknown
    // The label file of each board, "{serial}" replaced by its serial
    // number; empty for none.
    std::string label;
    // A target holding a board the ledger does not know (another ledger's,
    // a sample), or a void one, may be given a new identity.
    bool overwrite = false;
    // Every target must exist already (EEPROM nodes, a fixture's lines,
    // a rework's chip); otherwise an image file that does not exist yet is
    // created.
    bool mustExist = false;
    // The ledger's files and the template: no image or label replaces
    // them, nor the station's own standard streams.
    std::vector<KeptFile> keep;
    // -label-printer: each programmed (or reworked) board's label printed
    // there; none for no printer.
    BoardPrinter* printer = nullptr;
    // -work-order: kept with every new board; empty for none.
    std::string workOrder;
};

enum class BoardResult {
    Programmed, // written, read back, verified and recorded
    Failed,     // given an identity, which it may not carry: see the error
    Refused,    // nothing was allocated and nothing written
};

// How many results there are, for counts kept by result.
inline constexpr std::size_t kBoardResults = 3;

// Why a board came out as it did, set where its outcome is made, for
// whoever acts on it (the operator's page) without reading the message.
enum class BoardReason {
    // Programmed:
    Programmed,      // and its label written, where one was asked for
    LabelNotWritten, // but its label file was not written
    // Failed, with the identity the board was given:
    ImageNotBuilt,  // its image could not be built with the identity
    WriteFailed,    // the chip did not take the image
    ReadBackFailed, // the image read back did not check or match
    NotRecorded,    // written and verified, but the ledger did not record it
    // Failed before it was given one:
    LedgerFailed, // the ledger failed (or whether it gave one is in doubt)
    // Refused:
    PoolsExhausted,          // no pool holds the board's addresses
    SerialsExhausted,        // the serial pattern has no number left
    LedgerGone,              // the ledger is no longer the one opened: the station stops
    TargetHoldsKnownBoard,   // one this ledger holds (programmed, failed, allocated)
    TargetHoldsVoidBoard,    // one this ledger voided
    TargetHoldsUnknownBoard, // one this ledger does not know
    TargetHoldsOtherBoard,   // for rework: another board than the one reworked
    TargetInUse,             // another writer holds the target locked
    TargetUnusable,          // no target a board can be written to (and read back from)
    ImageTooLarge,           // the image does not fit the chip
    NotReworkable,           // for rework: no such board, or a void one
    LineRefused,             // the station's line names no target
};

// A programmed board's label on the station's printer.
struct LabelPrint {
    bool printed = false;
    std::string why; // not printed: why, one line
    // Printed, but its event not recorded in the ledger: why.
    std::string notRecorded;
};

// The print as a station's line and its page show it: "printed",
// "not printed: <why>", or "printed, not recorded: <why>".
std::string labelPrintText(const LabelPrint& print);

struct BoardOutcome {
    BoardResult result = BoardResult::Refused;
    BoardReason reason = BoardReason::LineRefused;
    std::string serial; // once the board has one
    std::string variant;
    std::string date;              // once the board has an identity, "DD.MM.YYYY"
    std::vector<std::string> macs; // mac0 first, as the report shows them
    // Once the board has an identity: the work order and the fields kept
    // with it, as the ledger holds them; empty for none.
    std::string workOrder;
    std::vector<BoardField> fields;
    std::string report; // idplate's report of the chip, line feed included
    // A programmed board's common record, as read back from its chip.
    std::optional<ProductAgnosticEeprom> common;
    // Why the board failed or was refused; for a programmed board, why its
    // label was not written.
    std::optional<Error> error;
    // With a printer, a programmed board's label on it; it never fails the
    // board.
    std::optional<LabelPrint> print;
    // The ledger's part of the board: allocation and recording.
    std::chrono::microseconds ledgerTime{0};

    // The station cannot go on: its ledger refused the board because it is
    // no longer usable (Ledger::usable), the error says why.
    bool stopsStation() const { return reason == BoardReason::LedgerGone; }
};

// Gives a new board the ledger's next identity and programs target with
// it. Before anything is allocated, the target must take the board
// (Target::open), hold no board the ledger knows (nor one it does not,
// unless setup.overwrite), and the template's image must fit the smaller
// of setup.chipSize and the size the target reports. The target is held
// open and locked until the board is recorded and labelled.
// fields (checked: checkBoardFields) are kept with the board.
//
// checked, when given, is called once the target has passed every check,
// before anything is allocated, with the directory where its image file
// is replaced or made (none for an EEPROM node): where a station removes
// the temporary files of its earlier runs.
using TargetChecked = std::function<void(const std::string& directory)>;
BoardOutcome programBoard(Ledger& ledger, const BoardTemplate& board, const StationSetup& setup,
                          const std::string& target, const std::vector<BoardField>& fields = {},
                          const TargetChecked& checked = {});

// Writes the identity the ledger holds for serial again (newDate, when not
// empty, as its new date): onto target, which must hold that board or
// none.
BoardOutcome reworkBoard(Ledger& ledger, const StationSetup& setup, const std::string& serial,
                         const std::string& newDate, const std::string& target);

// Records that serial's label was printed on printer (its name), by
// station: the event label-printed, on a programmed board only.
std::optional<Error> recordLabelPrinted(Ledger& ledger, const std::string& serial,
                                        const std::string& station, const std::string& printer);

// "programmed", "failed", "refused".
const char* resultName(BoardResult result);

// The date a board allocated now is given: setup.date, or today.
std::string boardDate(const StationSetup& setup);
