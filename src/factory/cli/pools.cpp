// pools: the serial counter and the MAC pools, what is used and free.
#include "cli/command_line.h"
#include "cli/commands.h"
#include "ledger/listing.h"

namespace {

int run(const Command& command, int argc, const char* const* argv)
{
    const CommandLine line(command, argc, argv, {}, 0);
    auto ledger = line.openLedger();
    auto summary = ledger->summary();
    if (!summary)
        fail(summary.error());
    printOut(poolsText(summary.value()));
    return 0;
}

} // namespace

constexpr Command kPoolsCommand = {
    "pools",
    "-ledger L",
    "Usage: idplate-factory pools -ledger L\n\n"
    "Prints the serial counter (next number, how many are free) and each MAC\n"
    "pool: its range, size, used and free addresses.",
    {},
    run,
};
