// A command of idplate-factory, as the program's table lists it: its name,
// what the program's usage shows of it, its own usage, and its run. Both
// usages are made from the table, so that a command is described once.
#pragma once

#include <span>
#include <string>
#include <string_view>

// One flag as a command's usage describes it.
struct FlagHelp {
    std::string_view flag; // "-serial PATTERN"
    std::string_view help; // its lines, '\n' between them
};

struct Command {
    std::string_view name;
    // What the program's usage lists after the name: the command's flags
    // and argument, '\n' between its lines.
    std::string_view synopsis;
    // The first part of its own usage: its usage line and what it does.
    std::string_view help;
    // Its own flags, which its usage lists after the help; the ledger's,
    // which every command takes, follow them.
    std::span<const FlagHelp> flags;
    // Runs the command: argv[0] is its name. Its exit status (0 done, 1
    // failed, 2 refused); the run may also end the process with it.
    int (*run)(const Command& command, int argc, const char* const* argv);
};

// The program's usage: what it does, each command's synopsis, the exit
// statuses.
std::string programUsage(std::span<const Command* const> commands);

// The command's usage, as its -h shows it: its help, then "Flags:" with
// its own flags and the ledger's.
std::string commandUsage(const Command& command);
