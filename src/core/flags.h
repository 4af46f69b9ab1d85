// The command-line option parser shared by the project's programs: one or
// two dashes, "name=value" or "name value", "--" ends the options, the first
// non-option ends them too. An option takes a text value, or is a switch
// that takes none.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// One option the program defines, and where its value goes. A later
// occurrence replaces an earlier one, unless the option gathers values:
// then every occurrence appends its value to values (value is not used).
// A switch (set not null) is true when given, "-name" alone, or as
// "-name=true" or "-name=false".
struct FlagSpec {
    std::string_view name;
    std::string* value;
    std::vector<std::string>* values = nullptr;
    bool* set = nullptr;
};

struct ParsedArgs {
    enum class Outcome { Ok, Help, Error };
    Outcome outcome = Outcome::Ok;
    std::string error;                   // the parser's one-line report, for Error
    std::vector<std::string> positional; // arguments left after the options
};

// Parses the arguments after the program name into the flags' values. Stops
// at the first help request ("h" or "help", when not defined) or error.
ParsedArgs parseArgs(std::span<const char* const> args, std::span<const FlagSpec> flags);
