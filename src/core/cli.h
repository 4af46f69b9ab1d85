// How the project's programs end: every message in one write to standard
// error, so lines from concurrent runs on a shared console do not
// interleave, then the exit status.
#pragma once

#include "error.h"
#include "flags.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

[[noreturn]] void die(int status, std::string_view message);

// How a program shows its usage on standard error: by a function that
// writes it, or as a text (a command's, made as a program of commands
// runs).
class Usage {
public:
    Usage(void (*write)()) : write_(write) {}       // NOLINT: implicit by design
    Usage(std::string_view text) : text_(text) {}   // NOLINT: implicit by design
    Usage(const std::string& text) : text_(text) {} // NOLINT: implicit by design
    Usage(const char* text) : text_(text) {}        // NOLINT: implicit by design
    void show() const;

private:
    void (*write_)() = nullptr;
    std::string_view text_;
};

// "Error: <message>\n", then the exit status.
[[noreturn]] void dieError(int status, const Error& error);

// Parses the arguments after the program name into the flags' values and
// returns the positional arguments. A help request shows usage and ends
// the process with status 0; an option error writes its line and usage and
// ends it with status 2.
std::vector<std::string> parseCommandLine(int argc, const char* const* argv,
                                          std::span<const FlagSpec> flags, Usage usage);

// A command line the program cannot run with: message and a line feed,
// then usage, status 2, the way the parser reports its own errors.
[[noreturn]] void dieWithUsage(std::string_view message, Usage usage);

// The value text of flag name as a decimal number from min to max; anything
// else (signs, blanks, other digits) ends the process the parser's way:
// "invalid value "<text>" for flag -<name>: <why>", usage, status 2.
unsigned numberFlag(std::string_view name, std::string_view text, unsigned min, unsigned max,
                    std::string_view why, Usage usage);

// "Error: unexpected positional argument(s): [a b]\n", usage, status 2.
[[noreturn]] void refusePositional(std::span<const std::string> args, Usage usage);
