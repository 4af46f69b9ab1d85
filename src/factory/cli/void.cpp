// void: a scrapped board recorded; its identity stays used.
#include "cli.h"
#include "cli/board_flags.h"
#include "cli/commands.h"
#include "clock.h"
#include "text.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-serial SERIAL", "The board"},
    {"-reason TEXT", "Why it is scrapped"},
    kStationFlag,
};

int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial, reason, station;
    const CommandLine line(command, argc, argv,
                           {{"serial", &serial}, {"reason", &reason}, {"station", &station}}, 0);
    line.require("serial", serial);
    line.require("reason", reason);
    if (auto err = checkPlainText("reason", reason, 1000))
        dieError(2, *err);
    Outcome outcome;
    outcome.station = stationName(station);
    auto ledger = line.openLedger();
    outcome.serial = serial;
    outcome.kind = EventKind::Voided;
    outcome.time = utcNow();
    outcome.detail = reason;
    if (auto err = ledger->record(outcome))
        fail(*err);
    return 0;
}

} // namespace

constexpr Command kVoidCommand = {
    "void",
    "-ledger L -serial SERIAL -reason TEXT [-station NAME]",
    "Usage: idplate-factory void -ledger L -serial SERIAL -reason TEXT\n\n"
    "Records a scrapped board. Its serial number and addresses stay used.",
    kFlags,
    run,
};
