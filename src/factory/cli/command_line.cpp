/*
 * Parses a command's arguments once, in the constructor, and holds the ledger's location and
 * timeout as text until a command asks for them. They are checked only then, by ledgerLocation and
 * ledgerOptions, which openLedger calls in that order. Faults in the command line end in a message
 * with the usage built at construction; errors from the ledger go to fail, which picks the exit
 * status.
 */
#include "cli/command_line.h"

#include "cli.h"
#include "fileio.h"
#include "text.h"

#include <cstdlib>
#include <span>
#include <unistd.h>

CommandLine::CommandLine(const Command& command, int argc, const char* const* argv,
                         std::vector<FlagSpec> flags, std::size_t positional, std::size_t optional)
        : usage_(commandUsage(command))
{
    // The parser stores values through these pointers, as it does through the caller's own, so the
    // caller's variables must outlive this constructor.
    flags.push_back({"ledger", &location_});
    flags.push_back({"ledger-timeout", &timeout_});
    positional_ = parseCommandLine(argc, argv, flags, usage_);
    // With positional 0 and optional 1, two arguments leave one too many, and the span handed over
    // starts at index 1.
    if (positional_.size() > positional + optional)
        refusePositional(std::span(positional_).subspan(positional + optional), usage_);
    if (positional_.size() < positional)
        refuse("Error: missing argument");
}

void CommandLine::refuse(std::string_view message) const
{
    dieWithUsage(message, usage_);
}

void CommandLine::badValue(std::string_view flag, std::string_view value,
                           std::string_view why) const
{
    refuse("invalid value " + quote(value) + " for flag -" + std::string(flag) + ": " +
           std::string(why));
}

void CommandLine::require(std::string_view flag, const std::string& value) const
{
    if (value.empty())
        refuse("Error: -" + std::string(flag) + " is required");
}

std::string CommandLine::ledgerLocation() const
{
    if (!location_.empty())
        return location_;
    const char* env = std::getenv("IDPLATE_LEDGER");
    // A variable set to nothing counts as not set, as an empty -ledger does above.
    if (!env || !*env)
        refuse("Error: no ledger: give -ledger or set IDPLATE_LEDGER");
    return env;
}

LedgerOptions CommandLine::ledgerOptions() const
{
    LedgerOptions options;
    // Without the flag, the timeout stays what LedgerOptions starts with.
    if (timeout_.empty())
        return options;
    constexpr std::string_view why = "not a number of seconds (0 to 3600)";
    const unsigned seconds = numberFlag("ledger-timeout", timeout_, 0, 3600, why, usage_);
    // Zero is written 0: "00" has never been a timeout.
    if (seconds == 0 && timeout_ != "0")
        badValue("ledger-timeout", timeout_, why);
    options.lockTimeout = std::chrono::seconds(seconds);
    return options;
}

std::unique_ptr<Ledger> CommandLine::openLedger() const
{
    const std::string location = ledgerLocation();
    // The leading :: picks the free function; the member of the same name would hide it here.
    auto ledger = ::openLedger(location, ledgerOptions());
    if (!ledger)
        fail(ledger.error());
    return std::move(ledger).value();
}

void fail(const Error& error)
{
    dieError(isRefusal(error) ? 2 : 1, error);
}

void printOut(std::string_view text)
{
    // writeAll gives 0 on success, else the errno value that the message is made from.
    if (const int err = writeAll(STDOUT_FILENO, text))
        dieError(1, Error::fromErrno("write", "/dev/stdout", err));
}
