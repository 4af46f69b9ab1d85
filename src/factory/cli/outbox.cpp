// outbox: the events that wait for the MES, or that it rejected.
#include "cli/command_line.h"
#include "cli/commands.h"
#include "ledger/listing.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-format FORMAT", "csv (default) or json"},
};

// The format is checked before the ledger is opened, and all rows are read before anything is
// printed, so a failed read leaves standard output empty.
int run(const Command& command, int argc, const char* const* argv)
{
    std::string format = "csv";
    const CommandLine line(command, argc, argv, {{"format", &format}}, 0);
    if (format != "csv" && format != "json")
        line.badValue("format", format, "not csv or json");
    auto ledger = line.openLedger();
    auto rows = ledger->outboxRows();
    if (!rows)
        fail(rows.error());
    // An empty outbox gives the header alone as CSV, and no output at all as JSON lines.
    std::string out = format == "csv" ? outboxCSVHeader() : "";
    // Rows are printed in the order outboxRows() returned them; the usage promises the order they
    // go out, so it has to come from there.
    for (const OutboxRow& row : rows.value())
        out += format == "csv" ? outboxCSVLine(row) : outboxJSONLine(row);
    printOut(out);
    return 0;
}

} // namespace

constexpr Command kOutboxCommand = {
    "outbox",
    "-ledger L [-format csv|json]",
    "Usage: idplate-factory outbox -ledger L [-format csv|json]\n\n"
    "Prints every event that waits to be delivered to the MES, or that it\n"
    "rejected, in the order they go out: its id, board, kind, state, tries,\n"
    "last error and next try, and for a rejected one the receiver's status\n"
    "and answer. CSV with a header line, or one JSON document per line.",
    kFlags,
    run,
};
