// void: a scrapped board recorded; its identity stays used.
#include "cli.h"
#include "cli/board_delivery.h"
#include "cli/board_flags.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/notify_flags.h"
#include "clock.h"
#include "text.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-serial SERIAL", "The board"},
    {"-reason TEXT", "Why it is scrapped"},
    kStationFlag,
    kNotifyFlag,
    kNotifyArgFlag,
    kNotifyCaFlag,
    kNotifyTokenFlag,
    kNotifySecretFlag,
};

// Touches no board: it records one Voided event in the ledger and, with -notify, sends the board's
// events after it.
int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial, reason, station;
    NotifyFlags notify;
    std::vector<FlagSpec> specs = {{"serial", &serial}, {"reason", &reason}, {"station", &station}};
    const std::vector<FlagSpec> notifySpecs = notify.specs();
    specs.insert(specs.end(), notifySpecs.begin(), notifySpecs.end());
    const CommandLine line(command, argc, argv, specs, 0);
    line.require("serial", serial);
    line.require("reason", reason);
    // Checked before the deliverer and the ledger are opened, so a reason that is too long or not
    // plain text ends with status 2 and nothing recorded.
    if (auto err = checkPlainText("reason", reason, 1000))
        dieError(2, *err);
    Outcome outcome;
    // The resolved name, not the flag's text, goes both into the record and to sendBoardEvents, so
    // the two agree when -station is left out.
    outcome.station = stationName(station);
    // Before the record on purpose: a destination that cannot work must not leave a board voided
    // by a run that reports an error.
    auto deliverer = openBoardPassDeliverer(notify);
    if (!deliverer)
        fail(deliverer.error());
    auto ledger = line.openLedger();
    outcome.serial = serial;
    outcome.kind = EventKind::Voided;
    outcome.time = utcNow();
    outcome.detail = reason;
    // The record decides the run. When it fails, nothing is sent.
    if (auto err = ledger->record(outcome))
        fail(*err);
    if (deliverer.value())
        sendBoardEvents(*deliverer.value(), *ledger, serial, outcome.station);
    // Reached once the event is recorded, so the status is 0 even when the delivery did not go
    // through.
    return 0;
}

} // namespace

constexpr Command kVoidCommand = {
    "void",
    "-ledger L -serial SERIAL -reason TEXT [-station NAME] [-notify DEST\n"
    "[-notify-arg ARG]... [-notify-ca FILE] [-notify-token-file FILE]\n"
    "[-notify-secret-file FILE]]",
    "Usage: idplate-factory void -ledger L -serial SERIAL -reason TEXT\n\n"
    "Records a scrapped board. Its serial number and addresses stay used.\n"
    "With -notify, the event is then delivered as program delivers a board's.",
    kFlags,
    run,
};
