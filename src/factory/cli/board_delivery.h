// What the commands that record a board do with -notify once its record is
// made: program, rework and void send the board's events that are due in
// one short pass at their end; a station's sender has its own thread. What
// did not go out stays in the outbox, and one line on standard error says
// how many wait there, for deliver to send.
#pragma once

#include "cli/notify_flags.h"
#include "delivery/delivery.h"
#include "ledger/ledger.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// The whole of the one pass of program, rework and void: the board's
// operator waits for it, and an MES that is down must not hold the next
// board for long.
inline constexpr std::chrono::milliseconds kBoardPass{5000};

// The deliverer -notify asks for, with tries bounded to fit in kBoardPass;
// nothing without -notify. Refused as NotifyFlags::open refuses.
Result<std::unique_ptr<Deliverer>> openBoardPassDeliverer(const NotifyFlags& flags);

// After the board's record: its events that are due sent once, within
// kBoardPass, and, when some of the board's events still wait, the line of
// outboxWaitLine on standard error (outboxUncountedLine when the ledger
// cannot count them). What a fault of the ledger in the pass left unmarked
// stays pending. The command's status stays what its board made it.
void sendBoardEvents(Deliverer& deliverer, Ledger& ledger, const std::string& serial,
                     const std::string& station);

// "idplate-factory: 3 events wait in the outbox of ledger L; idplate-factory
// deliver sends them" and a line feed, the ledger as every message shows
// it (Ledger::name).
std::string outboxWaitLine(std::size_t events, const std::string& ledger);
// The same when they could not be counted, with why.
std::string outboxUncountedLine(const std::string& ledger, const Error& error);
