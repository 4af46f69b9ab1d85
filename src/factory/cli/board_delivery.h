// What the commands that record a board do with -notify once its record is
// made: a station's sender, on its own thread, sends each board's events as
// they come. What did not go out stays in the outbox, and one line on
// standard error says how many wait there, for deliver to send.
#pragma once

#include "error.h"

#include <cstddef>
#include <string>

// "idplate-factory: 3 events wait in the outbox of ledger L; idplate-factory
// deliver sends them" and a line feed, the ledger as every message shows
// it (Ledger::name).
std::string outboxWaitLine(std::size_t events, const std::string& ledger);
// The same when they could not be counted, with why.
std::string outboxUncountedLine(const std::string& ledger, const Error& error);
