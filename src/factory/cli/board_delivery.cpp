#include "cli/board_delivery.h"

std::string outboxWaitLine(std::size_t events, const std::string& ledger)
{
    const bool one = events == 1;
    return "idplate-factory: " + std::to_string(events) + (one ? " event waits" : " events wait") +
           " in the outbox of ledger " + ledger + "; idplate-factory deliver sends " +
           (one ? "it" : "them") + "\n";
}

std::string outboxUncountedLine(const std::string& ledger, const Error& error)
{
    return "idplate-factory: events may wait in the outbox of ledger " + ledger + " (" +
           error.message() + "); idplate-factory deliver sends them\n";
}
