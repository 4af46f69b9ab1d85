#include "board/board.h"

#include "board/label_file.h"
#include "label/label.h"
#include "clock.h"
#include "text.h"

#include <algorithm>
#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

// Runs one ledger operation, adding the time it took to the board's
// ledger part.
template <typename Operation>
auto timed(BoardOutcome& out, Operation&& operation)
{
    const auto start = Clock::now();
    auto result = operation();
    out.ledgerTime += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    return result;
}

BoardOutcome refused(BoardOutcome out, BoardReason reason, const Error& why)
{
    out.result = BoardResult::Refused;
    out.reason = reason;
    out.error = why;
    return out;
}

// Why a board is not allocated: reason, and the message.
struct NotTaken {
    BoardReason reason;
    Error error;
};

// A board the ledger has given nothing yet: refused for its reason, or
// failed as the ledger failed, as the error says.
BoardOutcome notAllocated(BoardOutcome out, const NotTaken& why)
{
    const bool refusedByRight = isRefusal(why.error);
    out.result = refusedByRight ? BoardResult::Refused : BoardResult::Failed;
    out.reason = refusedByRight ? why.reason : BoardReason::LedgerFailed;
    out.error = why.error;
    return out;
}

// Why Target::open refused a target.
BoardReason openRefusal(const Error& why)
{
    return why.code() == EWOULDBLOCK ? BoardReason::TargetInUse : BoardReason::TargetUnusable;
}

// Why allocate gave the board nothing.
BoardReason allocationRefusal(AllocationFault fault)
{
    switch (fault) {
    case AllocationFault::PoolsExhausted: return BoardReason::PoolsExhausted;
    case AllocationFault::SerialsExhausted: return BoardReason::SerialsExhausted;
    case AllocationFault::Gone: return BoardReason::LedgerGone;
    case AllocationFault::Fault: break;
    }
    return BoardReason::LedgerFailed;
}

// A target whose reading fails before the write will fail the read-back
// after it: refused, before an identity is spent on it.
Error unreadable(const std::string& target, const Error& why)
{
    return refusal("target " + target + " cannot be read back: " + why.message());
}

// Refuses a target that holds a board already: one the ledger knows is
// written again by rework, never given a second identity; one it does not
// know (another ledger's board, a sample) or a void one only with
// -overwrite. A blank target, or one whose records do not check, takes
// the board.
std::optional<NotTaken> checkBoardOnTarget(Ledger& ledger, const Target& on, bool overwrite)
{
    const std::string& target = on.path();
    auto held = boardOnTarget(on);
    if (!held)
        return NotTaken{BoardReason::TargetUnusable, unreadable(target, held.error())};
    if (!held.value())
        return std::nullopt;
    const std::string& serial = *held.value();
    auto entry = ledger.board(serial);
    if (!entry) {
        if (!isRefusal(entry.error()))
            return NotTaken{BoardReason::LedgerFailed, entry.error()};
        if (overwrite)
            return std::nullopt;
        return NotTaken{BoardReason::TargetHoldsUnknownBoard,
                        refusal("target " + target + " holds board " + serial + ", which ledger " +
                                ledger.name() +
                                " does not know; -overwrite gives it a new identity")};
    }
    const BoardEntry& board = entry.value();
    if (board.state == BoardState::Void && overwrite)
        return std::nullopt;
    std::string message = "target " + target + " holds board " + serial +
                          ", which the ledger has as " + stateName(board.state);
    // The event that put the board in its state: a label printed since
    // (at another desk, perhaps) changed nothing on the chip.
    const auto last =
        std::find_if(board.history.rbegin(), board.history.rend(),
                     [](const BoardEvent& event) { return event.kind != EventKind::LabelPrinted; });
    if (last != board.history.rend())
        message += " (station " + last->station + ", " + last->time + ")";
    if (board.state == BoardState::Void)
        return NotTaken{BoardReason::TargetHoldsVoidBoard,
                        refusal(message + "; -overwrite gives it a new identity")};
    return NotTaken{BoardReason::TargetHoldsKnownBoard,
                    refusal(message + "; idplate-factory rework -serial " + serial +
                            " writes that identity again")};
}

// Records that the board failed (why) and finishes its outcome.
BoardOutcome failed(Ledger& ledger, BoardOutcome out, Outcome outcome, EventKind kind,
                    BoardReason reason, const Error& why)
{
    outcome.kind = kind;
    outcome.time = utcNow();
    outcome.detail = plainText(why.message());
    std::string message = "board " + outcome.serial + " failed: " + why.message();
    if (auto err = timed(out, [&] { return ledger.record(outcome); }))
        message += "; recording that failed too: " + err->message();
    out.result = BoardResult::Failed;
    out.reason = reason;
    out.error = Error(message);
    return out;
}

// Writes the board's label, from what its chip holds; a label file's name
// takes the serial number as it is, so one that would make it a
// directory's is not written.
std::optional<Error> writeBoardLabel(const StationSetup& setup, const Target& target,
                                     const BoardOutcome& out, const ProductAgnosticEeprom& common)
{
    const std::string path = labelPath(setup.label, out.serial);
    if (setup.label.find("{serial}") != std::string::npos &&
        out.serial.find('/') != std::string::npos)
        return Error("label " + path + " not written: the serial number " + out.serial +
                     " holds a '/', which a label's file name cannot take");
    return writeLabel(path, labelContent(common, out.variant, out.macs), setup.keep, &target);
}

// Prints the board's label by itself, once, right after its record, and
// records the print; a label not printed leaves the board programmed.
void printBoardLabel(Ledger& ledger, BoardOutcome& out, const StationSetup& setup)
{
    LabelPrint& print = out.print.emplace();
    auto zpl = renderLabel(LabelFormat::ZPL, labelContent(*out.common, out.variant, out.macs));
    if (!zpl) {
        print.why = zpl.error().message();
        return;
    }
    const PrintResult result = setup.printer->printBoardLabel(zpl.value());
    print.printed = result.printed;
    print.why = result.error;
    if (!result.printed)
        return;
    if (auto err = timed(out, [&] {
            return recordLabelPrinted(ledger, out.serial, setup.station, setup.printer->name());
        }))
        print.notRecorded = err->message();
}

// Writes the board's image to target, reads it back and verifies it,
// records how that went (done or failed), and writes its label.
BoardOutcome writeBoard(Ledger& ledger, BoardOutcome out, Outcome outcome, Target& target,
                        const Bytes& image, const Identity& identity, EventKind done,
                        EventKind failedKind, const StationSetup& setup)
{
    if (auto err = writeImage(target, image)) {
        // A rework's image that the target says it cannot hold never
        // reached it: the board stays as it was.
        if (done == EventKind::Reworked && isRefusal(*err))
            return refused(std::move(out), BoardReason::ImageTooLarge, *err);
        return failed(ledger, std::move(out), std::move(outcome), failedKind,
                      BoardReason::WriteFailed, *err);
    }
    auto back = readBack(target, image, identity);
    if (!back)
        return failed(ledger, std::move(out), std::move(outcome), failedKind,
                      BoardReason::ReadBackFailed, back.error());
    outcome.kind = done;
    outcome.time = utcNow();
    outcome.commonCRC = back.value().commonCRC;
    outcome.deviceCRC = back.value().deviceCRC;
    outcome.sha256 = sha256Hex({reinterpret_cast<const char*>(image.data()), image.size()});
    if (auto err = timed(out, [&] { return ledger.record(outcome); })) {
        out.result = BoardResult::Failed;
        out.reason = BoardReason::NotRecorded;
        out.error =
            err->wrap("board " + outcome.serial + " is written and verified but not recorded");
        return out;
    }
    out.result = BoardResult::Programmed;
    out.reason = BoardReason::Programmed;
    out.report = back.value().report;
    out.macs = back.value().macs;
    out.common = back.value().common;
    if (setup.printer)
        printBoardLabel(ledger, out, setup);
    if (!setup.label.empty())
        if (auto err = writeBoardLabel(setup, target, out, back.value().common)) {
            out.reason = BoardReason::LabelNotWritten;
            out.error = Error(err->message() + "; board " + outcome.serial +
                              " is programmed, idplate-factory label prints the label again");
        }
    return out;
}

} // namespace

BoardOutcome programBoard(Ledger& ledger, const BoardTemplate& board, const StationSetup& setup,
                          const std::string& targetPath, const std::vector<BoardField>& fields,
                          const TargetChecked& checked)
{
    BoardOutcome out;
    out.variant = board.variant;
    // Everything that can refuse the board comes before its serial number
    // is spent. The target is held from here to the board's record.
    auto opened = Target::open(
        targetPath, {.mustExist = setup.mustExist, .overwrite = setup.overwrite}, setup.keep);
    if (!opened)
        return refused(std::move(out), openRefusal(opened.error()), opened.error());
    Target& target = opened.value();
    if (auto held = checkBoardOnTarget(ledger, target, setup.overwrite))
        return notAllocated(std::move(out), *held);
    // Taken per board: a station that runs past midnight gives its next
    // board the new day.
    const std::string date = boardDate(setup);
    const ImageOptions image{.chipSize = chipSizeFor(target, setup.chipSize)};
    if (auto err = checkFitsChip(board, date, image.chipSize))
        return refused(std::move(out), BoardReason::ImageTooLarge, *err);
    if (checked && target.kind() != TargetKind::EepromNode)
        checked(directoryOf(target.realPath()));

    // On the disk before the first byte goes to the target: whatever
    // happens next, this serial number and these addresses are never given
    // again.
    auto allocation = timed(out, [&] {
        return ledger.allocate({
            .variant = board.variant,
            .macCount = macsPerBoard(board.variant),
            .station = setup.station,
            .time = utcNow(),
            .date = date,
            .templateName = plainText(board.name),
            .templateText = board.text,
            .templateSHA256 = board.sha256,
            .workOrder = setup.workOrder,
            .fields = fields,
            .software = "",
        });
    });
    if (!allocation)
        return notAllocated(std::move(out),
                            {allocationRefusal(allocation.error().fault()), allocation.error()});
    out.serial = allocation.value().serial;
    out.date = date;
    for (MacNumber mac : allocation.value().macs)
        out.macs.push_back(macText(mac));
    out.workOrder = setup.workOrder;
    out.fields = fields;
    const Identity identity{out.serial, date, allocation.value().macs};

    Outcome outcome;
    outcome.serial = out.serial;
    outcome.station = setup.station;
    auto bytes = buildBoardImage(board, identity, image);
    if (!bytes)
        return failed(ledger, std::move(out), std::move(outcome), EventKind::Failed,
                      BoardReason::ImageNotBuilt, bytes.error());
    return writeBoard(ledger, std::move(out), std::move(outcome), target, bytes.value(), identity,
                      EventKind::Programmed, EventKind::Failed, setup);
}

BoardOutcome reworkBoard(Ledger& ledger, const StationSetup& setup, const std::string& serial,
                         const std::string& newDate, const std::string& targetPath)
{
    BoardOutcome out;
    out.serial = serial;
    auto entry = ledger.board(serial);
    if (!entry)
        return notAllocated(std::move(out), {BoardReason::NotReworkable, entry.error()});
    const BoardEntry& recorded = entry.value();
    out.variant = recorded.variant;
    for (MacNumber mac : recorded.macs)
        out.macs.push_back(macText(mac));
    out.workOrder = recorded.workOrder;
    out.fields = recorded.fields;
    if (auto refusedState = stateAfter(serial, recorded.state, EventKind::Reworked); !refusedState)
        return notAllocated(std::move(out), {BoardReason::NotReworkable, refusedState.error()});

    // rework has no -overwrite: it writes its board onto a chip, never
    // onto another file.
    auto opened = Target::open(
        targetPath, {.mustExist = setup.mustExist, .overwrite = false, .canOverwrite = false},
        setup.keep);
    if (!opened)
        return refused(std::move(out), openRefusal(opened.error()), opened.error());
    Target& target = opened.value();
    // Its own chip again, or a blank one: never another board's, which
    // would leave two chips with one identity and that board's on none.
    auto held = boardOnTarget(target);
    if (!held)
        return refused(std::move(out), BoardReason::TargetUnusable,
                       unreadable(targetPath, held.error()));
    if (held.value() && *held.value() != serial)
        return refused(std::move(out), BoardReason::TargetHoldsOtherBoard,
                       refusal("target " + targetPath + " holds board " + *held.value() + ", not " +
                               serial +
                               "; rework writes a board's identity onto its own chip "
                               "or a blank one"));

    const Identity identity{serial, newDate.empty() ? recorded.date : newDate, recorded.macs};
    out.date = identity.date;
    const BoardTemplate board{recorded.templateName, recorded.templateText, recorded.variant, ""};
    const ImageOptions image{.chipSize = chipSizeFor(target, setup.chipSize)};
    auto bytes = buildBoardImage(board, identity, image);
    if (!bytes)
        return refused(std::move(out), BoardReason::ImageNotBuilt,
                       refusal(bytes.error().message()));

    Outcome outcome;
    outcome.serial = serial;
    outcome.station = setup.station;
    outcome.date = newDate;
    return writeBoard(ledger, std::move(out), std::move(outcome), target, bytes.value(), identity,
                      EventKind::Reworked, EventKind::ReworkFailed, setup);
}

std::optional<Error> recordLabelPrinted(Ledger& ledger, const std::string& serial,
                                        const std::string& station, const std::string& printer)
{
    Outcome outcome;
    outcome.serial = serial;
    outcome.kind = EventKind::LabelPrinted;
    outcome.station = station;
    outcome.time = utcNow();
    outcome.detail = printer;
    return ledger.record(outcome);
}

std::string labelPrintText(const LabelPrint& print)
{
    if (!print.printed)
        return "not printed: " + print.why;
    if (!print.notRecorded.empty())
        return "printed, not recorded: " + print.notRecorded;
    return "printed";
}

const char* resultName(BoardResult result)
{
    switch (result) {
    case BoardResult::Programmed: return "programmed";
    case BoardResult::Failed: return "failed";
    case BoardResult::Refused: break;
    }
    return "refused";
}

std::string boardDate(const StationSetup& setup)
{
    return setup.date.empty() ? localDate() : setup.date;
}
