// program: the next board, given its identity, written, read back,
// verified and recorded.
#include "board/board.h"
#include "cli/board_delivery.h"
#include "cli/board_flags.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/notify_flags.h"

namespace {

constexpr FlagHelp kFlags[] = {
    kTemplateFlag,
    kStationFlag,
    kDateFlag,
    kChipSizeFlag,
    kLabelFileFlag,
    kLabelPrinterFlag,
    kOverwriteFlag,
    kWorkOrderFlag,
    {"-field NAME=VALUE",
     "A field kept with the board (a name of 1 to 32 of a-z 0-9 _ -, a value\n"
     "of at most 128 bytes of text); may be repeated, at most 16"},
    kNotifyFlag,
    kNotifyArgFlag,
    kNotifyCaFlag,
    kNotifyTokenFlag,
    kNotifySecretFlag,
};

// Runs one board in a fixed order: flags, printer, deliverer and template are settled first, then
// the ledger is opened, the board programmed and reported, and its events sent last.
int run(const Command& command, int argc, const char* const* argv)
{
    ProgramFlags flags;
    std::vector<std::string> fieldTexts;
    // The specs hold pointers into flags, fieldTexts and notify, which CommandLine fills; all
    // three must be declared before it and stay in place.
    std::vector<FlagSpec> specs = flags.specs();
    specs.push_back({"field", nullptr, &fieldTexts});
    NotifyFlags notify;
    const std::vector<FlagSpec> notifySpecs = notify.specs();
    specs.insert(specs.end(), notifySpecs.begin(), notifySpecs.end());
    const CommandLine line(command, argc, argv, specs, 1);
    const std::string& target = line.argument(0);
    StationSetup setup = flags.setup(line);
    // The setup gets only the bare pointer, so this owner has to live until programBoard has
    // returned.
    const auto printer = labelPrinterFlag(flags.labelPrinter, boardPrintOptions());
    setup.printer = printer.get();
    const std::vector<BoardField> fields = fieldFlags(line, fieldTexts);
    // Opened before the ledger, so that a destination that cannot work ends the run while no
    // serial number is spent.
    auto deliverer = openBoardPassDeliverer(notify);
    if (!deliverer)
        fail(deliverer.error());

    // Everything that can refuse the board comes before its serial number
    // is spent: the template here, the target and the image's fit to it in
    // programBoard.
    const std::string text = readTemplate(flags.templatePath);
    // The date and chip size come from the setup, so the template is checked with the same values
    // the board is programmed with.
    auto board =
        loadTemplate(flags.templatePath, text, boardDate(setup), {.chipSize = setup.chipSize});
    if (!board)
        fail(board.error());
    auto ledger = line.openLedger();
    const BoardOutcome outcome = programBoard(*ledger, board.value(), setup, target, fields);
    reportBoard(outcome);
    // Only a refusal is left out: a board that failed after it got its serial number has its
    // events sent too. The serial number is what sendBoardEvents finds the events by, so an
    // outcome without one has nothing to send.
    if (deliverer.value() && outcome.result != BoardResult::Refused && !outcome.serial.empty())
        sendBoardEvents(*deliverer.value(), *ledger, outcome.serial, setup.station);
    // The status is the board's alone; how the delivery went does not change it.
    return boardStatus(outcome);
}

} // namespace

// The other -notify flags stand inside the brackets of -notify DEST, as NotifyFlags::options()
// refuses them without it.
constexpr Command kProgramCommand = {
    "program",
    "-ledger L -template FILE [-station NAME] [-date DD.MM.YYYY]\n"
    "[-chip-size N] [-label FILE] [-label-printer SPEC] [-overwrite]\n"
    "[-work-order TEXT] [-field NAME=VALUE]... [-notify DEST\n"
    "[-notify-arg ARG]... [-notify-ca FILE] [-notify-token-file FILE]\n"
    "[-notify-secret-file FILE]] TARGET",
    "Usage: idplate-factory program -ledger L -template FILE [flags] TARGET\n\n"
    "Gives the next board a serial number and MAC addresses, writes its image\n"
    "to TARGET (an EEPROM node, written in place, or an image file), reads it\n"
    "back and verifies it, records it programmed and prints its report. A\n"
    "target that holds a board already is refused.\n\n"
    "With -notify, the board's events are then delivered to the MES from the\n"
    "ledger's outbox, within 5 s; what did not go out stays there, for deliver\n"
    "to send, and one line on standard error says how many of them wait.",
    kFlags,
    run,
};
