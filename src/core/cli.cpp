#include "cli.h"

#include "fileio.h"
#include "text.h"

#include <charconv>
#include <cstdlib>
#include <unistd.h>

void die(int status, std::string_view message)
{
    writeAll(STDERR_FILENO, message);
    std::exit(status);
}

void dieError(int status, const Error& error)
{
    die(status, "Error: " + error.message() + "\n");
}

void Usage::show() const
{
    if (write_)
        write_();
    else
        writeAll(STDERR_FILENO, text_);
}

std::vector<std::string> parseCommandLine(int argc, const char* const* argv,
                                          std::span<const FlagSpec> flags, Usage usage)
{
    const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                            static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    ParsedArgs parsed = parseArgs(args, flags);
    if (parsed.outcome == ParsedArgs::Outcome::Help) {
        usage.show();
        std::exit(0);
    }
    if (parsed.outcome == ParsedArgs::Outcome::Error)
        dieWithUsage(parsed.error, usage);
    return std::move(parsed.positional);
}

unsigned numberFlag(std::string_view name, std::string_view text, unsigned min, unsigned max,
                    std::string_view why, Usage usage)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, err] = std::from_chars(text.data(), end, value);
    if (text.empty() || err != std::errc() || stop != end || value < min || value > max)
        dieWithUsage("invalid value " + quote(text) + " for flag -" + std::string(name) + ": " +
                         std::string(why),
                     usage);
    return value;
}

void dieWithUsage(std::string_view message, Usage usage)
{
    std::string line(message);
    line += '\n';
    writeAll(STDERR_FILENO, line);
    usage.show();
    std::exit(2);
}

void refusePositional(std::span<const std::string> args, Usage usage)
{
    std::string message = "Error: unexpected positional argument(s): [";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            message += ' ';
        message += args[i];
    }
    message += ']';
    dieWithUsage(message, usage);
}
