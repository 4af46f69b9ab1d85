// add-pool: a block of MAC addresses more for the ledger to give.
#include "cli.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "clock.h"

namespace {

int run(const Command& command, int argc, const char* const* argv)
{
    const CommandLine line(command, argc, argv, {}, 1);
    auto range = parseMacRange(line.argument(0));
    // The range is parsed before the ledger is opened, so a mistyped argument ends the command
    // with status 2 and leaves the ledger untouched. dieError does not return, so range.value()
    // below always has a value.
    if (!range)
        dieError(2, range.error());
    auto ledger = line.openLedger();
    if (auto err = ledger->addPool(range.value(), utcNow()))
        fail(*err);
    return 0;
}

} // namespace

constexpr Command kAddPoolCommand = {
    "add-pool",
    "-ledger L RANGE",
    "Usage: idplate-factory add-pool -ledger L RANGE\n\n"
    "Adds a block of MAC addresses, FIRST-LAST or BASE/BITS, that overlaps no pool.",
    {},
    run,
};
