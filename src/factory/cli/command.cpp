/*
 * Builds the program's usage and each command's own usage as strings, from the texts held in
 * Command records. programUsage sets the synopses in a column between a fixed introduction and a
 * fixed ending, while commandUsage joins a command's help, its own flags and the ledger's. Both
 * lay out texts of several lines through indented, so the tables hold bare line feeds and no
 * layout.
 */
#include "cli/command.h"

namespace {

constexpr std::string_view kProgramIntro =
    "Usage: idplate-factory COMMAND [flags] [ARGUMENT]\n\n"
    "The factory station: gives every board a serial number and MAC addresses\n"
    "no other board has, programs and verifies its EEPROM, and records it in a\n"
    "ledger: an SQLite file, or a PostgreSQL database (postgresql://...) shared\n"
    "by every station. -ledger may come from the environment variable\n"
    "IDPLATE_LEDGER.\n\n"
    "Commands:\n";

constexpr std::string_view kProgramEnd =
    "\nEvery command takes -ledger-timeout SECONDS (default 10): how long to wait\n"
    "for other stations. \"idplate-factory COMMAND -h\" describes a command.\n"
    "Exit status: 0 done, 1 failed, 2 refused.\n";

// Every command's flags: where its ledger is, and how long it waits.
constexpr FlagHelp kLedgerFlags[] = {
    {"-ledger L",
     "The ledger: an SQLite file, a postgresql:// URI or libpq's key=value\n"
     "settings (default $IDPLATE_LEDGER)"},
    {"-ledger-timeout SECONDS", "How long to wait for other stations (default 10)"},
};

// A synopsis's lines start where the first one does, after the name.
constexpr std::size_t kSynopsisColumn = 12;

// text with indent after each of its line feeds.
std::string indented(std::string_view text, std::string_view indent)
{
    // The first line gets no indent, since the caller has already placed it; a text ending in a
    // line feed would end in an indent.
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '\n')
            out += indent;
    }
    return out;
}

void appendFlags(std::string& out, std::span<const FlagHelp> flags)
{
    // The help's later lines get the same four spaces and tab as its first, so they line up under
    // it.
    for (const FlagHelp& flag : flags)
        out.append("  ")
            .append(flag.flag)
            .append("\n    \t")
            .append(indented(flag.help, "    \t"))
            .append("\n");
}

} // namespace

std::string programUsage(std::span<const Command* const> commands)
{
    std::string usage(kProgramIntro);
    const std::string continued(kSynopsisColumn, ' ');
    for (const Command* command : commands) {
        std::string line = "  " + std::string(command->name);
        // Pads "  init" from 6 characters to 12. resize also cuts, so a name may have at most 9
        // characters if a space is to stay before its synopsis.
        line.resize(kSynopsisColumn, ' ');
        usage += line + indented(command->synopsis, continued) + "\n";
    }
    return usage.append(kProgramEnd);
}

std::string commandUsage(const Command& command)
{
    std::string usage = std::string(command.help) + "\n\nFlags:\n";
    appendFlags(usage, command.flags);
    appendFlags(usage, kLedgerFlags);
    return usage;
}
