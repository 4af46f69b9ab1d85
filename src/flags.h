// The command-line option parser: one or two dashes, "name=value" or
// "name value", "--" ends the options, the first non-option ends them too.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ParsedArgs {
    enum class Outcome { Ok, Help, Error };
    Outcome outcome = Outcome::Ok;
    std::string error;                   // the parser's one-line report, for Error
    std::string sysfsPath;               // last value of -sysfs-path, empty if none
    std::vector<std::string> positional; // arguments left after the options
};

// Parses the arguments after the program name. Stops at the first help
// request or error.
ParsedArgs parseArgs(std::span<const char* const> args);
