// list: every board, as CSV or as JSON lines.
#include "cli/board_flags.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "ledger/listing.h"

namespace {

// A flag stands in three places: here with its dash and help text, in the specs run hands to
// CommandLine without the dash, and in the synopsis of kListCommand. A new one needs all three.
constexpr FlagHelp kFlags[] = {
    {"-state STATE", "Only boards in this state: allocated, programmed, failed or void"},
    {"-format FORMAT", "csv (default) or json"},
    {"-field NAME=VALUE",
     "Only boards with this field (program -field, a station's JSON line);\n"
     "when repeated, with every one"},
};

// Checks every flag before the ledger is opened, then builds the whole listing in one string, so
// that a failed read of the ledger ends the run with nothing printed.
int run(const Command& command, int argc, const char* const* argv)
{
    std::string state, format = "csv";
    std::vector<std::string> fieldTexts;
    const CommandLine line(
        command, argc, argv,
        {{"state", &state}, {"format", &format}, {"field", nullptr, &fieldTexts}}, 0);
    // Stays empty without -state, which asks the ledger for boards in whatever state. An empty
    // -state text counts as not given.
    std::optional<BoardState> only;
    if (!state.empty()) {
        only = parseState(state);
        if (!only)
            line.badValue("state", state, "not allocated, programmed, failed or void");
    }
    if (format != "csv" && format != "json")
        line.badValue("format", format, "not csv or json");
    const std::vector<BoardField> fields = fieldFlags(line, fieldTexts);
    auto ledger = line.openLedger();
    auto boards = ledger->boards(only, fields);
    if (!boards)
        fail(boards.error());
    // The header is there even when no board matches; JSON lines have none, so the same listing is
    // then empty output.
    std::string out = format == "csv" ? boardsCSVHeader() : "";
    for (const BoardEntry& board : boards.value())
        out += format == "csv" ? boardCSVLine(board) : boardJSONLine(board);
    printOut(out);
    return 0;
}

} // namespace

constexpr Command kListCommand = {
    "list",
    "-ledger L [-state STATE] [-format csv|json] [-field NAME=VALUE]...",
    "Usage: idplate-factory list -ledger L [-state STATE] [-format csv|json]\n"
    "       [-field NAME=VALUE]...\n\n"
    "Prints every board with its serial number, variant, MAC addresses, state,\n"
    "station, times and history, work order, software version and fields:\n"
    "CSV with a header line, or one JSON document per line.",
    kFlags,
    run,
};
