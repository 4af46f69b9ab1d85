// label: a programmed board's label written again, as program -label
// wrote it, and with -print printed again, which the ledger records.
#include "board/board.h"
#include "board/image.h"
#include "board/label_file.h"
#include "cli.h"
#include "cli/board_flags.h"
#include "cli/commands.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-serial SERIAL", "The board"},
    {"-print", "Print the label again, on -label-printer's printer; FILE is then optional"},
    {"-label-printer SPEC", "The printer, tcp://HOST[:PORT] or lp:QUEUE, as program takes it"},
    {"-station NAME",
     "The station's name in the ledger's record of the print (default: the\n"
     "host name)"},
};

// Makes the label from the ledger's record alone, with no chip read: the board's image is built
// again from the recorded template, variant, date and MACs, then parsed for the label's common
// fields. The file is written first, then the label is printed, then the print is recorded, so a
// failure in one step leaves the earlier ones done.
int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial, station, labelPrinter;
    bool print = false;
    const CommandLine line(command, argc, argv,
                           {{"serial", &serial},
                            {"print", nullptr, nullptr, &print},
                            {"label-printer", &labelPrinter},
                            {"station", &station}},
                           0, 1);
    line.require("serial", serial);
    // These two checks tie the flags together: past them, a printer is named exactly when -print
    // is given.
    if (print && labelPrinter.empty())
        line.refuse("Error: -print needs -label-printer");
    if (!print && !labelPrinter.empty())
        line.refuse("Error: -label-printer needs -print");
    // The parser accepts zero or one argument, since FILE is optional with -print. Without -print
    // the file is the only result, so it is required here.
    if (!print && line.arguments() == 0)
        line.refuse("Error: missing argument");
    const std::string path = line.arguments() > 0 ? line.argument(0) : "";
    if (line.arguments() > 0)
        checkLabelFlag(line, path);
    // A reprint someone asked for waits for its printer as long as a
    // printer may take: nothing else waits for it.
    const auto printer = labelPrinterFlag(labelPrinter, {});
    // Settled before the ledger is opened, so a bad name is refused before anything is written or
    // printed. Without -print nothing is recorded, and -station is not looked at.
    const std::string stationFlag = print ? stationName(station) : "";
    auto ledger = line.openLedger();
    auto entry = ledger->board(serial);
    if (!entry)
        fail(entry.error());
    const BoardEntry& recorded = entry.value();
    // The state is checked before anything is built, and any state but Programmed is a refusal,
    // status 2.
    if (recorded.state != BoardState::Programmed)
        fail(refusal("board " + serial + " is " + stateName(recorded.state) +
                     "; only a programmed board has a label"));
    const Identity identity{serial, recorded.date, recorded.macs};
    const BoardTemplate board{recorded.templateName, recorded.templateText, recorded.variant, ""};
    auto bytes = buildBoardImage(board, identity, {});
    // The board's record was found and its state accepted, so a failure from here to the drawing
    // is a fault, status 1, and not a refusal.
    if (!bytes)
        dieError(1, bytes.error());
    // The common fields come from the image's bytes, as a reader of the chip would find them; the
    // variant and the MACs are taken straight from the record.
    auto common = ParseProductAgnostic(bytes.value());
    if (!common)
        dieError(1, common.error());
    std::vector<std::string> macs;
    for (MacNumber mac : recorded.macs)
        macs.push_back(macText(mac));
    const LabelContent content = labelContent(common.value(), recorded.variant, macs);
    if (line.arguments() > 0) {
        // The ledger's own files are handed to writeLabel as files to keep, so that a FILE naming
        // one of them does not replace the ledger.
        std::vector<KeptFile> keep;
        for (const std::string& file : ledgerFiles(line.ledgerLocation()))
            keep.push_back({"the ledger", file});
        if (auto err = writeLabel(path, content, keep, nullptr))
            fail(*err);
    }
    // Null when -label-printer is empty, which the checks above allow only without -print; the
    // file was then the whole job.
    if (!printer)
        return 0;
    // The printer is sent ZPL whatever form FILE's name asks for: with a .png, the same content is
    // drawn twice.
    auto zpl = renderLabel(LabelFormat::ZPL, content);
    if (!zpl)
        dieError(1, zpl.error());
    const PrintResult result = printer->reprint(zpl.value());
    // A FILE asked for in the same run has been written by now and stays, though the status is 1.
    if (!result.printed)
        dieError(1, Error("label of board " + serial + " not printed: " + result.error));
    // Recorded only after the printer reports success, so the history holds no print that failed.
    // When the recording itself fails, the label is already on paper; the message says so, because
    // running the command again would print another.
    if (auto err = recordLabelPrinted(*ledger, serial, stationFlag, printer->name()))
        dieError(1, err->wrap("label of board " + serial + " printed on " + printer->name() +
                              ", but not recorded"));
    return 0;
}

} // namespace

// The values follow the order of Command's members: name, synopsis, help, flags, run.
constexpr Command kLabelCommand = {
    "label",
    "-ledger L -serial SERIAL FILE\n"
    "-ledger L -serial SERIAL -print -label-printer SPEC\n"
    "[-station NAME] [FILE]",
    "Usage: idplate-factory label -ledger L -serial SERIAL [flags] [FILE]\n\n"
    "Writes a programmed board's label again, as program -label wrote it\n"
    "(.png, .svg or .zpl). With -print, prints it again on -label-printer's\n"
    "printer, and the ledger records the print in the board's history.",
    kFlags,
    run,
};
