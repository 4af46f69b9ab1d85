// rework: a recorded board's identity written again and verified.
#include "board/board.h"
#include "cli/board_flags.h"
#include "cli/commands.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-serial SERIAL", "The board"},
    kStationFlag,
    {"-date DD.MM.YYYY", "A new date for the board (default: the recorded one)"},
    kChipSizeFlag,
    kLabelFileFlag,
    kLabelPrinterFlag,
};

int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial, station, date, chipSize, label, labelPrinter;
    const CommandLine line(command, argc, argv,
                           {{"serial", &serial},
                            {"station", &station},
                            {"date", &date},
                            {"chip-size", &chipSize},
                            {"label", &label},
                            {"label-printer", &labelPrinter}},
                           1);
    line.require("serial", serial);
    const std::string& target = line.argument(0);
    StationSetup setup = stationSetup(line, station, "", chipSize, label, false);
    setup.mustExist = true;
    checkLabelFlag(line, label);
    const auto printer = labelPrinterFlag(labelPrinter, boardPrintOptions());
    setup.printer = printer.get();
    auto ledger = line.openLedger();
    return finishBoard(reworkBoard(*ledger, setup, serial, date, target));
}

} // namespace

constexpr Command kReworkCommand = {
    "rework",
    "-ledger L -serial SERIAL [-station NAME] [-date DD.MM.YYYY]\n"
    "[-chip-size N] [-label FILE] [-label-printer SPEC] TARGET",
    "Usage: idplate-factory rework -ledger L -serial SERIAL [flags] TARGET\n\n"
    "Writes a recorded board's identity again (a replaced chip, a failed write\n"
    "retried), verifies it and records the rework. Never allocates; a void\n"
    "board, and a target holding another board, are refused.",
    kFlags,
    run,
};
