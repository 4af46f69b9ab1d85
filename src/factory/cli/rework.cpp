// rework: a recorded board's identity written again and verified.
#include "board/board.h"
#include "cli/board_delivery.h"
#include "cli/board_flags.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/notify_flags.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-serial SERIAL", "The board"},
    kStationFlag,
    {"-date DD.MM.YYYY", "A new date for the board (default: the recorded one)"},
    kChipSizeFlag,
    kLabelFileFlag,
    kLabelPrinterFlag,
    kNotifyFlag,
    kNotifyArgFlag,
    kNotifyCaFlag,
    kNotifyTokenFlag,
    kNotifySecretFlag,
};

// Takes the same path as program, with two differences: no template is read, as the identity comes
// from the ledger by serial number, and the target has to be there already.
int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial, station, date, chipSize, label, labelPrinter;
    NotifyFlags notify;
    std::vector<FlagSpec> specs = {{"serial", &serial}, {"station", &station},
                                   {"date", &date},     {"chip-size", &chipSize},
                                   {"label", &label},   {"label-printer", &labelPrinter}};
    // These point into notify, which CommandLine fills when it is built below, so notify must not
    // be copied or moved in between.
    const std::vector<FlagSpec> notifySpecs = notify.specs();
    specs.insert(specs.end(), notifySpecs.begin(), notifySpecs.end());
    const CommandLine line(command, argc, argv, specs, 1);
    line.require("serial", serial);
    const std::string& target = line.argument(0);
    // The date is kept out of the setup and handed to reworkBoard on its own: left empty, it means
    // the recorded date, not today's.
    StationSetup setup = stationSetup(line, station, "", chipSize, label, false);
    setup.mustExist = true;
    checkLabelFlag(line, label);
    // Must outlive reworkBoard, as the setup keeps only the bare pointer.
    const auto printer = labelPrinterFlag(labelPrinter, boardPrintOptions());
    setup.printer = printer.get();
    // Comes before the ledger is opened, so a bad destination stops the run with the board and its
    // record untouched.
    auto deliverer = openBoardPassDeliverer(notify);
    if (!deliverer)
        fail(deliverer.error());
    auto ledger = line.openLedger();
    const BoardOutcome outcome = reworkBoard(*ledger, setup, serial, date, target);
    reportBoard(outcome);
    // Uses the serial number of the flag, which is required, so there is no test for an empty one
    // as in program. A rework that failed is still sent; a refused one is not.
    if (deliverer.value() && outcome.result != BoardResult::Refused)
        sendBoardEvents(*deliverer.value(), *ledger, serial, setup.station);
    return boardStatus(outcome);
}

} // namespace

constexpr Command kReworkCommand = {
    "rework",
    "-ledger L -serial SERIAL [-station NAME] [-date DD.MM.YYYY]\n"
    "[-chip-size N] [-label FILE] [-label-printer SPEC] [-notify DEST\n"
    "[-notify-arg ARG]... [-notify-ca FILE] [-notify-token-file FILE]\n"
    "[-notify-secret-file FILE]] TARGET",
    "Usage: idplate-factory rework -ledger L -serial SERIAL [flags] TARGET\n\n"
    "Writes a recorded board's identity again (a replaced chip, a failed write\n"
    "retried), verifies it and records the rework. Never allocates; a void\n"
    "board, and a target holding another board, are refused. With -notify,\n"
    "the board's events are then delivered as program delivers them.",
    kFlags,
    run,
};
