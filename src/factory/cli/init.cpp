// init: makes the ledger, its serial numbers and its MAC pools.
#include "cli.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "clock.h"

namespace {

constexpr FlagHelp kFlags[] = {
    {"-serial PATTERN", "Serial numbers, e.g. SN-######"},
    {"-serial-start N", "The first counter (default 1)"},
    {"-mac-pool RANGE", "A block of MAC addresses; may be repeated"},
};

// Checks every flag before initLedger is called, the only step that makes anything, so a refused
// command line leaves no ledger behind.
int run(const Command& command, int argc, const char* const* argv)
{
    std::string serial, start;
    std::vector<std::string> ranges;
    const CommandLine line(
        command, argc, argv,
        {{"serial", &serial}, {"serial-start", &start}, {"mac-pool", nullptr, &ranges}}, 0);
    line.require("serial", serial);
    // require takes a single string, so the repeatable flag is checked by hand.
    if (ranges.empty())
        line.refuse("Error: -mac-pool is required");

    LedgerSetup setup;
    auto pattern = parseSerialPattern(serial);
    if (!pattern)
        line.badValue("serial", serial, pattern.error().message());
    // A serial number names its board's label file ("{serial}" in -label).
    if (serial.find('/') != std::string::npos)
        line.badValue("serial", serial,
                      "a serial number is part of its label's file name, which holds no '/'");
    setup.pattern = pattern.value();
    // Without the flag, firstCounter keeps the value LedgerSetup gives it. The start is parsed
    // against the pattern, which must therefore be parsed first.
    if (!start.empty()) {
        auto counter = parseSerialStart(start, setup.pattern);
        if (!counter)
            line.badValue("serial-start", start, counter.error().message());
        setup.firstCounter = counter.value();
    }
    // Serves the overlap check alone; setup takes the bare ranges.
    std::vector<Pool> pools;
    for (const std::string& text : ranges) {
        auto range = parseMacRange(text);
        if (!range)
            dieError(2, range.error().wrap("-mac-pool"));
        // Each range is compared with those given before it: the first meets an empty list, and a
        // later one is added only once it has passed, so each pair is compared once.
        if (auto err = checkNoOverlap(pools, range.value()))
            dieError(2, err->wrap("-mac-pool"));
        pools.push_back({range.value(), range.value().first});
        setup.pools.push_back(range.value());
    }
    setup.time = utcNow();

    // -ledger-timeout is checked before the ledger is looked for.
    const LedgerOptions options = line.ledgerOptions();
    // The location is asked for last, so a missing ledger is reported only when the other flags
    // are right.
    if (auto err = initLedger(line.ledgerLocation(), setup, options))
        fail(*err);
    return 0;
}

} // namespace

// The extern declaration in cli/commands.h gives this constant external linkage; without that
// include, constexpr would keep it local to this file and the program's table could not link to
// it.
constexpr Command kInitCommand = {
    "init",
    "-ledger L -serial PATTERN [-serial-start N] -mac-pool RANGE...",
    "Usage: idplate-factory init -ledger L -serial PATTERN [-serial-start N]\n"
    "                            -mac-pool RANGE [-mac-pool RANGE]...\n\n"
    "Creates the ledger: serial numbers from PATTERN (one run of '#', a\n"
    "zero-padded counter from -serial-start, default 1) and the MAC pools.\n"
    "A RANGE is FIRST-LAST or BASE/BITS (02:1a:2b:00:00:00/24). Never\n"
    "overwrites a ledger.",
    kFlags,
    run,
};
