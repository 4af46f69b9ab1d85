// label: a programmed board's label written again, as program -label
// wrote it.
#include "board/image.h"
#include "board/label_file.h"
#include "cli.h"
#include "cli/board_flags.h"
#include "cli/commands.h"

namespace {

constexpr FlagHelp kFlags[] = {{"-serial SERIAL", "The board"}};

int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial;
    const CommandLine line(command, argc, argv, {{"serial", &serial}}, 1);
    line.require("serial", serial);
    const std::string& path = line.argument(0);
    checkLabelFlag(line, path);
    auto ledger = line.openLedger();
    auto entry = ledger->board(serial);
    if (!entry)
        fail(entry.error());
    const BoardEntry& recorded = entry.value();
    if (recorded.state != BoardState::Programmed)
        fail(refusal("board " + serial + " is " + stateName(recorded.state) +
                     "; only a programmed board has a label"));
    const Identity identity{serial, recorded.date, recorded.macs};
    const BoardTemplate board{recorded.templateName, recorded.templateText, recorded.variant, ""};
    auto bytes = buildBoardImage(board, identity, {});
    if (!bytes)
        dieError(1, bytes.error());
    auto common = ParseProductAgnostic(bytes.value());
    if (!common)
        dieError(1, common.error());
    std::vector<std::string> macs;
    for (MacNumber mac : recorded.macs)
        macs.push_back(macText(mac));
    std::vector<KeptFile> keep;
    for (const std::string& file : ledgerFiles(line.ledgerLocation()))
        keep.push_back({"the ledger", file});
    if (auto err =
            writeLabel(path, labelContent(common.value(), recorded.variant, macs), keep, nullptr))
        fail(*err);
    return 0;
}

} // namespace

constexpr Command kLabelCommand = {
    "label",
    "-ledger L -serial SERIAL FILE",
    "Usage: idplate-factory label -ledger L -serial SERIAL FILE\n\n"
    "Writes a programmed board's label again, as program -label wrote it\n"
    "(.png, .svg or .zpl).",
    kFlags,
    run,
};
