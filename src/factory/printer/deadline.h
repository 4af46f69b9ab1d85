// The waits of a print, each up to a deadline on the monotonic clock: the
// printer's raw port and lp share them.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>

using PrintClock = std::chrono::steady_clock;

// Waits until fds are ready for their events or deadline, whichever comes
// first; a signal's interruption waits on. The number of fds ready, 0 at
// the deadline, -1 with errno for a failure.
int pollUntil(pollfd* fds, nfds_t count, PrintClock::time_point deadline);

// A timeout as messages give it: "3 s", or "250 ms" when it is not whole
// seconds.
std::string timeoutText(std::chrono::milliseconds timeout);
