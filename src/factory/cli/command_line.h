// A command's command line, parsed with its flags and the ledger's, which
// every command takes (-ledger, -ledger-timeout); and what ends a command
// the option parser's way: a refusal of its command line, shown with the
// command's usage, status 2.
#pragma once

#include "cli/command.h"
#include "error.h"
#include "flags.h"
#include "ledger/ledger.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CommandLine {
public:
    // Parses argv (argv[0] is the command's name) with flags and the
    // ledger's, and takes positional arguments, and up to optional more: a
    // help request and an option error end the process here, as the
    // parser ends it.
    CommandLine(const Command& command, int argc, const char* const* argv,
                std::vector<FlagSpec> flags, std::size_t positional, std::size_t optional = 0);

    const std::string& argument(std::size_t i) const { return positional_[i]; }
    std::size_t arguments() const { return positional_.size(); }
    const std::string& usage() const { return usage_; }

    // message, then the command's usage, status 2.
    [[noreturn]] void refuse(std::string_view message) const;
    // "invalid value "<value>" for flag -<flag>: <why>", refused.
    [[noreturn]] void badValue(std::string_view flag, std::string_view value,
                               std::string_view why) const;
    // "Error: -<flag> is required", refused, when value is empty.
    void require(std::string_view flag, const std::string& value) const;

    // The ledger named by -ledger or IDPLATE_LEDGER; refused when neither.
    std::string ledgerLocation() const;
    // The ledger's options: -ledger-timeout, 0 to 3600 seconds.
    LedgerOptions ledgerOptions() const;
    // The ledger, opened; a fault ends the run with status 1 before
    // anything is written anywhere, a refusal with 2.
    std::unique_ptr<Ledger> openLedger() const;

private:
    std::string usage_;
    std::string location_;
    std::string timeout_;
    std::vector<std::string> positional_;
};

// Ends the run for error: status 2 for a refusal, 1 for a fault.
[[noreturn]] void fail(const Error& error);

// Writes text to standard output whole, or ends the run with status 1.
void printOut(std::string_view text);
